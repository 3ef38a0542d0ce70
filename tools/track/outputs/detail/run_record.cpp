/*
 * Keeps the list of files a run put into a folder as text, and later tells which of them are still
 * that run's. recordText writes only the form with identities, while readRecord takes both forms.
 * Entries read from the older form carry no identity, so stillTheRuns judges them by the record's
 * own mtimeNs, which readRecord fills in.
 */
#include "tools/track/outputs/detail/run_record.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string_view>

namespace ot::track::detail {
namespace {

const std::string kRecordHeader = "corvanta run files 2";
const std::string kRecordHeaderNamesOnly = "corvanta run files 1";
// A record longer than this (a million overlays' names) is none of ours.
constexpr std::size_t kRecordMaxBytes = 32u << 20;

}  // namespace

bool Record::stillTheRuns(const RecordEntry& entry, int dir, FileId& now) const {
  const std::optional<FileId> id = fileIdAt(dir, entry.name);
  if (!id) return false;
  now = *id;
  // Without an identity, a file modified at 2000 under a record written at 1500 is no longer the
  // run's; one modified at 1500 still is.
  return entry.id ? *id == *entry.id : id->mtimeNs <= mtimeNs;
}

Record readRecord(int dir) {
  Record record;
  const OpenFd fd(openOwn(dir, kRecordName, false, record.foreign));
  if (fd.get() < 0) return record;
  const std::optional<std::string> text = readOpenFile(fd.get(), kRecordMaxBytes, &record.mtimeNs);
  if (!text) return record;
  std::istringstream lines(*text);
  std::string line;
  if (!std::getline(lines, line)) return record;
  const bool withIds = line == kRecordHeader;
  if (!withIds && line != kRecordHeaderNamesOnly) return record;
  record.found = true;
  while (std::getline(lines, line)) {
    if (!withIds) {
      record.entries.push_back({line, std::nullopt});
      continue;
    }
    std::string_view rest(line);
    const auto inode = takeUnsigned(rest);
    // Each field is cut from the front of rest, so one is tried only when the one before it read:
    // "12 x" fails at the size and adds no entry.
    const auto size = inode ? takeSigned(rest) : std::nullopt;
    const auto mtime = size ? takeSigned(rest) : std::nullopt;
    const auto name = mtime ? unescaped(rest) : std::nullopt;
    if (name) record.entries.push_back({*name, FileId{*inode, *size, *mtime}});
  }
  return record;
}

std::string recordText(std::vector<std::pair<std::string, FileId>> files) {
  const auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(files.begin(), files.end(), byName);
  // unique drops only neighbours, so the sort must come first.
  files.erase(std::unique(files.begin(), files.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              files.end());
  std::string text = kRecordHeader + "\n";
  for (const auto& [name, id] : files)
    text += std::to_string(id.inode) + " " + std::to_string(id.size) + " " +
            std::to_string(id.mtimeNs) + " " + escaped(name) + "\n";
  return text;
}

}  // namespace ot::track::detail
