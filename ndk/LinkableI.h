#pragma once

#include <string>
#include <vector>

namespace DD::Image {

class Knob;

// A knob (or part of one) that other nodes can link to.
struct LinkableKnobInfo {
  explicit LinkableKnobInfo(Knob* knob = nullptr, std::string displayName = "", bool enabled = true,
                            bool flag = true)
      : knob(knob), displayName(std::move(displayName)), enabled(enabled), flag(flag) {}
  Knob* knob;
  std::string displayName;
  bool enabled;
  bool flag;                 // stored only
  std::vector<int> indices;  // flat channel indices within the knob
};

// An op that offers linkable knobs of a type (XY = 12).
class LinkableI {
 public:
  static constexpr int kXY = 12;
  virtual ~LinkableI() = default;
  virtual std::vector<LinkableKnobInfo> getLinkableKnobs(int type) const = 0;
  virtual bool canCreateNewLinkableKnob(int type) const { (void)type; return false; }
  virtual void createNewLinkableKnob(int type) { (void)type; }
};

}  // namespace DD::Image
