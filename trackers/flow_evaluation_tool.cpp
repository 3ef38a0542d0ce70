#include "trackers/flow_evaluation_tool.h"

#include <GL/gl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <filesystem>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "core/utils/base_exception.h"
#include "host/framework/image_loading.h"
#include "ndk/Image_Cache.h"
#include "ndk/Knobs.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"
#include "tracking/precalc/analysis_file.h"

namespace trackers {
namespace {

using DD::Image::Hash;
using DD::Image::Image_Cache;

constexpr int kBg = 0;
constexpr int kMotion = 1;

const char* const kImportedFlowModes[] = {"precalc features", "dense points", nullptr};

float equalWeight(DD::Image::Channel) { return 1.0f; }

// The analysis file as it stands on disk: name, size and modification
// time. A file analysed again under the same name gets another stamp.
std::string fileStamp(const char* name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string stamp = name;
  const auto size = fs::file_size(name, ec);
  stamp += ec ? std::string("\n-") : "\n" + std::to_string(size);
  const auto time = fs::last_write_time(name, ec);
  stamp += ec ? std::string("\n-") : "\n" + std::to_string(time.time_since_epoch().count());
  return stamp;
}

// The value of OpenCV's matchTemplate(image, templ, TM_CCOEFF_NORMED) for
// an image and a template of the same n pixels, with its rules for flat
// data: a flat template matches with 1, a flat image window with 0, and a
// ratio that rounding pushed just past +-1 is clamped. The sums run in
// double, as OpenCV's integral images and template statistics do. One
// pass over 2 x n floats instead of a template search with its buffers:
// the patches of a frame's thousands of features cost microseconds.
float ccoeffNormed(const float* image, const float* templ, int n) {
  double sumI = 0.0, sumI2 = 0.0, sumT = 0.0, sumT2 = 0.0, sumIT = 0.0;
  for (int k = 0; k < n; ++k) {
    const double i = image[k], t = templ[k];
    sumI += i;
    sumI2 += i * i;
    sumT += t;
    sumT2 += t * t;
    sumIT += i * t;
  }
  const double invArea = 1.0 / n;
  const double templMean = sumT * invArea;
  const double templVariance = std::max(sumT2 * invArea - templMean * templMean, 0.0);
  if (templVariance < DBL_EPSILON) return 1.0f;
  const double templNorm = std::sqrt(templVariance) / std::sqrt(invArea);
  double num = sumIT - sumI * templMean;
  const double windowVariance = std::max(sumI2 - sumI * sumI * invArea, 0.0);
  const double t = windowVariance <= std::min(0.5, 10.0 * FLT_EPSILON * sumI2)
                       ? 0.0
                       : std::sqrt(windowVariance) * templNorm;
  if (std::fabs(num) < t)
    num /= t;
  else if (std::fabs(num) < t * 1.125)
    num = num > 0 ? 1.0 : -1.0;
  else
    num = 0.0;
  return static_cast<float>(num);
}

}  // namespace

// Grey copies of the two "bg" frames: row k of a matrix is plate row
// originY + k, column i plate column originX + i. Empty when the copy is
// missing or could not be read.
struct FlowEvaluationTool::Plates {
  cv::Mat_<float> grey[2];
  int originX[2] = {0, 0};
  int originY[2] = {0, 0};

