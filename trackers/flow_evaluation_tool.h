#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "ndk/Hash.h"
#include "ndk/Iop.h"

namespace ot::precalc {
class Loader;
struct FeatureInfo;
}  // namespace ot::precalc

namespace trackers {

// "FlowEvaluationTool": a diagnostic view of a clip analysis. In the 2D
// viewer it draws, for the node's frame f, each feature the analysis
// carried from f to f + 1 as a point at its position in f and its flow step
// as a line to its position in f + 1, coloured from "badColor" to
// "goodColor" by a normalised corner quality (points) and flow quality
// (lines); features outside the two threshold ranges are not drawn. The
// flow quality compares the plate around the feature in f with the plate
// around its flowed position in f + 1 (normalised cross-correlation of
// 2w x 2w grey patches, w = "windowSize"). The motion vectors of an
// optional "motion" input (forward u, v) can be overlaid, at the features
// or on a grid.
//
// Inputs: 0 "bg" (required), split into copy 0 at f and copy 1 at f + 1;
// 1 "motion" (optional), at f. Both must be image ops. The node passes
// "bg" through; its only output is viewer drawing.
//
// Positions are the analysis file's: pixels of the plate, x along the
// columns and y along the host's rows (upward), pixel centres at whole
// numbers; in the viewer a pixel's centre is at +0.5, so everything is
// drawn half a pixel up and right of the stored numbers.
//
// The flow data of a frame is kept in the host's disk cache, one file per
// key, records of sizeof(FlowData) bytes back to back in native byte
// order, no header. Cache failures show as warnings on the node and the
// data is computed instead.
//
// The class is complete but no node description is registered for it: a
// host only creates it where a program registers one (the tests do).
// Host thread only.
class FlowEvaluationTool : public DD::Image::NoIop {
 public:
  // One feature's step from frame f to f + 1; the layout is the disk
  // cache's record.
  struct FlowData {
    float x = 0.0f;  // position in f
    float y = 0.0f;
    float nextX = 0.0f;  // position in f + 1
    float nextY = 0.0f;
    std::uint64_t index = 0;      // in f's feature list (sorted by id)
    std::uint64_t nextIndex = 0;  // in f + 1's feature list
    float cornerQuality = 0.0f;   // normalised
    float flowQuality = 0.0f;     // normalised
  };
  static_assert(sizeof(FlowData) == 40, "a flow datum is one 40-byte cache record");

  // A line of the imported motion: from (x0, y0) to (x1, y1).
  struct Line {
    float x0, y0, x1, y1;
  };

  // The warnings of the disk cache, each shown on the node as it stands.
  static constexpr const char* kCacheOpenError = "Error opening flow data cache directory.\n";
  static constexpr const char* kCacheReadError = "Error reading flow data cache directory.\n";
  static constexpr const char* kCacheWriteError = "Error writing flow data to cache.\n";
  static constexpr const char* kCacheCreateError = "Error creating new cache directory for flow data.\n";

  explicit FlowEvaluationTool(DD::Image::Node* node);
  ~FlowEvaluationTool() override;

  // ---- Host ----
  int doAnyHandles(DD::Image::ViewerContext* ctx) override;
  void knobs(DD::Image::Knob_Closure& f) override;
  int knob_changed(DD::Image::Knob* knob) override;
  void build_handles(DD::Image::ViewerContext* ctx) override;
  void draw_handle(DD::Image::ViewerContext* ctx) override;
  int minimum_inputs() const override { return 1; }
  int maximum_inputs() const override { return 2; }
  bool test_input(int input, DD::Image::Op* op) const override;
  int split_input(int input) const override;
  const DD::Image::OutputContext& inputContext(int n, int split,
                                               DD::Image::OutputContext& scratch) const override;
  const char* node_help() const override;
  const char* input_label(int input, char* buffer) const override;
  const char* Class() const override;

