// "Corvanta": a node class that is no node. Creating it tells the user how
// to create the real nodes, and the creation fails.
#include <exception>

#include "host/texts/ui_strings.h"
#include "ndk/Op.h"

namespace cn {
namespace {

DD::Image::Op* printNoCorvantaNodeError(DD::Image::Node*) {
  DD::Image::Op::message_f('!', "%s", ui_strings::constructCorvantaNodeErrorString().c_str());
  throw std::exception();
}

}  // namespace

const DD::Image::Op::Description CORVANTA_PSEUDONODE_DESCRIPTION(ui_strings::CORVANTA_NODE_NAME,
                                                                 "Nov 13 2019 for 10.0v1.001296b",
                                                                 printNoCorvantaNodeError);

}  // namespace cn
