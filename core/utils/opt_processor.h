#pragma once

#include <utility>

#include <boost/program_options/options_description.hpp>

namespace utils {

// Command-line options of the small tools: a description captioned
// "Options" (line length 80, description column 40) that always knows
// "help,h".
class OptProcessor {
 public:
  OptProcessor();

  // Declares further options: addOptions()("frames,f", value<int>(), "...").
  boost::program_options::options_description_easy_init addOptions();

  // Parses argc/argv. Returns (stop, exit code):
  //   help given            -> the options are printed to stdout, (true, 0);
  //   parsing/notify failed -> "Argument parsing error: <what>" on stderr,
  //                            (true, -2);
  //   otherwise             -> notifiers have run, (false, 0).
  // Never throws for bad arguments.
  std::pair<bool, int> process(int argc, char** argv);

 private:
  boost::program_options::options_description description_;
};

}  // namespace utils
