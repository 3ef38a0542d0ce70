#pragma once

#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "ndk/Matrix4.h"
#include "ndk/OutputContext.h"

namespace DD::Image {

class Knob;

// The menu of an Enumeration knob.
class Enumeration_KnobI {
 public:
  virtual ~Enumeration_KnobI() = default;
  // Replaces the items; the value is kept unless it is now out of range,
  // then it becomes 0.
  virtual void menu(const std::vector<std::string>& items) = 0;
  virtual const std::vector<std::string>& menu() const = 0;
  virtual std::string getSelectedItemString() const = 0;
};

// An Array knob (numbers per channel). A value provider, while enabled,
// supplies the displayed values and get_value instead of the stored ones.
class ArrayKnobI {
 public:
  class ValueProvider {
   public:
    virtual ~ValueProvider() = default;
    virtual bool provideValuesEnabled(const ArrayKnobI* knob, const OutputContext& context) const = 0;
    virtual std::vector<double> provideValues(const ArrayKnobI* knob,
                                              const OutputContext& context) const = 0;
  };
  virtual ~ArrayKnobI() = default;
  virtual void setValueProvider(ValueProvider* provider) = 0;
  virtual ValueProvider* valueProvider() const = 0;
};

// An Axis knob: translate, rotate (degrees) and scale, each x, y, z, as
// nine animatable channels. matrixAt = T * R * S, with R = Rz * Ry * Rx
// (rotation about x first).
class Axis_KnobI {
 public:
  virtual ~Axis_KnobI() = default;
  virtual void setup() = 0;
  virtual void setTranslation(const glm::vec3& t) = 0;
  virtual void setRotation(const glm::vec3& degrees) = 0;
  virtual void setScale(const glm::vec3& s) = 0;
  virtual Matrix4 matrixAt(const OutputContext& context) const = 0;
};

class MetaKeyFrame_KnobI;

// Serves the keyframe toolbar's keys and buttons.
class MetaKeyFrameDelegate {
 public:
  enum KeyPressed { AddKey = 0, DeleteKey = 1, PreviousKey = 2, NextKey = 3 };
  virtual ~MetaKeyFrameDelegate() = default;
  virtual void getKeyFrames(const MetaKeyFrame_KnobI* knob, std::set<float>& keys) = 0;
  virtual void metaKeyFrameKeyPressed(const MetaKeyFrame_KnobI* knob, KeyPressed pressed,
                                      float frame) = 0;
};

class MetaKeyFrame_KnobI {
 public:
  virtual ~MetaKeyFrame_KnobI() = default;
  virtual void setDelegate(MetaKeyFrameDelegate* delegate) = 0;
  virtual MetaKeyFrameDelegate* delegate() const = 0;
};

}  // namespace DD::Image
