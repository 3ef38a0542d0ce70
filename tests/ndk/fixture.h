#pragma once

#include <dlfcn.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "tests/ndk/plugin/probe.h"

namespace ndktest {

// A test host with the test nodes loaded.
class HostTest : public ::testing::Test {
 public:
  // The test plug-in's probe (the plug-in must be loaded).
  static const Probe* loadProbe() {
    void* module = dlopen(NDK_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!module) throw std::runtime_error("the test plug-in is not loaded");
    auto entry = reinterpret_cast<const Probe* (*)()>(dlsym(module, "ndktest_probe"));
    dlclose(module);
    if (!entry) throw std::runtime_error("the test plug-in has no probe");
    return entry();
  }

 protected:
  HostTest() {
    host.loadPlugin(NDK_TEST_PLUGIN);
    probe = loadProbe();
  }

  // The storage of an "NdkKnobs" op copy.
  KnobsFields& fields(DD::Image::Op* op) const {
    KnobsFields* f = probe->fields(op);
    if (!f) throw std::runtime_error("not an NdkKnobs op");
    return *f;
  }
  DD::Image::Knob* knob(ndk::testing::NodeRef n, const char* name) { return host.knob(n, name); }
  std::vector<std::string> infoDialogs() const {
    std::vector<std::string> out;
    for (auto& d : host.dialogs().log())
      if (d.type == 'i') out.push_back(d.text);
    return out;
  }

  ndk::testing::TestHost host;
  const Probe* probe = nullptr;
};

}  // namespace ndktest
