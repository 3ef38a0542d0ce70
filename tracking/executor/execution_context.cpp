#include "tracking/executor/execution_context.h"

#ifndef GLM_ENABLE_EXPERIMENTAL
#define GLM_ENABLE_EXPERIMENTAL
#endif
#include <glm/gtx/matrix_interpolation.hpp>

#include <algorithm>
#include <cmath>

#include <glm/gtc/constants.hpp>

#include "core/math/geometry_math.h"

namespace ot::tracking::details {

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

// Angle and unit axis of a rotation matrix (element [column][row]), with
// GLM's axisAngle thresholds: a nearly symmetric matrix is the identity
// (angle 0, axis x) or a half turn. The general case uses acos((trace - 1)
// / 2); GLM 0.9.9's own version returns pi / 4 there for every matrix, so
// it is not called.
void axisAngleOf(const glm::mat4& m, glm::vec3& axis, float& angle) {
  const float eps = 0.01f;
  const float eps2 = 0.1f;
  if (std::fabs(m[1][0] - m[0][1]) < eps && std::fabs(m[2][0] - m[0][2]) < eps &&
      std::fabs(m[2][1] - m[1][2]) < eps) {
    if (std::fabs(m[1][0] + m[0][1]) < eps2 && std::fabs(m[2][0] + m[0][2]) < eps2 &&
        std::fabs(m[2][1] + m[1][2]) < eps2 &&
        std::fabs(m[0][0] + m[1][1] + m[2][2] - 3.0f) < eps2) {
      angle = 0.0f;
      axis = glm::vec3(1.0f, 0.0f, 0.0f);
      return;
    }
    angle = glm::pi<float>();
    const float xx = (m[0][0] + 1.0f) * 0.5f;
    const float yy = (m[1][1] + 1.0f) * 0.5f;
    const float zz = (m[2][2] + 1.0f) * 0.5f;
    const float xy = (m[1][0] + m[0][1]) * 0.25f;
    const float xz = (m[2][0] + m[0][2]) * 0.25f;
    const float yz = (m[2][1] + m[1][2]) * 0.25f;
    if (xx > yy && xx > zz) {
      if (xx < eps) {
        axis = glm::vec3(0.0f, 0.7071f, 0.7071f);
      } else {
        axis.x = std::sqrt(xx);
        axis.y = xy / axis.x;
        axis.z = xz / axis.x;
      }
    } else if (yy > zz) {
      if (yy < eps) {
        axis = glm::vec3(0.7071f, 0.0f, 0.7071f);
      } else {
        axis.y = std::sqrt(yy);
        axis.x = xy / axis.y;
        axis.z = yz / axis.y;
      }
    } else {
      if (zz < eps) {
        axis = glm::vec3(0.7071f, 0.7071f, 0.0f);
      } else {
        axis.z = std::sqrt(zz);
        axis.x = xz / axis.z;
        axis.y = yz / axis.z;
      }
    }
    return;
  }
  float s = std::sqrt((m[2][1] - m[1][2]) * (m[2][1] - m[1][2]) +
                      (m[2][0] - m[0][2]) * (m[2][0] - m[0][2]) +
                      (m[1][0] - m[0][1]) * (m[1][0] - m[0][1]));
  if (std::fabs(s) < 0.001f) s = 1.0f;
  const float c = (m[0][0] + m[1][1] + m[2][2] - 1.0f) * 0.5f;
  angle = std::acos(std::clamp(c, -1.0f, 1.0f));
  axis = glm::vec3(m[1][2] - m[2][1], m[2][0] - m[0][2], m[0][1] - m[1][0]) / s;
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
  const glm::mat4 rel = p * glm::transpose(r);
  glm::vec3 axis(1.0f, 0.0f, 0.0f);
  float angle = 0.0f;
  axisAngleOf(rel, axis, angle);
  const glm::mat4 d = glm::axisAngleMatrix(axis, -angle);

  glm::mat4 predicted = d * r;
  const glm::vec3 translation = 2.0f * glm::vec3(c[3]) - glm::vec3(p[3]);

  bool rotationFixed = false;
  for (std::size_t i = 0; i < 3 && i < fixed.size(); ++i) rotationFixed = rotationFixed || fixed[i];
  if (rotationFixed) predicted = r;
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
