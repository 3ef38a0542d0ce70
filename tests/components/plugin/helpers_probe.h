#pragma once

#include <vector>

class HelpersLoader;

namespace comptest {

// The user-track test node's component and the fields its adapter answers
// from, reached by the tests through the node's op.
class HelpersProbe {
 public:
  virtual ~HelpersProbe() = default;
  virtual HelpersLoader& helpers() = 0;
  virtual std::vector<double>& keyFrames() = 0;
  // Knobs the plug-in's undo grouping holds open (0 between user actions).
  virtual unsigned openUndoKnobs() const = 0;
};

}  // namespace comptest
