#pragma once

// The camera and poses a user gives: number lists of options, pose files,
// a ViSP tracker's camera XML, and the intrinsics' check.

#include <cstddef>
#include <string>
#include <vector>

#include "tools/track/track_types.h"

namespace ot::track {

// `count` numbers in `text` (blanks between them), for the option `option`
// ("--pose"). Throws InputError naming the option and, when that is what
// is wrong, the word that is no number or the number that is not finite
// (NaN, infinity) and its place in the list.
std::vector<double> numberList(const std::string& text, std::size_t count,
                               const std::string& option);

// Six numbers: translation then theta*u. Throws InputError.
Pose readPos(const std::string& path);
// px, py, u0, v0 inside the first <camera> element of a ViSP tracker XML
// file, each a plain decimal number (blanks around it allowed). Throws
// InputError, naming the element, for a missing or malformed value, and
// for what is not a regular file or holds more than 16 MiB.
Intrinsics readVispCameraXml(const std::string& path);

// Throws InputError when the intrinsics are not finite, the focal lengths
// are not in (0, 100 * width], or the principal point is outside the image.
void checkIntrinsics(const Intrinsics& k, int width, int height);

}  // namespace ot::track
