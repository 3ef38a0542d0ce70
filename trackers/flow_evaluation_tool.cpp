#include "trackers/flow_evaluation_tool.h"

#include <GL/gl.h>

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include <opencv2/core/mat.hpp>

#include "core/utils/base_exception.h"
#include "host/framework/host_layer_error.h"
#include "ndk/Image_Cache.h"
#include "ndk/Knobs.h"
#include "ndk/Node.h"
#include "ndk/Row.h"
#include "ndk/ViewerContext.h"
#include "trackers/grey_plate.h"
#include "tracking/precalc/analysis_file.h"

namespace trackers {
namespace {

using DD::Image::Hash;
using DD::Image::Image_Cache;

constexpr int kBg = 0;
constexpr int kMotion = 1;

const char* const kImportedFlowModes[] = {"precalc features", "dense points", nullptr};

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

// The sums over two patches of the same size that the normalised
// correlation coefficient is made of, in double.
struct PatchSums {
  double image = 0.0, image2 = 0.0, templ = 0.0, templ2 = 0.0, cross = 0.0;
};

// The sums over the side x side pixels from `image` and `templ`, rows
// `imageStep` and `templStep` floats apart, one pixel at a time.
PatchSums patchSumsInTurn(const float* image, std::size_t imageStep, const float* templ,
                          std::size_t templStep, int side) {
  PatchSums s;
  for (int k = 0; k < side; ++k, image += imageStep, templ += templStep)
    for (int c = 0; c < side; ++c) {
      const double i = image[c], t = templ[c];
      s.image += i;
      s.image2 += i * i;
      s.templ += t;
      s.templ2 += t * t;
      s.cross += i * t;
    }
  return s;
}

#define CN_FLOW_AVX2 __attribute__((target("avx2,fma")))
#define CN_FLOW_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// Accumulators of the sums, four pixels a vector.
struct PatchSums4 {
  __m256d image, image2, templ, templ2, cross;
};

CN_FLOW_AVX2_INLINE void addPixels(PatchSums4& s, __m128 image4, __m128 templ4) {
  const __m256d i = _mm256_cvtps_pd(image4), t = _mm256_cvtps_pd(templ4);
  s.image = _mm256_add_pd(s.image, i);
  s.image2 = _mm256_fmadd_pd(i, i, s.image2);
  s.templ = _mm256_add_pd(s.templ, t);
  s.templ2 = _mm256_fmadd_pd(t, t, s.templ2);
  s.cross = _mm256_fmadd_pd(i, t, s.cross);
}

// One row's first `whole` pixels, four at a time.
CN_FLOW_AVX2_INLINE void addRow(PatchSums4& s, const float* image, const float* templ, int whole) {
  for (int c = 0; c < whole; c += 4) addPixels(s, _mm_loadu_ps(image + c), _mm_loadu_ps(templ + c));
}

// The two floats at `a` and the two at `b` in one vector.
CN_FLOW_AVX2_INLINE __m128 twoPairs(const float* a, const float* b) {
  const __m128 low = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(a));
  return _mm_loadh_pi(low, reinterpret_cast<const __m64*>(b));
}

CN_FLOW_AVX2_INLINE double total(__m256d x, __m256d y) {
  const __m256d v = _mm256_add_pd(x, y);
  const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}

// The same sums four pixels at a time, rows in pairs (a side is always
// even) in two sets of accumulators; a row's pixels beyond its whole
// vectors are two or none, and the two of both rows of a pair make one
// vector. Each product of two floats is exact in double, so only the order
// of the additions differs from patchSumsInTurn.
CN_FLOW_AVX2 PatchSums patchSumsAvx2(const float* image, std::size_t imageStep, const float* templ,
                                     std::size_t templStep, int side) {
  const __m256d zero = _mm256_setzero_pd();
  PatchSums4 even = {zero, zero, zero, zero, zero}, odd = even;
  const int whole = side & ~3;
  for (int k = 0; k < side; k += 2, image += 2 * imageStep, templ += 2 * templStep) {
    const float* image1 = image + imageStep;
    const float* templ1 = templ + templStep;
    addRow(even, image, templ, whole);
    addRow(odd, image1, templ1, whole);
    if (whole < side)
      addPixels(even, twoPairs(image + whole, image1 + whole),
                twoPairs(templ + whole, templ1 + whole));
  }
  PatchSums s;
  s.image = total(even.image, odd.image);
  s.image2 = total(even.image2, odd.image2);
  s.templ = total(even.templ, odd.templ);
  s.templ2 = total(even.templ2, odd.templ2);
  s.cross = total(even.cross, odd.cross);
  return s;
}

PatchSums patchSums(const float* image, std::size_t imageStep, const float* templ,
                    std::size_t templStep, int side) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return avx2 ? patchSumsAvx2(image, imageStep, templ, templStep, side)
              : patchSumsInTurn(image, imageStep, templ, templStep, side);
}

