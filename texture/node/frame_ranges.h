#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cn {

// The host's frame-range syntax, parsed here rather than by host Python so
// that no user text is ever run as code: words separated by blanks or
// commas, each N, A-B or A-BxS (integers, negative ones allowed: "-1-1" is
// -1, 0, 1, "-2--1" is -2, -1). A range runs from A towards B in steps of
// S >= 1 (default 1); frames keep their order, repeats included.
struct FrameRangesResult {
  enum class Status { Ok, Malformed, TooMany };
  Status status = Status::Ok;
  std::vector<int> frames;  // at most maxFrames of them
  std::string error;        // for Malformed: what could not be read
};

// Every word is checked before any is expanded, so a malformed word
// anywhere is reported whatever the count. Expansion stops when one frame
// more than maxFrames would arrive (TooMany, the first maxFrames kept):
// time and memory follow the text and maxFrames, not the ranges' lengths.
FrameRangesResult parseFrameRanges(const std::string& text, std::size_t maxFrames);

}  // namespace cn