  // The first column and row of the 2w x 2w window around p in copy k,
  // when the window lies wholly inside the plate.
  bool window(int k, const glm::vec2& p, int w, int* column, int* row) const {
    if (grey[k].empty() || !std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    const double x0 = std::floor(double(p.x)) - w - originX[k];
    const double y0 = std::floor(double(p.y)) - w - originY[k];
    if (x0 < 0.0 || y0 < 0.0 || x0 + 2.0 * w > grey[k].cols || y0 + 2.0 * w > grey[k].rows) return false;
    *column = static_cast<int>(x0);
    *row = static_cast<int>(y0);
    return true;
  }
};

FlowEvaluationTool::FlowEvaluationTool(DD::Image::Node* node) : NoIop(node) {}

FlowEvaluationTool::~FlowEvaluationTool() = default;

const char* FlowEvaluationTool::Class() const { return "FlowEvaluationTool"; }

const char* FlowEvaluationTool::node_help() const { return "FlowEvaluationTool"; }

const char* FlowEvaluationTool::input_label(int input, char*) const {
  switch (input) {
    case kBg:
      return "bg";
    case kMotion:
      return "motion";
    default:
      return "";
  }
}

bool FlowEvaluationTool::test_input(int, DD::Image::Op* op) const {
  return dynamic_cast<DD::Image::Iop*>(op) != nullptr;
}

int FlowEvaluationTool::split_input(int input) const { return input == kBg ? 2 : 1; }

const DD::Image::OutputContext& FlowEvaluationTool::inputContext(
    int n, int split, DD::Image::OutputContext& scratch) const {
  scratch = outputContext();
  if (n == kBg && split == 1) scratch.setFrame(scratch.frame() + 1.0);
  return scratch;
}

void FlowEvaluationTool::knobs(DD::Image::Knob_Closure& f) {
  using namespace DD::Image;
  FileKnob(f, &analysisFileName_, "precalcFileName", "Precalc filename");
  Tooltip(f, "Name of precalc file created by Formtrail");
  BoolKnob(f, &calcMetrics_, "calcMetrics", "Calc metrics");

  BeginGroup(f, "flowMetricParameters", "Flow metric parameters");
  IntKnob(f, &windowSize_, "windowSize", "Window size");
  SetFlags(f, Knob::SLIDER);
  SetRange(f, 1, 20);
  Tooltip(f,
          "Window size used for flow evaluation(window height = window width = 2  * window size)");
  EndGroup(f);

  BeginGroup(f, "thresholds", "Thresholds");
  RangeKnob(f, flowThreshold_, "flowThreshold", "Flow threshold");
  SetRange(f, 0, 1);
  Tooltip(f, "Flow vectors with confidence measure < Flow threshold won't be drawn");
  RangeKnob(f, cornerThreshold_, "cornerThreshold", "Corner threshold");
  SetRange(f, 0, 300);
  Tooltip(f, "Corners(features) with confidence measure < Corner threshold won't be drawn");
  EndGroup(f);

  BeginGroup(f, "sizes", "Sizes");
  FloatKnob(f, &featureSize_, "featureSize", "Feature size");
  SetFlags(f, Knob::SLIDER);
  SetRange(f, 1, 20);
  FloatKnob(f, &flowSize_, "flowSize", "Flow size");
  SetFlags(f, Knob::SLIDER);
  SetRange(f, 0.6f, 8);
  EndGroup(f);

  BeginGroup(f, "colors", "Colors");
  AColorKnob(f, badColor_, "badColor", "Bad color");
  AColorKnob(f, goodColor_, "goodColor", "Good color");
  EndGroup(f);

  BeginGroup(f, "drawFlags", "Draw flags");
  BoolKnob(f, &drawFeatures_, "drawFeatures", "Draw features");
  Tooltip(f, "Features will be drawn if checked");
  BoolKnob(f, &drawFlow_, "drawFlow", "Draw flow");
  Tooltip(f, "Flow vectors will be drawn if checked");
  EndGroup(f);

  BeginGroup(f, "importedFlow", "Imported flow");
  EnumerationKnob(f, &importedFlowMode_, kImportedFlowModes, "importedFlowEnum",
                  "Draw imported flow for");
  Knob* distance = IntKnob(f, &pointsDistance_, "pointsDistance", "Points distance for imported flow");
  SetFlags(f, Knob::SLIDER);
  SetRange(f, 3, 50);
  // The distance matters for the dense grid only. Kept in step on every
  // pass that sees the stored mode, so that a loaded script's mode counts.
  if (distance && f.pass() != DD::Image::Knob_Closure::Pass::Bind)
    distance->enable(importedFlowMode_ == 1);
  EndGroup(f);
}

int FlowEvaluationTool::knob_changed(DD::Image::Knob* knob) {
  const std::string name = knob ? knob->name() : "";
  if (name == "precalcFileName") {
    loader_.reset();
    loaderStamp_.clear();
    shownValid_ = false;
    loader();
    return 1;
  }
  if (name == "importedFlowEnum") {
    if (DD::Image::Knob* distance = this->knob("pointsDistance")) distance->enable(importedFlowMode_ == 1);
    return 1;
  }
  return NoIop::knob_changed(knob);
}

int FlowEvaluationTool::doAnyHandles(DD::Image::ViewerContext* ctx) {
  return ctx->viewer_mode() == DD::Image::VIEWER_2D ? 3 : NoIop::doAnyHandles(ctx);
}

void FlowEvaluationTool::build_handles(DD::Image::ViewerContext* ctx) {
  build_input_handles(ctx);
  build_knob_handles(ctx);
  if (ctx->viewer_mode() != DD::Image::VIEWER_2D) return;
  try {
    const Hash key = flowDataCacheKey();
    if (!shownValid_ || key != shownKey_) {
      flowData_ = getFlowDataList();
      shownKey_ = key;
      shownValid_ = true;
    }
    importFlow();
  } catch (const std::exception& e) {
    // Nothing from below may reach the host's drawing; show what failed.
    flowData_.clear();
    importedFlow_.clear();
    shownValid_ = false;
    warning("%s", e.what());
  }
  add_draw_handle(ctx);
}

void FlowEvaluationTool::draw_handle(DD::Image::ViewerContext* ctx) {
  if (ctx->event() <= DD::Image::DRAW_STIPPLED) return;  // the host's line passes only
  glPushAttrib(GL_CURRENT_BIT | GL_LINE_BIT | GL_POINT_BIT | GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT |
               GL_TRANSFORM_BIT);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  // Stored positions have pixel centres at whole numbers; the viewer's
  // pixel i spans [i, i + 1).
  glTranslatef(0.5f, 0.5f, 0.0f);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glLineWidth(flowSize_);
  glPointSize(featureSize_);
  const auto shown = [this](const FlowData& d) {
    return d.flowQuality >= flowThreshold_[0] && d.flowQuality <= flowThreshold_[1] &&
           d.cornerQuality >= cornerThreshold_[0] && d.cornerQuality <= cornerThreshold_[1];
  };
  const auto colour = [this](float q) {
    glColor4f(badColor_[0] * (1.0f - q) + goodColor_[0] * q, badColor_[1] * (1.0f - q) + goodColor_[1] * q,
              badColor_[2] * (1.0f - q) + goodColor_[2] * q, badColor_[3] * (1.0f - q) + goodColor_[3] * q);
  };
  if (drawFlow_) {
    glBegin(GL_LINES);
    for (const FlowData& d : flowData_) {
      if (!shown(d)) continue;
      colour(d.flowQuality);
      glVertex2f(d.x, d.y);
      glVertex2f(d.nextX, d.nextY);
    }
    glEnd();
  }
  if (drawFeatures_) {
    glBegin(GL_POINTS);
    for (const FlowData& d : flowData_) {
      if (!shown(d)) continue;
      colour(d.cornerQuality);
      glVertex2f(d.x, d.y);
    }
    glEnd();
  }
  if (!importedFlow_.empty()) {
    glColor4fv(importedFlowColor_);
    glBegin(GL_LINES);
    for (const Line& l : importedFlow_) {
      glVertex2f(l.x0, l.y0);
      glVertex2f(l.x1, l.y1);
    }
    glEnd();
  }
  glPopMatrix();
  glPopAttrib();
}

void FlowEvaluationTool::importFlow() {
  using namespace DD::Image;
  importedFlow_.clear();
  if (!node() || !node()->input(kMotion)) return;
  auto* motion = dynamic_cast<Iop*>(input(inputNumber(kMotion, 0)));
  if (!motion) return;
  motion->validate(true);
  if (!motion->channels().contains(Chan_Forward_U) || !motion->channels().contains(Chan_Forward_V)) return;
  const Box box = motion->info().box();
  if (box.r <= box.x || box.t <= box.y) return;
  const ChannelSet uv(Mask_UV);
  motion->request(box, uv);
  ImagePlane plane(box, true, uv);
  motion->fetchPlane(plane);
  const int u = plane.chanNo(Chan_Forward_U), v = plane.chanNo(Chan_Forward_V);
  if (importedFlowMode_ == 0) {
    importedFlow_.reserve(flowData_.size());
    for (const FlowData& d : flowData_) {
      if (motion->aborted()) break;
      if (!std::isfinite(d.x) || !std::isfinite(d.y)) continue;
      const double fx = std::floor(double(d.x)), fy = std::floor(double(d.y));
      float du = 0.0f, dv = 0.0f;  // no motion outside the plane
      if (fx >= box.x && fx < box.r && fy >= box.y && fy < box.t) {
        du = plane.at(int(fx), int(fy), u);
        dv = plane.at(int(fx), int(fy), v);
      }
      importedFlow_.push_back({d.x, d.y, d.x + du, d.y + dv});
    }
  } else if (importedFlowMode_ == 1) {
    const int step = std::max(1, pointsDistance_);  // 0 or less would never end
    for (int x = box.x; x < box.r; x += step)
      for (int y = box.y; y < box.t; y += step) {
        const float du = plane.at(x, y, u), dv = plane.at(x, y, v);
        importedFlow_.push_back({float(x), float(y), float(x) + du, float(y) + dv});
      }
  }
}

Hash FlowEvaluationTool::flowDataCacheKey() {
  Hash key;
  key.append(outputContext().frame());
  key.append(std::string(analysisFileName_ ? analysisFileName_ : ""));
  key.append(windowSize_);
  key.append(calcMetrics_);
  // The list depends on the file's content and, through the metrics, on
  // the plate at f and f + 1: a re-analysis or an edited plate is another
  // key, never a stale list.
  key.append(fileStamp(analysisFileName_ ? analysisFileName_ : ""));
  for (int copy = 0; copy < 2; ++copy) {
    if (DD::Image::Iop* bg = bgCopy(copy)) {
      bg->validate(true);
      key.append(bg->hash());
    } else {
      key.append(false);
    }
  }
  return key;
}

std::vector<FlowEvaluationTool::FlowData> FlowEvaluationTool::getFlowDataList() {
  Image_Cache& cache = Image_Cache::mainCache();
  if (!cache.is_active()) return calcFlowDataList();
  if (!analysisFileName_ || !*analysisFileName_) return {};
  const Hash key = flowDataCacheKey();
  if (cache.has_file(key)) {
    Image_Cache::Reader* reader = cache.open(key);
    if (!reader) {
      warning("%s", kCacheOpenError);
      return calcFlowDataList();
    }
    // Only whole records of a frame's worth of features are taken; a file
    // cut short, or one that is not a whole number of records, is made
    // again rather than read in part.
    const std::size_t size = cache.fileSize(key);
    constexpr std::size_t kRecord = sizeof(FlowData);
    bool whole = size > 0 && size % kRecord == 0 &&
                 size / kRecord <= ot::precalc::details::MAX_FRAME_RECORDS;
    std::vector<FlowData> list;
    if (whole) {
      list.resize(size / kRecord);
      whole = reader->read(list.data(), size) == size;
    }
    reader->release();
    if (!cache.read_status()) {
      warning("%s", kCacheReadError);
      return calcFlowDataList();
    }
    if (whole) return list;
    cache.remove(key);
  }
  std::vector<FlowData> list = calcFlowDataList();
  // An empty list is what an unreadable file or frame gives: not kept, so
  // that it is looked for again.
  if (list.empty()) return list;
  Image_Cache::Writer* writer = cache.create(key);
  if (!writer) {
    warning("%s", kCacheCreateError);
    return list;
  }
  writer->write(list.data(), list.size() * sizeof(FlowData));
  writer->close();
  if (!cache.write_status()) warning("%s", kCacheWriteError);
  return list;
}

std::vector<FlowEvaluationTool::FlowData> FlowEvaluationTool::calcFlowDataList() {
  ot::precalc::Loader* reader = loader();
  if (!reader) return {};
  const double frame = outputContext().frame();
  std::vector<ot::precalc::FeatureInfo> features, nextFeatures;
  try {
    features = reader->load(frame, true);
    nextFeatures = reader->load(frame + 1.0, true);
  } catch (const ot::precalc::LoadingException&) {
    return {};
  }
  std::unique_ptr<Plates> plates;
  if (calcMetrics_) plates = loadPlates();
  struct Using {
    Plates*& slot;
    ~Using() { slot = nullptr; }
  } using_{plates_};
  plates_ = plates.get();
  std::vector<FlowData> list = toDataList(std::move(features), std::move(nextFeatures));
  normalizeQuality(list);
  return list;
}

std::vector<FlowEvaluationTool::FlowData> FlowEvaluationTool::toDataList(
    std::vector<ot::precalc::FeatureInfo> features, std::vector<ot::precalc::FeatureInfo> nextFeatures) {
  using ot::precalc::FeatureInfo;
  const auto byId = [](const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; };
  // The reader gives them sorted; a list from elsewhere is sorted here.
  if (!std::is_sorted(features.begin(), features.end(), byId))
    std::stable_sort(features.begin(), features.end(), byId);
  if (!std::is_sorted(nextFeatures.begin(), nextFeatures.end(), byId))
    std::stable_sort(nextFeatures.begin(), nextFeatures.end(), byId);

  std::unique_ptr<Plates> local;
  if (calcMetrics_ && !plates_) {
    local = loadPlates();
    plates_ = local.get();
  }
  struct Using {
    Plates*& slot;
    bool owned;
    ~Using() {
      if (owned) slot = nullptr;
    }
  } using_{plates_, local != nullptr};

  std::vector<FlowData> list;
  list.reserve(std::min(features.size(), nextFeatures.size()));
  std::size_t j = 0;
  for (std::size_t i = 0; i < features.size(); ++i) {
    const FeatureInfo& a = features[i];
    while (j < nextFeatures.size() && nextFeatures[j].id < a.id) ++j;
    if (j == nextFeatures.size()) break;
    const FeatureInfo& b = nextFeatures[j];
    if (b.id != a.id) continue;
    FlowData d;
    d.x = a.x;
    d.y = a.y;
    d.nextX = b.x;
    d.nextY = b.y;
    d.index = i;
    d.nextIndex = j;
    if (calcMetrics_) {
      d.cornerQuality = a.quality;
      d.flowQuality = matchFlowQuality({a.x, a.y}, {b.x, b.y});
    }
    list.push_back(d);
  }
  return list;
}

float FlowEvaluationTool::matchFlowQuality(const glm::vec2& from, const glm::vec2& to) {
  thread_local std::vector<float> patch, nextPatch;
  if (!getPatches(from, to, patch, nextPatch)) return 0.0f;
  return ccoeffNormed(patch.data(), nextPatch.data(), static_cast<int>(patch.size()));
}

bool FlowEvaluationTool::getPatches(const glm::vec2& from, const glm::vec2& to,
                                    std::vector<float>& patch, std::vector<float>& nextPatch) {
  const int w = windowSize_;
  if (w < 1) return false;
  std::unique_ptr<Plates> local;
  const Plates* plates = plates_;
  if (!plates) {
    local = loadPlates();
    plates = local.get();
  }
  int c0 = 0, r0 = 0, c1 = 0, r1 = 0;
  if (!plates->window(0, from, w, &c0, &r0) || !plates->window(1, to, w, &c1, &r1)) return false;
  const int side = 2 * w;
  patch.resize(std::size_t(side) * side);
  nextPatch.resize(patch.size());
  for (int k = 0; k < side; ++k) {
    const float* a = plates->grey[0][r0 + k] + c0;
    const float* b = plates->grey[1][r1 + k] + c1;
    std::copy(a, a + side, patch.begin() + std::ptrdiff_t(k) * side);
    std::copy(b, b + side, nextPatch.begin() + std::ptrdiff_t(k) * side);
  }
  return true;
}

void FlowEvaluationTool::normalizeQuality(std::vector<FlowData>& list) {
  if (list.empty()) return;
  std::vector<float> corner(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) corner[i] = list[i].cornerQuality;
  const auto median = corner.begin() + std::ptrdiff_t(corner.size() / 2);
  std::nth_element(corner.begin(), median, corner.end());
  const float cmed = *median;
  const float cmin = *std::min_element(corner.begin(), corner.end());
  const auto [fminIt, fmaxIt] = std::minmax_element(
      list.begin(), list.end(), [](const FlowData& a, const FlowData& b) { return a.flowQuality < b.flowQuality; });
  const float fmin = fminIt->flowQuality, fmax = fmaxIt->flowQuality;
  for (FlowData& d : list) {
    d.cornerQuality = cmed == cmin ? d.cornerQuality - (cmin - 1.0f)
                                   : (d.cornerQuality - cmin) * 0.5f / (cmed - cmin);
    d.flowQuality = fmax == fmin ? d.flowQuality - (fmin - 1.0f) : (d.flowQuality - fmin) / (fmax - fmin);
  }
}

ot::precalc::Loader* FlowEvaluationTool::loader() {
  if (!analysisFileName_ || !*analysisFileName_) {
    loader_.reset();
    loaderStamp_.clear();
    return nullptr;
  }
  std::string stamp = fileStamp(analysisFileName_);
  if (!loader_ || stamp != loaderStamp_) {
    loader_ = std::make_unique<ot::precalc::Loader>(analysisFileName_);
    loaderStamp_ = std::move(stamp);
  }
  return loader_.get();
}

DD::Image::Iop* FlowEvaluationTool::bgCopy(int copy) const {
  if (!node() || !node()->input(kBg)) return nullptr;
  return dynamic_cast<DD::Image::Iop*>(input(inputNumber(kBg, copy)));
}

std::unique_ptr<FlowEvaluationTool::Plates> FlowEvaluationTool::loadPlates() {
  auto plates = std::make_unique<Plates>();
  for (int k = 0; k < 2; ++k) {
    DD::Image::Iop* bg = bgCopy(k);
    if (!bg) continue;
    try {
      bg->validate(true);
      cv::Mat_<float> grey;
      if (!cn::loadMat(bg, DD::Image::Mask_RGB, equalWeight, grey)) continue;  // aborted
      plates->grey[k] = grey;
      plates->originX[k] = bg->format().x();
      plates->originY[k] = bg->format().y();
    } catch (const utils::BaseException&) {
      // An unreadable copy counts as a missing one: quality 0.
    }
  }
  return plates;
}

}  // namespace trackers
