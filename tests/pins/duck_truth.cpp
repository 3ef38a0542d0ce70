#include "tests/pins/duck_truth.h"

#include <GL/gl.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/rigged/scene_holder.h"
#include "ndk/Node.h"
#include "ndk/testing/GlContext.h"
#include "pins/stakerig_node.h"

namespace pinstest {

const char* const kDuckModel = "/usr/share/assimp/models/Collada/duck.dae";
const char* const kDuckTexture = "/usr/share/assimp/models/Collada/duckCM.tga";
const char* const kDuckPhoto = "/usr/share/doc/opencv-doc/examples/data/building.jpg";

namespace {

constexpr int kW = kDuckW;
constexpr int kH = kDuckH;

// An uncompressed 24-bit TGA (the duck's texture), rows bottom-up as GL
// wants them. Empty on anything else.
cv::Mat readTga(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[18];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return {};
  const int type = header[2], w = header[12] | header[13] << 8, h = header[14] | header[15] << 8;
  if (type != 2 || header[16] != 24 || w <= 0 || h <= 0) return {};
  in.seekg(18 + header[0]);
  cv::Mat bgr(h, w, CV_8UC3);
  if (!in.read(reinterpret_cast<char*>(bgr.data), static_cast<std::streamsize>(bgr.total() * 3)))
    return {};
  if (header[17] & 0x20) cv::flip(bgr, bgr, 0);  // stored top-down
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

bool renderFrames(sr::StakerigNode& op, DuckTruth& t) {
  const cv::Mat texture = readTga(kDuckTexture);
  cv::Mat photo = cv::imread(kDuckPhoto, cv::IMREAD_COLOR);
  if (texture.empty() || photo.empty()) {
    t.why = "texture or photograph missing";
    return false;
  }
  cv::resize(photo, photo, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
  cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);
  cv::flip(photo, photo, 0);  // row 0 at the bottom
  cv::Mat photoF;
  photo.convertTo(photoF, CV_32FC3, 1.0 / 255.0);

  auto* gl = ndk::testing::GlContext::instance(&t.why);
  if (!gl || !gl->makeCurrent(kW, kH)) return false;
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, texture.cols, texture.rows, 0, GL_RGB, GL_UNSIGNED_BYTE,
               texture.data);
  const glm::mat4 view = glm::inverse(t.camera.world);
  const glm::mat4 projection = op.cameraInputComponent().cameraProjMatAt(1.0);
  const glm::mat4 toWindow = imageToDeviceKeepingDepth(kW, kH);
  for (int i = 0; i < DuckTruth::kFrames; ++i) {
    glViewport(0, 0, kW, kH);
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDisable(GL_LIGHTING);
    glDisable(GL_CULL_FACE);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glMatrixMode(GL_PROJECTION);
    const glm::mat4 p = toWindow * projection;
    glLoadMatrixf(&p[0][0]);
    glMatrixMode(GL_MODELVIEW);
    const glm::mat4 mv = view * t.models[i] * t.initial;
    glLoadMatrixf(&mv[0][0]);
    glColor4f(1, 1, 1, 1);
    for (std::size_t m = 0; m < t.geo.meshesCount(); ++m) {
      const rg::Mesh& mesh = t.geo.mesh(m);
      const bool uvs = mesh.uvsAttribute() != rg::NOT_PRESENTED;
      for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        const std::size_t n = mesh.faceVertices(f).size();
        glBegin(GL_POLYGON);
        for (std::size_t k = 0; k < n; ++k) {
          if (uvs) {
            const glm::vec2 uv = mesh.uv(f, k);
            glTexCoord2f(uv.x, uv.y);
          }
          const glm::vec3& q = mesh.point(mesh.facePoint(f, k));
          glVertex3f(q.x, q.y, q.z);
        }
        glEnd();
      }
    }
    glFinish();
    cv::Mat rgba(kH, kW, CV_32FC4);
    glReadPixels(0, 0, kW, kH, GL_RGBA, GL_FLOAT, rgba.data);
    cv::Mat out = photoF.clone();
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const cv::Vec4f c = rgba.at<cv::Vec4f>(y, x);
        if (c[3] > 0.5f) out.at<cv::Vec3f>(y, x) = cv::Vec3f(c[0], c[1], c[2]);
      }
    t.frames[i] = out;
    // Set STAKERIG_TRUTH_DUMP to a path prefix to look at the frames.
    if (const char* dump = std::getenv("STAKERIG_TRUTH_DUMP")) {
      cv::Mat shown;
      out.convertTo(shown, CV_8UC3, 255.0);
      cv::cvtColor(shown, shown, cv::COLOR_RGB2BGR);
      cv::flip(shown, shown, 0);
      cv::imwrite(std::string(dump) + std::to_string(i) + ".png", shown);
    }
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  glDisable(GL_TEXTURE_2D);
  glDeleteTextures(1, &tex);
  glPopAttrib();
  return true;
}

}  // namespace

