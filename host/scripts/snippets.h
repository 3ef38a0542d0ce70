#pragma once

#include <string>

namespace DD::Image {
class Op;
}  // namespace DD::Image

// The Python snippets the library runs in the host, carried enciphered
// (Base64 of Blowfish-CBC) and deciphered on first use.
namespace scripts {

// The stored (enciphered) snippets.
extern const char* const UTILS;
extern const char* const UPDATING;
extern const char* const TRACKER_IMPORT;
extern const char* const EXPORT;
extern const char* const ANALYSIS;

// The deciphered snippets. The first call deciphers (once, thread-safe);
// every call returns the same pointer, valid until the library unloads.
// A snippet that cannot be deciphered is logged once and replaced by a
// Python statement that raises, so running it is a failed call; nothing
// is thrown into the caller.
//   utils():         defines CorvantaUtils (copy_expression, paste_expression)
//   updating():      installs the module hx_updater
//   trackerImport(): imports user tracks of a Tracker or CameraTracker node
//   exportScript():  defines CorvantaExportingUtils (put in front of each export call)
//   analysis():      asks for the frame range and starts the clip analysis
const char* utils();
const char* updating();
const char* trackerImport();
const char* exportScript();
const char* analysis();

// Runs `command` through the host's Python (evaluate: as an expression
// whose value is the result; else as statements). On success stores the
// result text in `result` when it is not null and returns true; on failure
// returns false and leaves `result` alone. The host's script lock is
// released after every command.
bool runScript(DD::Image::Op& op, const std::string& command, std::string* result, bool evaluate);

namespace detail {
// Deciphers `stored` with the built-in key; on failure logs the error
// (naming the snippet, never the key) and returns the raising statement.
std::string loadSnippet(const char* name, const char* stored);
}  // namespace detail

}  // namespace scripts
