#include "tracking/precalc/precalc.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/threading/run_parallel.h"
#include "core/threading/thread_pool.h"
#include "tracking/precalc/analysis_file.h"
#include "tracking/precalc/features.h"
#include "tracking/precalc/sparse_flow.h"

namespace ot::precalc {

CalculationClient::~CalculationClient() = default;

namespace {

using Image = cv::Mat_<unsigned char>;
using FeatureList = std::vector<FeatureInfo>;

const char* const kSavingFailed = "Failed to save the analysis. Please check the file name";

// Ends a run that the client stopped; never leaves calculate().
struct StopIteration : std::exception {};

// The state of one run.
struct PrecalcContext {
  PrecalcContext(const std::string& path, unsigned long width, unsigned long height,
                 int firstFrame, int lastFrame, CalculationClient& client,
                 cn::threading::ThreadPool& pool, const AnalysisSettings& settings)
      : width(width),
        height(height),
        firstFrame(firstFrame),
        lastFrame(lastFrame),
        features(width * height, settings.minDistance, settings.detectionLevels),
        flow{settings.flowWindow, settings.flowLevels, settings.flowIterations,
             settings.flowEpsilon},
        saver(path),
        client(client),
        pool(pool) {}

  unsigned long width;
  unsigned long height;
  int firstFrame;
  int lastFrame;
  details::Features features;  // shared by both passes: ids continue
  details::FlowSettings flow;
  details::Saver saver;
  CalculationClient& client;
  cn::threading::ThreadPool& pool;
};

[[noreturn]] void throwSavingException() { throw CalculationException(kSavingFailed); }

// Reports progress for `frame`, then asks for its image. false when the
// client stops the run at either step.
bool performChecksAndLoadImage(Image& image, PrecalcContext& context, std::int64_t frame,
                               bool forward) {
  const std::int64_t count =
      static_cast<std::int64_t>(context.lastFrame) - context.firstFrame + 1;
  const std::int64_t position =
      std::llabs(frame - (forward ? context.firstFrame : context.lastFrame));
  const std::int64_t done = forward ? position : count + position;
  const double fraction = static_cast<double>(done) / static_cast<double>(2 * count);
  char message[160];
  std::snprintf(message, sizeof(message), "%lld frames left. %s pass: %lld/%lld",
                static_cast<long long>(2 * count - done), forward ? "Forward" : "Backward",
                static_cast<long long>(position), static_cast<long long>(count));
  if (!context.client.onProgress(fraction, message)) return false;
  if (!context.client.loadImageAt(static_cast<int>(frame), image)) return false;
  if (image.empty() || static_cast<unsigned long>(image.cols) != context.width ||
      static_cast<unsigned long>(image.rows) != context.height) {
    throw CalculationException("The analysis image of frame " + std::to_string(frame) + " is " +
                               std::to_string(image.cols) + "x" + std::to_string(image.rows) +
                               "; expected " + std::to_string(context.width) + "x" +
                               std::to_string(context.height));
  }
  return true;
}

// A frame's list goes into the file, and on to the next frame, by id.
void sortById(FeatureList& features) {
  std::sort(features.begin(), features.end(),
            [](const FeatureInfo& a, const FeatureInfo& b) { return a.id < b.id; });
}

// Sorts the list by id (it is also the next frame's input) and writes it.
void saveFeatureInfos(FeatureList& features, details::Saver& saver, std::int64_t frame,
                      bool forward) {
  sortById(features);
  if (!saver.save(static_cast<double>(frame), features, forward)) throwSavingException();
}

// The per-frame task, on a worker: carries `features` from the previous
// frame into `current` while another job detects the corners of `current`,
// then merges the two. Builds the flow pyramid of `current` into
// `currentPyramid` (and that of `previous` into `previousPyramid` when it is
// still empty, at the start of a pass). Returns the new list; the images and
// `features` are not changed.
FeatureList trackAndDetectNewFeatures(PrecalcContext& context, const Image& previous,
                                      details::FlowPyramid& previousPyramid, const Image& current,
                                      details::FlowPyramid& currentPyramid,
                                      const FeatureList& features) {
  auto detection = cn::threading::runParallel(
      [&context, &current] { return context.features.detectFeaturesAndCorners(current); },
      context.pool);
  FeatureList carried;
  try {
    if (previousPyramid.empty()) previousPyramid.rebuild(previous, context.flow);
    currentPyramid.rebuild(current, context.flow);
    carried = details::moveFeaturesBySparseFlow(previousPyramid, currentPyramid, features,
                                                context.flow);
  } catch (...) {
    detection.wait();  // it reads `current`
    throw;
  }
  auto detected = detection.get();  // rethrows a failure of the detection
  FeatureList& corners = detected.first;
  const cv::Mat_<float>& eigen = detected.second;
  for (FeatureInfo& feature : carried) {
    feature.quality = eigen(details::roundAndClamp(feature.y, eigen.rows),
                            details::roundAndClamp(feature.x, eigen.cols));
  }
  return context.features.mergeFeatureLists(carried, corners, current.size());
}

void executeCycle(PrecalcContext& context, bool forward) {
  const std::int64_t start = forward ? context.firstFrame : context.lastFrame;
  const std::int64_t end = forward ? context.lastFrame : context.firstFrame;
  const std::int64_t step = forward ? 1 : -1;

  Image previous;
  Image current;
  Image lookAhead;
  // Each frame's flow pyramid is built once: as the next image of one flow,
  // then as the previous image of the following one.
  details::FlowPyramid previousPyramid;
  details::FlowPyramid currentPyramid;
  if (!performChecksAndLoadImage(previous, context, start, forward)) throw StopIteration();
  FeatureList features = context.features.detectFeaturesAndCorners(previous).first;
  saveFeatureInfos(features, context.saver, start, forward);
  if (start == end) return;

  std::int64_t frame = start + step;
  if (!performChecksAndLoadImage(current, context, frame, forward)) throw StopIteration();
  // The task of a frame reads previous, current, both pyramids and
  // `features` (the list of the frame before, sorted by id) and writes
  // currentPyramid: every way out of this scope waits for it first. While
  // it runs, the caller loads the next frame's image and writes the list of
  // the frame before.
  auto post = [&context, &previous, &previousPyramid, &current, &currentPyramid, &features] {
    return cn::threading::runParallel(
        [&context, &previous, &previousPyramid, &current, &currentPyramid, &features] {
          return trackAndDetectNewFeatures(context, previous, previousPyramid, current,
                                           currentPyramid, features);
        },
        context.pool);
  };
  auto task = post();
  for (;;) {
    const bool last = frame == end;
    if (!last) {
      bool loaded = false;
      try {
        loaded = performChecksAndLoadImage(lookAhead, context, frame + step, forward);
      } catch (...) {
        task.wait();
        throw;
      }
      if (!loaded) {
        task.wait();
        throw StopIteration();
      }
    }
    FeatureList tracked = details::takeTaskResult(task, frame);
    sortById(tracked);
    features = std::move(tracked);
    previous = current;
    // The next task builds its pyramid in the memory of this one's previous.
    std::swap(previousPyramid, currentPyramid);
    current = lookAhead;
    lookAhead = Image();
    if (last) {
      saveFeatureInfos(features, context.saver, frame, forward);
      return;
    }
    task = post();
    bool saved = false;
    try {
      saved = context.saver.save(static_cast<double>(frame), features, forward);
    } catch (...) {
      task.wait();
      throw;
    }
    if (!saved) {
      task.wait();
      throwSavingException();
    }
    frame += step;
  }
}

}  // namespace

namespace details {

std::vector<FeatureInfo> takeTaskResult(
    const cn::threading::SharedFuture<std::vector<FeatureInfo>>& task, std::int64_t frame) {
  try {
    return task.get();
  } catch (const CalculationException&) {
    throw;
  } catch (const std::exception& error) {
    throw CalculationException("The analysis of frame " + std::to_string(frame) +
                               " failed: " + error.what());
  } catch (...) {
    throw CalculationException("The analysis of frame " + std::to_string(frame) + " failed");
  }
}

}  // namespace details

void calculate(const std::string& path, unsigned long width, unsigned long height, int firstFrame,
               int lastFrame, CalculationClient& client) {
  calculate(path, width, height, firstFrame, lastFrame, client,
            cn::threading::defaultThreadPool());
}

void calculate(const std::string& path, unsigned long width, unsigned long height, int firstFrame,
               int lastFrame, CalculationClient& client, const AnalysisSettings& settings) {
  details::calculate(path, width, height, firstFrame, lastFrame, client,
                     cn::threading::defaultThreadPool(), settings);
}

void calculate(const std::string& path, unsigned long width, unsigned long height, int firstFrame,
               int lastFrame, CalculationClient& client, cn::threading::ThreadPool& pool) {
  details::calculate(path, width, height, firstFrame, lastFrame, client, pool,
                     AnalysisSettings());
}

void details::calculate(const std::string& path, unsigned long width, unsigned long height,
                        int firstFrame, int lastFrame, CalculationClient& client,
                        cn::threading::ThreadPool& pool, const AnalysisSettings& settings) {
  if (width == 0 || height == 0 || width > static_cast<unsigned long>(INT_MAX) ||
      height > static_cast<unsigned long>(INT_MAX))
    throw CalculationException("The analysed image size " + std::to_string(width) + "x" +
                               std::to_string(height) + " is invalid");
  if (firstFrame > lastFrame)
    throw CalculationException("The analysed frame range [" + std::to_string(firstFrame) + ", " +
                               std::to_string(lastFrame) + "] is empty");

  std::error_code error;
  const bool hadFile = std::filesystem::exists(path, error);
  const int highestLevel = details::Features::highestLevel(static_cast<long long>(width),
                                                           static_cast<long long>(height));
  if (settings.detectionLevels > highestLevel) {
    throw CalculationException("The detection level " + std::to_string(settings.detectionLevels) +
                               " is beyond the highest pyramid level of a " +
                               std::to_string(width) + "x" + std::to_string(height) +
                               " image (" + std::to_string(highestLevel) + ")");
  }
  PrecalcContext context(path, width, height, firstFrame, lastFrame, client, pool, settings);
  try {
    executeCycle(context, true);
    executeCycle(context, false);
  } catch (const StopIteration&) {
    // A stopped run never replaces an earlier analysis; without one it
    // leaves what it finished, which readers report as unfinished.
    if (!hadFile) context.saver.finalize();
    return;
  }
  if (!context.saver.saveInfo(Info(width, height, firstFrame, lastFrame)) ||
      !context.saver.finalize())
    throwSavingException();
  // Any other way out destroys the Saver unfinalised: the previous file stays.
}

}  // namespace ot::precalc
