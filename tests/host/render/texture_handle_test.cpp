/*
 * Tests that TextureHandle uploads its source's image once per hash, keeps one texture name across
 * uploads, and copes with sources that throw or supply images it can't use. The source counts how
 * often it is read, and uploaded texels are read back from OpenGL for comparison.
 */
#include "host/render/texture_handle.h"

#include <boost/make_shared.hpp>

#include "tests/host/render/render_fixture.h"

namespace rendertest {
namespace {

class Source : public cn::render::TextureHandleI {
 public:
  cv::Mat textureImage() const override {
    // Counted before the throw, so failed attempts show up in reads as well.
    ++reads;
    if (fail) throw std::runtime_error("texture file unreadable");
    return image;
  }
  DD::Image::Hash textureHash() const override { return hash; }
  cv::Mat image;
  DD::Image::Hash hash{1};
  bool fail = false;
  mutable int reads = 0;
};

cv::Mat readBack(unsigned name, int w, int h) {
  cv::Mat out(h, w, CV_32FC3);
  glBindTexture(GL_TEXTURE_2D, name);
  // A pixel takes 12 bytes, so rows are multiples of 4 at any width and OpenGL adds no padding the
  // matrix lacks.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_FLOAT, out.data);
  glBindTexture(GL_TEXTURE_2D, 0);
  return out;
}

using TextureHandleTest = GlTest;

TEST_F(TextureHandleTest, UploadsOncePerHashIntoOneName) {
  auto src = boost::make_shared<Source>();
  src->image = cv::Mat(3, 5, CV_32FC3);  // odd width
  cv::randu(src->image, 0.0f, 1.0f);
  cn::render::TextureHandle h(src);
  EXPECT_EQ(h.textureIdx(), 0u);
  h.update();
  h.update();
  EXPECT_EQ(src->reads, 1);
  const unsigned name = h.textureIdx();
  ASSERT_NE(name, 0u);
  // The GL_RGB internal format keeps 8 bits per channel.
  EXPECT_NEAR(cv::norm(readBack(name, 5, 3), src->image, cv::NORM_INF), 0.0, 1.0 / 255.0 + 1e-6);

  src->hash = DD::Image::Hash(2);
  src->image = cv::Mat(2, 7, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75));
  h.update();
  EXPECT_EQ(src->reads, 2);
  // The image went from 5 x 3 to 7 x 2, yet the same name is reused, so a caller may hold on to
  // it.
  EXPECT_EQ(h.textureIdx(), name);
  EXPECT_NEAR(cv::norm(readBack(name, 7, 2), src->image, cv::NORM_INF), 0.0, 1.0 / 255.0 + 1e-6);
  GLint binding = -1;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &binding);
  EXPECT_EQ(binding, 0);
}

TEST_F(TextureHandleTest, AThrowingSourceIsRetried) {
  auto src = boost::make_shared<Source>();
  src->image = cv::Mat(2, 2, CV_32FC3, cv::Scalar(1, 0, 0));
  src->fail = true;
  cn::render::TextureHandle h(src);
  EXPECT_THROW(h.update(), std::runtime_error);
  EXPECT_EQ(h.textureIdx(), 0u);
  src->fail = false;
  h.update();
  EXPECT_EQ(src->reads, 2);
  EXPECT_NE(h.textureIdx(), 0u);
}

TEST_F(TextureHandleTest, UnusableImagesLeaveTheTextureAsItWas) {
  auto src = boost::make_shared<Source>();
  src->image = cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 0, 0));
  cn::render::TextureHandle h(src);
  h.update();
  h.update();
  // An 8-bit image is refused without an exception, and its hash counts as handled: unlike after a
  // throw, the second update doesn't read the source again.
  EXPECT_EQ(src->reads, 1);
  EXPECT_EQ(h.textureIdx(), 0u);
  src->image = cv::Mat();
  // With the old hash, update() would return without looking at the empty image.
  src->hash = DD::Image::Hash(3);
  h.update();
  EXPECT_EQ(h.textureIdx(), 0u);
}

}  // namespace
}  // namespace rendertest
