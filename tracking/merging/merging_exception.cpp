/*
 * Passes the merging error's message on to the base exception unchanged.
 */
#include "tracking/merging/merging_exception.h"

namespace ot::merging {

MergingException::MergingException(const std::string& message) : utils::BaseException(message) {}

MergingException::~MergingException() = default;

}  // namespace ot::merging
