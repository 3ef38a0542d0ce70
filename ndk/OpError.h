#pragma once

namespace DD::Image {

class Op;

// Whether `op` itself reported an error (Op::error) since it was last
// validated with a new hash. The node's error text is shared by all op
// copies of a node; this answers for one copy, as the host's
// Op::hasError() does.
bool opHasError(const Op& op);

}  // namespace DD::Image
