#pragma once

namespace DD::Image {
class Op;
class OutputContext;
}  // namespace DD::Image

namespace cn {

// The op of input `input` of `op` at `context`, validated, without moving
// `op` (its own inputs and context stay as they are). At `op`'s own context
// this is the connected input op itself; elsewhere the host's copy of the
// upstream node at that context. An unconnected input gives the op's
// default input (which has no frames), or null. Host UI thread only; the
// pointer is the host's and good until the host next collects op copies.
DD::Image::Op* inputOpAt(const DD::Image::Op& op, int input, const DD::Image::OutputContext& context);

}  // namespace cn
