#pragma once

// Whether an analysis file found beside a clip serves it as it is: the
// file's header against the clip's frames, and the record beside it (what
// it was made of), both read through the handles they were checked by. One
// rule for corvanta_track and corvanta_session.

#include <optional>
#include <string>

namespace ot::track {

class UsersFile;

// The frames an analysis must serve: their size, their numbers, and
// whether the file must cover exactly those numbers (`exact`, a run's own
// analysis) or may cover more (one the user names).
struct AnalysedFrames {
  int width = 0;
  int height = 0;
  int first = 0;
  int last = 0;
  bool exact = true;
};

// Why the analysis file open as `analysis` cannot serve `frames`; "" when
// it can: it is a file the reader may read ("it is <UsersFile::why()>"),
// its header reads ("Failed to load analysis file: <reason>", as the node
// says it), its frames have the size ("Analysis file format (WxH) doesn't
// match image format (WxH)", the node's words too) and cover the numbers
// ("it covers frames 0 to 3, not the clip's 0 to 2"), and, with
// `everyEntry`, every entry of both passes of those frames reads ("it is
// damaged (<reason>)"). Read through the handle, never by the file's name.
std::string analysisFileMisfit(const UsersFile& analysis, const AnalysedFrames& frames,
                               bool everyEntry);

// The record beside an analysis file, at `recordPath`, opened once without
// blocking (with `ownOnly` also without following a link, and only a
// regular file of the user's own) and read through that handle: at most
// 64 KiB. Its text; or nullopt, with `why` "" when nothing is there, else
// why it cannot serve ("its record <path> is a symbolic link", "its record
// <path> cannot be read").
std::optional<std::string> readAnalysisRecord(const std::string& recordPath, bool ownOnly,
                                              std::string& why);

}  // namespace ot::track
