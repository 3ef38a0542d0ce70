/*
 * Hands the message to the base class and defines the destructor.
 */
#include "face/model/hmodel_exception.h"

namespace mn {

HModelException::HModelException(const std::string& message) : utils::BaseException(message) {}

HModelException::~HModelException() = default;

}  // namespace mn