  // ---- Own operations ----
  // Replaces the imported lines by the "motion" input's vectors: in mode 0
  // at each flow datum's pixel, in mode 1 on a grid of "pointsDistance"
  // over the input's data box. None without u and v on the input.
  void importFlow();
  // The flow data of the node's frame through the disk cache (computed
  // when the cache is inactive, has no file for the key or holds a damaged
  // one). Empty without an analysis file name.
  std::vector<FlowData> getFlowDataList();
  // The flow data of the node's frame, computed: the analysis's forward
  // features of f and f + 1 paired and normalised. Empty when the file, or
  // either frame, cannot be read.
  std::vector<FlowData> calcFlowDataList();
  // The disk-cache key of the flow data: frame, file name, window size,
  // the metrics flag, the analysis file's size and modification time, and
  // the hashes of both copies of "bg" (the plate the metrics are made of).
  DD::Image::Hash flowDataCacheKey();
  // Pairs the features of f and f + 1 by id (both sorted by id first) into
  // flow data with raw qualities: with metrics on, the corner quality is
  // the feature's minimum eigenvalue and the flow quality
  // matchFlowQuality(); with metrics off both are 0.
  std::vector<FlowData> toDataList(std::vector<ot::precalc::FeatureInfo> features,
                                   std::vector<ot::precalc::FeatureInfo> nextFeatures);
  // The normalised cross-correlation coefficient of the patch around `to`
  // in f + 1 against the patch around `from` in f, in [-1, 1] (the value of
  // OpenCV's TM_CCOEFF_NORMED match of two patches of one size). 0 when a
  // copy of "bg" is missing or a patch does not lie wholly in the plate.
  float matchFlowQuality(const glm::vec2& from, const glm::vec2& to);
  // The grey (mean of red, green, blue) patches of 2w x 2w pixels, row
  // major, row k holding plate row floor(p.y) - w + k over columns
  // floor(p.x) - w .. floor(p.x) + w - 1: around `from` in copy 0 of "bg"
  // and around `to` in copy 1. False (patches untouched) when a copy is
  // missing or a window reaches outside its plate.
  bool getPatches(const glm::vec2& from, const glm::vec2& to, std::vector<float>& patch,
                  std::vector<float>& nextPatch);
  // Maps the corner qualities so that the minimum becomes 0 and the median
  // (element n / 2 in order) 0.5, and the flow qualities so that the
  // minimum becomes 0 and the maximum 1; a quality whose values are all
  // equal becomes 1 everywhere. Nothing for an empty list.
  static void normalizeQuality(std::vector<FlowData>& list);

  // What the last 2D build_handles prepared for drawing.
  const std::vector<FlowData>& flowData() const { return flowData_; }
  const std::vector<Line>& importedFlow() const { return importedFlow_; }

 private:
  struct Plates;
  // Opens the analysis file again when its name or its size and time on
  // disk changed; null without a name.
  ot::precalc::Loader* loader();
  // Grey copies of both "bg" frames (missing ones empty).
  std::unique_ptr<Plates> loadPlates();
  DD::Image::Iop* bgCopy(int copy) const;

  const char* analysisFileName_ = nullptr;
  bool calcMetrics_ = true;
  int windowSize_ = 7;
  float goodColor_[4] = {0.0f, 1.0f, 0.0f, 0.7f};
  float badColor_[4] = {1.0f, 0.0f, 0.0f, 0.7f};
  float importedFlowColor_[4] = {0.0f, 0.0f, 1.0f, 0.7f};
  float cornerThreshold_[2] = {0.0f, 300.0f};
  float flowThreshold_[2] = {0.0f, 1.0f};
  float featureSize_ = 1.8f;
  float flowSize_ = 1.0f;
  bool drawFeatures_ = true;
  bool drawFlow_ = true;
  int importedFlowMode_ = 0;
  int pointsDistance_ = 13;
  std::vector<FlowData> flowData_;
  std::vector<Line> importedFlow_;
  std::unique_ptr<ot::precalc::Loader> loader_;
  std::string loaderStamp_;  // name, size and time the loader was opened on
  // The plates of the computation under way (null outside one).
  Plates* plates_ = nullptr;
  // The key of the list in flowData_, so that the passes of one redraw and
  // redraws of an unchanged frame read the cache once.
  DD::Image::Hash shownKey_;
  bool shownValid_ = false;
};

}  // namespace trackers
