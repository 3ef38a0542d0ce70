#pragma once

#include <string>

namespace utils {

// The file of the module (shared library or program) that holds this code,
// as an absolute path. Found once through the dynamic loader's address
// query; empty if the loader cannot tell. Thread-safe.
const std::string& getCurrentModulePath();

// The directory that holds getCurrentModulePath(). Thread-safe.
const std::string& getCurrentModuleDirPath();

// The data directory. The environment variable CORVANTA_DATA_PATH, when set
// and not empty, names it: an absolute value is returned unchanged, a
// relative one is joined to the module's directory (not the working
// directory). Otherwise it is "data" beside the module's directory, written
// <module dir>/../data. Not normalised, "~" not expanded, existence not
// checked. Thread-safe against itself; reads the environment on every call.
std::string getCurrentDataPath();

// false when the environment has no variable `name` (value untouched);
// otherwise value receives its text, which may be empty, and the result is
// true.
bool readEnvVar(const std::string& name, std::string& value);

}  // namespace utils
