#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "core/utils/drawing_disabler.h"
#include "ndk/Channel.h"
#include "tracking/precalc/analysis_file.h"

namespace cv {
template <typename T>
class Mat_;
}  // namespace cv

namespace DD::Image {
class Format;
class Knob;
class Knob_Closure;
class Op;
}  // namespace DD::Image

namespace cn {

// What the clip-analysis runner needs of its tracker node.
class PrecalcCalculationI {
 public:
  virtual ~PrecalcCalculationI() = default;
  // Format of the node's image input.
  virtual const DD::Image::Format& imageFormat() const = 0;
  virtual int imageInputNumber() const = 0;
  virtual DD::Image::Op* op() = 0;
  virtual DD::Image::Knob* knob(const char* name) const = 0;
  // The conditioned grey analysis image of `channels` in the node's current
  // context; false when it cannot be read.
  virtual bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image,
                                             DD::Image::ChannelSet channels) = 0;
  // Guards that keep the wireframe, the pins and the painted 3D mask from
  // being drawn while they live.
  virtual DrawingDisabler disableWireframeDrawing() = 0;
  virtual DrawingDisabler disablePinsDrawing() = 0;
  virtual DrawingDisabler disable3dMaskDrawing() = 0;
};

// Message shown whenever a run does not complete.
extern const char* const ANALYSIS_NOT_FINISHED_TEXT;

// The "Analyze Input" knob section of a tracker node: analyses a frame range
// of the node's image input into an analysis file with the host's progress
// bar and cancel button, and shows the header of an existing file. A run is
// synchronous in the knob callback; the node is moved from frame to frame
// and always returned to the frame it showed before. Host thread only.
class PrecalcCalculation {
 public:
  explicit PrecalcCalculation(const boost::shared_ptr<PrecalcCalculationI>& adapter);
  PrecalcCalculation(const PrecalcCalculation&) = delete;
  PrecalcCalculation& operator=(const PrecalcCalculation&) = delete;

  void processAnalysisKnobs(DD::Image::Knob_Closure& f);
  // true for "show_analysis_info" and "_run_analysis", which it handles.
  bool knob_changed(DD::Image::Knob* knob);

  // The analysis file name, empty while unset.
  std::string getAnalysisFilename() const;
  // The file's header; throws ot::precalc::LoadingException.
  ot::precalc::Info getPrecalcInfo() const;

  // Runs the analysis over the range in "_analysis_first_frame" ..
  // "_analysis_last_frame" (truncated); nothing without tracking channels
  // or with last < first.
  void runAnalysis();
  void runPrecalc(double first, double last);
  void showPrecalcInfo() const;

 private:
  class PrecalcClient;

  boost::shared_ptr<PrecalcCalculationI> adapter_;
  DD::Image::ChannelSet trackingChannels_;
  const char* analysisFileName_ = nullptr;
};

}  // namespace cn
