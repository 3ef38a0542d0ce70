#pragma once

#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <opencv2/core/mat.hpp>

#include "core/rigged/rigged_geo.h"
#include "core/scene/mvp.h"
#include "ndk/Format.h"
#include "ndk/Iop.h"

// The "Skinloom" node: bakes a texture of the UV layout of its "geo" input
// from the frames of a shot. Three inputs ("bg" plate, "geo" posed
// geometry, "cam" camera), each split into kMaxInputFrames slots; slot k of
// each is evaluated at the k-th frame of the input frames list. The list is
// typed in the host's frame-range syntax (parsed natively: the text never
// reaches host Python) or taken from the keyframes of the node upstream of
// "geo", optionally relative to the current frame. The output is the
// texture in the node's texture format, rendered as one plane; every render
// bakes from scratch.
class SkinloomNode : public DD::Image::PlanarIop {
 public:
  static constexpr int kMaxInputFrames = 200;
  static const DD::Image::Op::Description DESCRIPTION;

  explicit SkinloomNode(DD::Image::Node* node);
  ~SkinloomNode() override;

  void _validate(bool forReal) override;
  void knobs(DD::Image::Knob_Closure& f) override;
  int knob_changed(DD::Image::Knob* k) override;
  int minimum_inputs() const override { return 3; }
  int maximum_inputs() const override { return 3; }
  // "geo" may be left unconnected (validation then gives no channels);
  // "bg" and "cam" have the host's defaults.
  int optional_input() const override { return 1; }
  bool test_input(int input, DD::Image::Op* op) const override;
  void append(DD::Image::Hash& hash) override;
  int split_input(int input) const override;
  const DD::Image::OutputContext& inputContext(int n, int offset,
                                               DD::Image::OutputContext& scratch) const override;
  const DD::Image::OutputContext* inputUIContext(int n,
                                                 DD::Image::OutputContext& scratch) const override;
  DD::Image::Op* default_input(int input) const override;
  const char* node_help() const override;
  const char* input_label(int input, char* buffer) const override;
  const char* Class() const override;
  void getRequests(const DD::Image::Box& box, const DD::Image::ChannelSet& channels, int count,
                   DD::Image::RequestOutput& requests) const override;
  void renderStripe(DD::Image::ImagePlane& plane) override;
  bool renderFullPlanes() const override { return true; }

  // Parses the input frames text into the list (at most kMaxInputFrames).
  void updateInputFrames();
  // Fills the text from the keyframes of the node on "geo" slot 0.
  void autodetectInputFrames();
  // The list, shifted by the context's frame (truncated) when relative;
  // frames beyond the int range are held at its ends.
  std::vector<int> getInputFrames(const DD::Image::OutputContext& context) const;
  // The bake's frame loader for slot `index`; the image may refer to the
  // pixels held in `plate`.
  bool loadInputs(std::size_t index, const std::vector<int>& frames, cv::Mat_<cv::Vec4f>& image,
                  DD::Image::ImagePlane& plate, cn::scene::Mvp& mvp, rg::Geo& geo);
  // Reads "geo" slot `index`; false when it holds no geometry op.
  bool loadGeometryInput(std::size_t index, rg::RiggedGeo& rig, glm::mat4& model);
  // (view, projection) of "cam" slot `index`, the projection onto the
  // pixels of the "bg" slot 0 format.
  std::pair<glm::mat4, glm::mat4> loadCameraInputViewProj(std::size_t index);
  static void writeTextureToPlane(const cv::Mat_<cv::Vec4f>& texture, DD::Image::ImagePlane& plane);

 private:
  int inputFrameAt(std::size_t slot, double contextFrame) const;

  DD::Image::FormatPair textureFormat_;
  std::string inputFramesText_;
  std::vector<int> inputFrames_;
  bool relativeInputFrames_ = false;
  bool backFaceCulling_;
  float stretchingSuppression_;
  float expandEdges_;
  bool equalizeBrightness_;
  bool equalizeColour_;
  // The last parse's error, shown again at each validation (the host
  // clears node errors when it validates).
  std::string framesError_;
};
