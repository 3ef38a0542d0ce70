#pragma once

// What the test program may see of the test plug-in: plain fields and
// C entry points, looked up with dlsym, so that no type crosses the module
// boundary (as no plug-in type crosses into a real host).

#include <set>
#include <string>

#include "ndk/Channel.h"
#include "ndk/Format.h"

namespace DD::Image {
class Knob;
class Op;
}  // namespace DD::Image

namespace ndktest {

// The storage of one "NdkKnobs" op copy and what its passes saw.
struct KnobsFields {
  bool b = false;
  int i = 3;
  float scale = 1.0f;
  double d = 0.5;
  int mode = 1;
  float color[3] = {0.1f, 0.2f, 0.3f};
  float acolor[4] = {0, 0, 0, 1};
  float arr[4] = {1, 2, 3, 4};
  const char* file = "";
  std::string str = "hello";
  std::string early = "e0";
  DD::Image::FormatPair fmt;
  float range[2] = {1, 10};
  DD::Image::ChannelSet chans = DD::Image::Mask_RGB;
  float uiOnly = 0.0f;

  int knobsCalls = 0;
  int validateCount = 0;
  float prevScale = -1.0f;   // scale before this store pass stored it
  std::string earlyAtKnobs;  // early's storage when knobs() began
  DD::Image::Knob* keysKnob = nullptr;
  bool throwOnChangeOfD = false;  // knob_changed("d") throws while set
  int appendCount = 0;            // hash computations of this copy
  bool throwInValidate = false;   // _validate throws while set
};

struct Probe {
  KnobsFields* (*fields)(DD::Image::Op* op);  // null unless "NdkKnobs"
  void (*addKey)(DD::Image::Knob* keys, double t);
  std::set<double>* (*keys)(DD::Image::Knob* keys);
  void (*setDisplayed)(DD::Image::Knob* keys, bool on);
  std::string* (*oddText)(DD::Image::Knob* odd);
  int* (*storeValue)(DD::Image::Knob* store);
  std::string (*modulePath)();  // the plug-in's own file, as it finds it
};

}  // namespace ndktest

extern "C" const ndktest::Probe* ndktest_probe();