// The value of OpenCV's matchTemplate(image, templ, TM_CCOEFF_NORMED) for
// an image and a template of the same n pixels, from their sums, with its
// rules for flat data: a flat template matches with 1, a flat image window
// with 0, and a ratio that rounding pushed just past +-1 is clamped. The
// sums run in double, as OpenCV's integral images and template statistics
// do. One pass over the two patches in place instead of a template search
// with its buffers: the patches of a frame's thousands of features cost
// microseconds.
float ccoeffNormed(const PatchSums& s, int n) {
  const double invArea = 1.0 / n;
  const double templMean = s.templ * invArea;
  const double templVariance = std::max(s.templ2 * invArea - templMean * templMean, 0.0);
  if (templVariance < DBL_EPSILON) return 1.0f;
  const double templNorm = std::sqrt(templVariance) / std::sqrt(invArea);
  double num = s.cross - s.image * templMean;
  const double windowVariance = std::max(s.image2 - s.image * s.image * invArea, 0.0);
  const double t = windowVariance <= std::min(0.5, 10.0 * FLT_EPSILON * s.image2)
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

// The largest plate read: 2^30 values of red, green and blue.
constexpr unsigned long long kMaxPlateValues = 1ull << 30;

// The grey plate of `iop` over its whole format, the mean of red, green and
// blue: row k of `out` is image line format.y + k. Each value is
// ((0 + r / 3) + g / 3) + b / 3 in float, with 1/3 in float, as the
// host-image loader's weighted sum with equal weights gives it. The lines
// are pulled through one host row and averaged as they come, with no plane
// of the whole frame in between. False when the host aborts; host-layer
// failures and formats too large arrive as cn::HostLayerError.
bool loadMeanGrey(DD::Image::Iop& iop, cv::Mat_<float>& out) {
  return cn::callHostLayer([&]() -> bool {
    DD::Image::Box area;
    if (!requestWholeRgb(iop, kMaxPlateValues / 3, area)) return false;
    const DD::Image::ChannelSet rgb(DD::Image::Mask_RGB);
    const int rows = std::max(0, area.t - area.y), cols = std::max(0, area.r - area.x);
    cv::Mat_<float> grey(rows, cols);
    DD::Image::Row row(area.x, area.r);
    const float third = 1.0f / 3.0f;
    for (int k = 0; k < rows; ++k) {
      row.get(iop, area.y + k, area.x, area.r, rgb);
      if (iop.aborted()) return false;
      const float* r = row[DD::Image::Chan_Red] + area.x;
      const float* g = row[DD::Image::Chan_Green] + area.x;
      const float* b = row[DD::Image::Chan_Blue] + area.x;
      float* dst = grey[k];
      for (int i = 0; i < cols; ++i) dst[i] = ((0.0f + third * r[i]) + third * g[i]) + third * b[i];
    }
    out = grey;
    return true;
  });
}

// Two patches of side x side pixels where they lie in their plates: the
// first pixel of each and the plates' row strides, in floats.
struct PatchPair {
  const float* now = nullptr;
  std::size_t nowStep = 0;
  const float* next = nullptr;
  std::size_t nextStep = 0;
  int side = 0;
};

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

  // The 2w x 2w patches around `from` in copy 0 and `to` in copy 1 of the
  // tool's plates: those of the computation under way, else plates loaded
  // for this call into `local`. False when w < 1, a copy is missing or a
  // window reaches outside its plate.
  static bool patches(FlowEvaluationTool& tool, const glm::vec2& from, const glm::vec2& to,
                      std::unique_ptr<Plates>& local, PatchPair& out) {
    const int w = tool.windowSize_;
    if (w < 1) return false;
    const Plates* plates = tool.plates_;
    if (!plates) {
      local = tool.loadPlates();
      plates = local.get();
    }
    int c0 = 0, r0 = 0, c1 = 0, r1 = 0;
    if (!plates->window(0, from, w, &c0, &r0) || !plates->window(1, to, w, &c1, &r1)) return false;
    out.now = plates->grey[0][r0] + c0;
    out.nowStep = plates->grey[0].step1();
    out.next = plates->grey[1][r1] + c1;
    out.nextStep = plates->grey[1].step1();
    out.side = 2 * w;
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
    if (calcMetrics_) d.cornerQuality = a.quality;
    list.push_back(d);
  }
  if (!calcMetrics_) return list;
  // The features lie all over the plates in the order of their ids; their
  // patches are summed from the top of the plate down (by the row of the
  // feature in f), so that neighbouring patches share cached rows and each
  // row comes from memory about once.
  const int rows = std::max(1, plates_->grey[0].rows);
  std::vector<std::uint32_t> start(std::size_t(rows) + 1, 0);
  const auto rowOf = [&](const FlowData& d) {
    const double y = std::floor(double(d.y)) - plates_->originY[0];
    return std::isfinite(y) ? static_cast<std::size_t>(std::clamp(y, 0.0, double(rows - 1))) : 0;
  };
  for (const FlowData& d : list) ++start[rowOf(d) + 1];
  for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
  std::vector<std::uint32_t> order(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) order[start[rowOf(list[k])]++] = std::uint32_t(k);
  for (const std::uint32_t k : order) {
    FlowData& d = list[k];
    d.flowQuality = matchFlowQuality({d.x, d.y}, {d.nextX, d.nextY});
  }
  return list;
}

