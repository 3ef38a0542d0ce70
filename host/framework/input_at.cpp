/*
 * Fetches an input op at a given context and validates it before handing it out.
 */
#include "host/framework/input_at.h"

#include "ndk/Op.h"
#include "ndk/OutputContext.h"

namespace cn {

DD::Image::Op* inputOpAt(const DD::Image::Op& op, int input, const DD::Image::OutputContext& context) {
  DD::Image::Op* in = op.node_input(input, &context);
  if (in) in->validate(true);
  return in;
}

}  // namespace cn
