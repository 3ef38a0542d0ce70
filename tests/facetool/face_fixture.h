#pragma once

#include <string>

#include <gtest/gtest.h>

#include "ndk/testing/TestHost.h"
#include "tests/face/model/test_files.h"
#include "tests/facetool/plugin/face_probe.h"
#include "tools/datagen/face_data_generator.h"

namespace facetest {

using mn::test::TempDir;

mn::datagen::FaceDataOptions faceDataOptions();

// The test plug-in loaded into a test host, with a data directory of this
// test's own (a copy of the generator's data in <data>/face_data) named by
// CORVANTA_DATA_PATH. The plug-in's list of mask names is read from a
// directory that lives as long as the program.
class FaceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string faceDataDir() const { return data.path() + "/face_data"; }
  ndk::testing::NodeRef makeFaceNode(const std::string& name = "Face1");
  ndk::testing::NodeRef makeEmotionsNode(const std::string& name = "Emotions1");
  FaceGeoProbe& face(ndk::testing::NodeRef node);
  FaceEmotionsProbe& emotions(ndk::testing::NodeRef node);
  DD::Image::Knob* knob(ndk::testing::NodeRef node, const std::string& name) {
    return host.knob(node, name);
  }
  // Replaces the value on the script line of knob `name` by `value`.
  static std::string withKnobValue(const std::string& script, const std::string& name,
                                   const std::string& value);

  TempDir data;
  ndk::testing::TestHost host;
};

// The script text of a stored argument vector (the storage's braces form).
std::string argsText(int version, const std::vector<std::vector<double>>& keys,
                     const std::vector<double>& frames);

}  // namespace facetest
