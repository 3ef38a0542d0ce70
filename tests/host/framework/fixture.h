/*
 * Provides the common base for tests that drive the test plug-in inside a test host. Construction
 * loads the plug-in, fetches its probe and clears the probe's action and clock, and destruction
 * clears both again so that hooks from one test do not reach the next. Tests create nodes through
 * host and observe or steer their ops through probe.
 */
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "tests/host/plugin/probe.h"

namespace hosttest {

// A test host with the host framework's test nodes loaded.
class HostFixture : public ::testing::Test {
 protected:
  HostFixture() : HostFixture(ndk::testing::TestHost::Options{}) {}
  explicit HostFixture(ndk::testing::TestHost::Options options) : host(options) {
    host.loadPlugin(HOST_TEST_PLUGIN);
    probe = loadProbe();
    probe->setAction(nullptr);
    probe->setClockSeconds(nullptr);
  }
  // The body runs before the members are destroyed, so the host still exists while the hooks are
  // cleared.
  ~HostFixture() override {
    probe->setAction(nullptr);
    probe->setClockSeconds(nullptr);
  }

  static const Probe* loadProbe() {
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, so loadPlugin must
    // come first.
    void* module = dlopen(HOST_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!module) throw std::runtime_error("the host test plug-in is not loaded");
    auto entry = reinterpret_cast<const Probe* (*)()>(dlsym(module, "hosttest_probe"));
    // Gives back just the reference taken above. The entry is called afterwards, which relies on
    // the host keeping the plug-in loaded.
    dlclose(module);
    if (!entry) throw std::runtime_error("the host test plug-in has no probe");
    return entry();
  }

  static ndk::testing::TestHost::Options withCopies(int copies, bool reuseHandles = false) {
    ndk::testing::TestHost::Options o;
    o.extraOpCopies = copies;
    o.reuseNodeHandles = reuseHandles;
    return o;
  }

  DD::Image::Knob* knob(ndk::testing::NodeRef n, const char* name) { return host.knob(n, name); }
  DD::Image::Op* ui(ndk::testing::NodeRef n) { return n->uiOp(); }

  // Python calls whose text starts with `prefix`.
  std::vector<ndk::testing::FakePython::Call> callsStartingWith(const std::string& prefix) const {
    std::vector<ndk::testing::FakePython::Call> out;
    for (const auto& c : const_cast<ndk::testing::TestHost&>(host).python().calls())
      if (c.text.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
  }

  ndk::testing::TestHost host;
  const Probe* probe = nullptr;
};

// Runs `fn` on the node's op inside a button press, as a knob callback.
template <typename F>
void asCallback(ndk::testing::TestHost& host, const Probe* probe, ndk::testing::NodeRef n, F fn) {
  probe->setAction([&fn](DD::Image::Op& op) { fn(op); });
  host.press(n, "act");
  // The action holds fn by reference, and fn ends with this call.
  probe->setAction(nullptr);
}

}  // namespace hosttest
