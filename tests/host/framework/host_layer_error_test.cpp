/*
 * Checks that callHostLayer turns an ndk::ScriptError into a utils::BaseException with the same
 * text, while a returned value and a std::out_of_range come through unchanged.
 */
#include "host/framework/host_layer_error.h"

#include <gtest/gtest.h>

#include "ndk/Script.h"

namespace cn {
namespace {

TEST(HostLayerError, LayerErrorsArriveAsSystemExceptionsWithTheirMessage) {
  try {
    callHostLayer([]() -> int { throw ndk::ScriptError("bad script line 3"); });
    FAIL() << "no exception";
  } catch (const utils::BaseException& e) {
    EXPECT_STREQ(e.what(), "bad script line 3");
  }
}

TEST(HostLayerError, ValuesAndOtherExceptionsPassThrough) {
  EXPECT_EQ(callHostLayer([] { return 7; }), 7);
  EXPECT_THROW(callHostLayer([]() -> int { throw std::out_of_range("x"); }), std::out_of_range);
}

}  // namespace
}  // namespace cn
