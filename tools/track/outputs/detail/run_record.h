#pragma once

// The record of the set's files a run put into a folder, ".corvanta-files",
// moved into place with them: the header, then a file a line, "<inode>
// <size> <mtime ns> <name>" (the name escaped, see escaped()). Earlier
// versions wrote version 1: the header, then a name a line, as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/track/outputs/detail/own_entries.h"

namespace ot::track::detail {

inline const std::string kRecordName = ".corvanta-files";

// A file an earlier run recorded: its name, and what identified the file
// it wrote (none in a record of an earlier version).
struct RecordEntry {
  std::string name;
  std::optional<FileId> id;
};

// The record that an earlier run left in a folder.
struct Record {
  bool found = false;   // a readable record of this kind is there
  std::string foreign;  // why the entry there is none of this user's runs' ("" if it is, or none is there)
  std::int64_t mtimeNs = 0;
  std::vector<RecordEntry> entries;
  // Whether the regular file `name` in the folder `dir`, recorded as
  // `entry`, is still the one the run wrote: the same identity, or, in a
  // record without identities, not modified after the record was written.
  // `now` gets its identity.
  bool stillTheRuns(const RecordEntry& entry, int dir, FileId& now) const;
};

// The record in the folder open as `dir`. Only a regular file of the
// running user's, writable by no one else, is read (`foreign` says what
// the entry is otherwise); one too long or without its header counts as
// none; a line of it that does not read counts as no file.
Record readRecord(int dir);

// The text of a record of `files` (name, identity).
std::string recordText(std::vector<std::pair<std::string, FileId>> files);

}  // namespace ot::track::detail
