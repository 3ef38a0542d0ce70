/*
 * Runs a clip analysis from the node's knobs and shows the header of an existing analysis file.
 * The hidden "_run_analysis" button leads to runAnalysis, which reads the frame range, and then to
 * runPrecalc, which checks range and target path before it starts the engine. The engine gets a
 * PrecalcClient to call for images and progress; the client moves the node from frame to frame and
 * notes a cancel or a load error in `failed`. Outcomes reach the user as host messages, since the
 * run methods return nothing.
 */
#include "components/precalc_calculation.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <system_error>

#include <opencv2/core.hpp>

#include "host/scripts/snippets.h"
#include "host/texts/ui_strings.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/OutputContext.h"
#include "tracking/precalc/precalc.h"

namespace cn {

const char* const ANALYSIS_NOT_FINISHED_TEXT =
    "Analysis file is not valid because analysis has not been finished.";

namespace {

// The engine's own text for a file it cannot write.
const char* const kCannotSave = "Failed to save the analysis. Please check the file name";

// The text is passed as an argument to "%s", so a percent sign in a path or an engine message is
// not read as a format.
void showError(const std::string& text) { DD::Image::Op::message_f('!', "%s", text.c_str()); }

// Whether a file can be created or replaced at `path`: a name that is not a
// directory, inside an existing directory we may write to. The engine writes
// through a temporary file next to the target, so the directory decides.
bool canWriteAnalysisTo(const std::string& path) {
  if (path.empty()) return false;
  namespace fs = std::filesystem;
  // The error_code overloads report failure as false instead of throwing, so a directory that
  // cannot be examined ends in a refusal.
  std::error_code ec;
  const fs::path target(path);
  // A path ending in a separator, such as "out/", has no file name part.
  if (!target.has_filename()) return false;
  if (fs::is_directory(target, ec)) return false;
  fs::path dir = target.parent_path();
  // A bare name such as "clip.precalc" has an empty parent, which means the current directory.
  if (dir.empty()) dir = ".";
  if (!fs::is_directory(dir, ec)) return false;
  return ::access(dir.c_str(), W_OK) == 0;
}

// Frames as integers, truncated towards zero; out-of-range or NaN values
// become an empty range rather than undefined conversions.
bool toFrame(double v, int& out) {
  // 12.9 passes and gives 12, -3.7 gives -3; on false `out` keeps its old value.
  if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

// Feeds the engine the node's frames and reports its progress; restores the
// node's progress bar and frame when it goes, also when a run throws.
class PrecalcCalculation::PrecalcClient : public ot::precalc::CalculationClient {
 public:
  // The frame is stored separately because loadImageAt overwrites the one in `context`; the rest
  // of the UI context is kept for every move.
  explicit PrecalcClient(PrecalcCalculation& owner)
      : owner_(owner),
        uiFrame_(owner.adapter_->op()->uiContext().frame()),
        context(owner.adapter_->op()->uiContext()) {}
  PrecalcClient(const PrecalcClient&) = delete;
  PrecalcClient& operator=(const PrecalcClient&) = delete;

  bool onProgress(double fraction, const std::string& text) override {
    DD::Image::Op* op = owner_.adapter_->op();
    // Cancelling is noticed here, between progress reports. `failed` is set because runPrecalc has
    // no other sign of a stop that raises no exception.
    if (op->cancelled() || op->aborted()) {
      failed = true;
      return false;
    }
    op->progressMessage("%s", text.c_str());
    op->progressFraction(fraction);
    return true;
  }

  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    DD::Image::Op* op = owner_.adapter_->op();
    context.setFrame(frame);
    // The image loader reads the node's current context, so the move has to come first.
    op->gotoContext(context, false);
    if (owner_.adapter_->loadBGGrayscaleEqualizedImage(image, owner_.trackingChannels_)) return true;
    // After a cancel the load error is left out, as the user stopped the run; `failed` is still
    // set, so the "not finished" message follows.
    if (!op->cancelled()) showError("Failed to load input image");
    failed = true;
    return false;
  }

  // Also runs while an exception unwinds runPrecalc, so the progress bar is completed and the node
  // goes back to uiFrame_ on every way out.
  ~PrecalcClient() override {
    DD::Image::Op* op = owner_.adapter_->op();
    op->progressFraction(1.0);
    context.setFrame(uiFrame_);
    op->gotoContext(context, false);
  }

 private:
  PrecalcCalculation& owner_;
  double uiFrame_;

 public:
  DD::Image::OutputContext context;
  // Read by runPrecalc once the engine has returned.
  bool failed = false;
};

PrecalcCalculation::PrecalcCalculation(const boost::shared_ptr<PrecalcCalculationI>& adapter)
    : adapter_(adapter), trackingChannels_(DD::Image::Mask_RGB) {}

void PrecalcCalculation::processAnalysisKnobs(DD::Image::Knob_Closure& f) {
  using namespace DD::Image;
  TextKnob(f, "<b>Analyze Input</b>");
  FileKnob(f, &analysisFileName_, "analysis_file_name", "analysis file");
  SetFlags(f, Knob::NO_RERENDER);
  Tooltip(f,
          "Specify analysis file name. The file name should have one of the next extensions: "
          ".precalc, .pcalc, .precalculation. The extension will be generated  automatically for "
          "incorrect file names.");
  SpacerKnob(f, 5);
  PyScriptKnob(f, scripts::analysis(), "analyse", "analyse");
  Tooltip(f,
          "Analyze input and save the result to the analysis file. Correct analysis file is "
          "requred for tracking. You should complete the analysis to obtain the correct file.");
  ButtonKnob(f, "show_analysis_info", "show info");
  SetFlags(f, Knob::END_LINE | Knob::NO_RERENDER);
  Tooltip(f, "show information about the analysis file");
  InputChannelSetKnob(f, &trackingChannels_, adapter_->imageInputNumber(), "tracking_channels",
                      "tracking channels");
  SetFlags(f, Knob::END_LINE | Knob::NO_RERENDER);
  Tooltip(f, "Specify channels used for analysis.");
  // With no variable behind them, the two range values live only in the knobs, and runAnalysis
  // fetches them by name.
  FloatKnob(f, nullptr, "_analysis_first_frame");
  SetFlags(f, Knob::NO_RERENDER | Knob::INVISIBLE);
  FloatKnob(f, nullptr, "_analysis_last_frame");
  SetFlags(f, Knob::NO_RERENDER | Knob::INVISIBLE);
  ButtonKnob(f, "_run_analysis");
  SetFlags(f, Knob::NO_RERENDER | Knob::INVISIBLE);
}

bool PrecalcCalculation::knob_changed(DD::Image::Knob* knob) {
  if (knob == nullptr) return false;
  if (knob->name() == "show_analysis_info") {
    showPrecalcInfo();
    return true;
  }
  if (knob->name() == "_run_analysis") {
    runAnalysis();
    return true;
  }
  return false;
}

std::string PrecalcCalculation::getAnalysisFilename() const {
  // The pointer is null until a name is set, and a std::string must not be built from null.
  return analysisFileName_ != nullptr ? std::string(analysisFileName_) : std::string();
}

ot::precalc::Info PrecalcCalculation::getPrecalcInfo() const {
  // A new loader on each call, so the header is read again and nothing is cached between calls.
  ot::precalc::Loader loader(getAnalysisFilename());
  return loader.loadInfo();
}

// Unusable settings end the run silently: no channels, a missing knob, a value toFrame rejects or
// a reversed range. Equal ends are valid and analyse a single frame.
void PrecalcCalculation::runAnalysis() {
  if (trackingChannels_.empty()) return;
  DD::Image::Knob* firstKnob = adapter_->knob("_analysis_first_frame");
  DD::Image::Knob* lastKnob = adapter_->knob("_analysis_last_frame");
  if (firstKnob == nullptr || lastKnob == nullptr) return;
  int first = 0;
  int last = 0;
  if (!toFrame(firstKnob->get_value(), first) || !toFrame(lastKnob->get_value(), last)) return;
  if (last < first) return;
  runPrecalc(first, last);
}

void PrecalcCalculation::runPrecalc(double first, double last) {
  int firstFrame = 0;
  int lastFrame = 0;
  // Checked again because runPrecalc is public and takes doubles; whole numbers coming from
  // runAnalysis pass through unchanged.
  if (!toFrame(first, firstFrame) || !toFrame(last, lastFrame) || lastFrame < firstFrame) return;

  const std::string path = getAnalysisFilename();
  // A file that cannot be written would only show after the first frame was
  // analysed; an unset name would not show until the whole clip was: refuse
  // both before anything runs.
  if (!canWriteAnalysisTo(path)) {
    showError(kCannotSave);
    showError(ANALYSIS_NOT_FINISHED_TEXT);
    return;
  }

  // Declared outside the block below, so the drawing guards are released before the client's
  // destructor moves the node back.
  PrecalcClient client(*this);
  DD::Image::Op* op = adapter_->op();
  op->progressFraction(0.0);
  {
    const DrawingDisabler pins = adapter_->disablePinsDrawing();
    const DrawingDisabler wireframe = adapter_->disableWireframeDrawing();
    const DrawingDisabler mask3d = adapter_->disable3dMaskDrawing();
    const DD::Image::Format& format = adapter_->imageFormat();
    // Widened before subtracting, so edges far apart do not overflow an int. An inverted box gives
    // a negative size, which is passed on as 0 rather than wrapping to a huge unsigned value.
    const long width = static_cast<long>(format.r()) - format.x();
    const long height = static_cast<long>(format.t()) - format.y();
    try {
      ot::precalc::calculate(path, width > 0 ? static_cast<unsigned long>(width) : 0UL,
                             height > 0 ? static_cast<unsigned long>(height) : 0UL, firstFrame,
                             lastFrame, client);
      // A cancel or a failed image load can end the run without an exception, and this is where it
      // gets reported.
      if (client.failed) showError(ANALYSIS_NOT_FINISHED_TEXT);
    } catch (const ot::precalc::CalculationException& e) {
      // The engine's reason comes first, then the general message. Other exception types leave
      // this method, with the guards and the client still cleaned up.
      showError(e.what());
      showError(ANALYSIS_NOT_FINISHED_TEXT);
    }
  }
  // The client's destructor sets the progress to 1 and moves the node back.
}

void PrecalcCalculation::showPrecalcInfo() const {
  const std::string name = getAnalysisFilename();
  std::string text;
  // Only LoadingException is turned into text here; that text is shown through the same
  // information message as a readable header.
  try {
    text = ui_strings::precalcShowInfoMessage(name, ot::precalc::makeString(getPrecalcInfo()));
  } catch (const ot::precalc::LoadingException& e) {
    text = ui_strings::precalcShowInfoLoadingErrorMessage(name, e.what());
  }
  DD::Image::Op::message_f('i', "%s", text.c_str());
}

}  // namespace cn
