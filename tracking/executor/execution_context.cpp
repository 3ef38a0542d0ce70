/*
 * Holds a run's state and predicts the next global pose from its last two solved frames.
 * storeCurArgs has to follow each solved frame, since the prediction reads the history's end.
 */
#include "tracking/executor/execution_context.h"

#include "core/math/geometry_math.h"
#include "tracking/common/axis_angle.h"

namespace ot::tracking::details {

// The initial arguments seed the history, so it is never empty.
ExecutionContext::ExecutionContext(ExecutorClient& client, int width, int height,
                                   const ExecutorArguments& initialArgs, int from, int to,
                                   bool toIsKeyFrame)
    : client(client),
      idsRenderer(width, height),
      fromFrame(from),
      toFrame(to),
      toIsKeyFrame(toIsKeyFrame),
      history{initialArgs} {}

void ExecutionContext::storeCurArgs(const ExecutorArguments& args) {
  history.push_back(args);
  while (history.size() > 2) history.pop_front();
}

namespace {

glm::mat4 globalOf(const ExecutorArguments& args) {
  if (args.transforms.empty()) return glm::mat4(1.0f);
  return math::toMat4(args.transforms.front().first, args.transforms.front().second);
}

}  // namespace

glm::mat4 predictGlobalTransform(const std::deque<ExecutorArguments>& history,
                                 const std::vector<bool>& fixed) {
  if (history.empty()) return glm::mat4(1.0f);
  const glm::mat4 c = globalOf(history.back());
  if (history.size() < 2) return c;
  const glm::mat4 p = globalOf(history[history.size() - 2]);

  glm::mat4 r = c;
  r[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  // The transpose inverts r because its translation was cleared above. The product turns the
  // current rotation back to the previous one, hence the negated angle below: 10 then 14 degrees
  // about one axis predicts 18.
  const glm::mat4 rel = p * glm::transpose(r);
  glm::vec3 axis(1.0f, 0.0f, 0.0f);
  float angle = 0.0f;
  axisAngle(rel, axis, angle);
  const glm::mat4 d = axisAngleMatrix(axis, -angle);

  glm::mat4 predicted = d * r;
  // For example, 3 then 5 predicts 7.
  const glm::vec3 translation = 2.0f * glm::vec3(c[3]) - glm::vec3(p[3]);

  bool rotationFixed = false;
  for (std::size_t i = 0; i < 3 && i < fixed.size(); ++i) rotationFixed = rotationFixed || fixed[i];
  if (rotationFixed) predicted = r;
  // Set last, as both rotation choices come without translation; fixed translation entries are not
  // considered here.
  predicted[3] = glm::vec4(translation, 1.0f);
  return predicted;
}

std::vector<std::vector<double>> getPrevModelArgsList(
    const std::deque<ExecutorArguments>& history) {
  std::vector<std::vector<double>> out;
  for (const ExecutorArguments& a : history) out.push_back(a.modelArgs);
  return out;
}

}  // namespace ot::tracking::details
