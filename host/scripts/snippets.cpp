/*
 * Hands out the embedded Python snippets as plain text and runs commands in the host's Python.
 * Each accessor passes its stored text to loadSnippet once and keeps the answer in a
 * function-local static, so the returned pointer outlives the call. runScript is independent of
 * them: it takes whatever command text the caller has put together.
 */
#include "host/scripts/snippets.h"

#include "core/utils/logging.h"
#include "host/scripts/detail/stored_snippets.h"
#include "host/scripts/python_literal.h"
#include "ndk/Op.h"

namespace scripts {

namespace detail {

// The accessors cache the fallback statement just like a deciphered text, so a failed snippet is
// not tried again.
std::string loadSnippet(const char* name, const char* stored) {
  try {
    return decodeScript(stored, builtInKey());
  } catch (const std::exception& e) {
    CN_LOG_ERROR << "The embedded Python script \"" << name << "\" cannot be read: " << e.what();
    return "raise RuntimeError(" +
           pythonStringLiteral(std::string("The embedded script \"") + name +
                               "\" of Corvanta cannot be read. Please reinstall the plug-in.") +
           ")";
  }
}

}  // namespace detail

const char* utils() {
  static const std::string text = detail::loadSnippet("utils", UTILS);
  return text.c_str();
}

const char* updating() {
  static const std::string text = detail::loadSnippet("updating", UPDATING);
  return text.c_str();
}

const char* trackerImport() {
  static const std::string text = detail::loadSnippet("trackerImport", TRACKER_IMPORT);
  return text.c_str();
}

const char* exportScript() {
  static const std::string text = detail::loadSnippet("exportScript", EXPORT);
  return text.c_str();
}

const char* analysis() {
  static const std::string text = detail::loadSnippet("analysis", ANALYSIS);
  return text.c_str();
}

bool runScript(DD::Image::Op& op, const std::string& command, std::string* result, bool evaluate) {
  (void)op;  // the host runs Python for the node being processed
  if (!DD::Image::Op::script_command(command.c_str(), true, evaluate)) {
    DD::Image::Op::script_unlock();
    return false;
  }
  // The result is copied before the script lock is released; a null text becomes an empty string.
  if (result) {
    const char* text = DD::Image::Op::script_result(true);
    *result = text ? text : "";
  }
  DD::Image::Op::script_unlock();
  return true;
}

}  // namespace scripts