glm::mat4 imageToDeviceKeepingDepth(int width, int height) {
  return glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(-1.0f, -1.0f, 0.0f)),
                    glm::vec3(2.0f / float(width), 2.0f / float(height), 1.0f));
}

int duckFrameIndex(double frame) { return frame < 2.0 ? 0 : frame < 10.0 ? 2 : 1; }

void setDuckPose(ndk::testing::TestHost& host, ndk::testing::NodeRef node, const DuckPose& p,
                 std::optional<double> frame) {
  for (int c = 0; c < 3; ++c) {
    host.setValue(node, "rotate", p.rotateDeg[c], frame, c);
    host.setValue(node, "translate", p.translate[c], frame, c);
  }
}

void makeDuckTruth(ndk::testing::TestHost& host, ndk::testing::NodeRef node, DuckTruth& t) {
  auto& op = *static_cast<sr::StakerigNode*>(node->uiOp());
  const rg::SceneHolder& scene = op.transformRiggedGeo().sceneHolder();
  t.geo = scene.riggedGeo().transformed();
  t.initial = scene.getInitialGlobalTransform();
  if (t.geo.meshesCount() == 0) {
    t.why = "the duck did not load";
    return;
  }
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (std::size_t m = 0; m < t.geo.meshesCount(); ++m)
    for (std::size_t i = 0; i < t.geo.mesh(m).pointsCount(); ++i) {
      const glm::vec3 p = glm::vec3(t.initial * glm::vec4(t.geo.mesh(m).point(i), 1.0f));
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
    }
  t.centre = (lo + hi) * 0.5f;
  t.radius = glm::length(hi - lo) * 0.5f;
  const float fx = 50.0f / 24.576f * kW;
  const float distance = fx * 2.0f * t.radius / 330.0f;
  t.camera.world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, distance));
  t.camera.nearPlane = distance * 0.05f;
  t.camera.farPlane = distance * 10.0f;
  // The duck moved to the origin, turned to show its side, and 20 degrees
  // about the vertical between the two frames.
  const glm::vec3 shift = -t.centre + glm::vec3(0.04f, -0.03f, 0.02f) * t.radius;
  t.poses[0] = {{8.0f, -35.0f, 2.0f}, shift};
  t.poses[1] = {{8.0f, -15.0f, 2.0f}, shift + glm::vec3(0.05f, 0.02f, -0.06f) * t.radius};
  t.poses[2] = {{8.0f, -33.0f, 2.0f}, shift + glm::vec3(0.005f, 0.002f, -0.006f) * t.radius};
  for (int i = 0; i < DuckTruth::kFrames; ++i) {
    setDuckPose(host, node, t.poses[i]);
    t.models[i] = op.transformRiggedGeo().globalTransformationMatAt(1.0);
  }
  setDuckPose(host, node, {{0, 0, 0}, {0, 0, 0}});
  if (node->input(2)) host.touchSource(node->input(2));
  if (!renderFrames(op, t)) return;
  t.ok = true;
}

DuckScene makeDuckScene(ndk::testing::TestHost& host, DuckTruth& truth) {
  DuckScene s;
  s.reader = host.createNode("ReadRiggedGeo");
  host.setText(s.reader, "file_name", kDuckModel);
  s.cam = host.cameraSource([&truth](double) { return truth.camera; });
  s.node = host.createNode("Stakerig");
  host.connect(s.node, 1, s.reader);
  host.connect(s.node, 2, s.cam);
  host.setFrame(1.0);
  if (!truth.ok) makeDuckTruth(host, s.node, truth);
  host.touchSource(s.cam);  // the camera now answers with the truth's
  s.bg = host.imageSource(
      [&truth](double frame) { return truth.frames[duckFrameIndex(frame)].clone(); },
      DD::Image::Format(kDuckW, kDuckH), {1, 20});
  host.connect(s.node, 0, s.bg);
  return s;
}

}  // namespace pinstest