float FlowEvaluationTool::matchFlowQuality(const glm::vec2& from, const glm::vec2& to) {
  // The patches getPatches() would copy, read where they lie in the plates.
  std::unique_ptr<Plates> local;
  PatchPair p;
  if (!Plates::patches(*this, from, to, local, p)) return 0.0f;
  return ccoeffNormed(patchSums(p.now, p.nowStep, p.next, p.nextStep, p.side), p.side * p.side);
}

bool FlowEvaluationTool::getPatches(const glm::vec2& from, const glm::vec2& to,
                                    std::vector<float>& patch, std::vector<float>& nextPatch) {
  std::unique_ptr<Plates> local;
  PatchPair p;
  if (!Plates::patches(*this, from, to, local, p)) return false;
  const std::size_t side = std::size_t(p.side);
  patch.resize(side * side);
  nextPatch.resize(patch.size());
  for (std::size_t k = 0; k < side; ++k) {
    std::copy(p.now + k * p.nowStep, p.now + k * p.nowStep + side,
              patch.begin() + std::ptrdiff_t(k * side));
    std::copy(p.next + k * p.nextStep, p.next + k * p.nextStep + side,
              nextPatch.begin() + std::ptrdiff_t(k * side));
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
      if (!loadMeanGrey(*bg, grey)) continue;  // aborted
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
