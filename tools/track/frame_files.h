#pragma once

// A clip's frame files: the pattern that names them, the message for a
// missing first frame, and an image file read whole and checked before it
// is decoded.

#include <string>
#include <vector>

#include "tools/track/track_types.h"

namespace cv {
class Mat;
}  // namespace cv

namespace ot::track {

// A pattern of numbered frame files, as printf writes the names: at most
// one integer field "%d", with an optional zero flag and width ("%04d",
// "%4d"; the width at most kMaxFrameWidth), and "%%" for a percent sign.
// A pattern without a field names one file for every frame (a video's
// path, say). The names are made here, not by printf, so that no pattern
// can make it read arguments that are not there.
constexpr int kMaxFrameWidth = 16;
class FramePattern {
 public:
  // Throws InputError, naming the pattern, for any other conversion, a
  // second field or a wider width.
  explicit FramePattern(const std::string& pattern);

  const std::string& text() const { return text_; }
  bool numbered() const { return numbered_; }
  // The file of frame `n` (the pattern, unescaped, when it has no field).
  std::string name(int n) const;
  // The least frame number above `after` whose file the pattern names in
  // its folder (with the name the pattern makes of that number, so
  // "img7.png" is not frame 7 of "img%04d.png"), or -1: none, or the field
  // is in a folder's name.
  int nextFile(int after) const;
  // The same for the greatest frame number below `before`.
  int previousFile(int before) const;

 private:
  // The frame numbers of the files the pattern names in its folder, in no
  // order (none when the field is in a folder's name).
  std::vector<int> files() const;
  std::string text_;
  std::string prefix_, suffix_;  // around the field, "%%" unescaped
  bool numbered_ = false;
  bool zeroPad_ = false;
  int width_ = 0;
};

// What a user reads when the first frame `n` of a clip is missing: "Missing
// frame NAME." and, when the pattern names files further on, the first of
// them and how to start the clip there: with `startOption` (e.g. "--first")
// that option and the number, else the frame to start at; when it names
// files only before `n`, where the clip ends ("the clip's last frame is 29").
std::string missingFirstFrameMessage(const FramePattern& frames, int n,
                                     const std::string& startOption);

// The image in the file at `path`, decoded as cv::imread decodes it with
// `flags` (cv::ImreadModes). The file is read into memory and decoded
// there, and a binary PBM, PGM or PPM shorter than its header says or a
// PNG without its end chunk is refused before decoding, so that no decoder
// prints its own complaint on the terminal. Throws InputError, "Cannot read
// <what> <path>: " and why (missing, truncated, not an image).
cv::Mat readImageFile(const std::string& path, int flags, const std::string& what);

}  // namespace ot::track
