/*
 * Passes each message up the constructor chain to utils::BaseException. The destructors are
 * defined out of line, which under common C++ ABIs gives each class's virtual table one home,
 * here.
 */
#include "core/hx/exceptions.h"

namespace hx {

BaseException::BaseException(const std::string& message) : utils::BaseException(message) {}
BaseException::~BaseException() = default;

AbsentGeoException::AbsentGeoException(const std::string& message) : BaseException(message) {}
AbsentGeoException::~AbsentGeoException() = default;

ModelLoadingException::ModelLoadingException(const std::string& message)
    : BaseException(message) {}
ModelLoadingException::~ModelLoadingException() = default;

NotImplementedException::NotImplementedException(const std::string& message)
    : BaseException(message) {}
NotImplementedException::~NotImplementedException() = default;

}  // namespace hx
