/*
 * Checks that PPM pictures arrive as RGB floats in [0, 1] with the bottom row first, and that a
 * file which cannot be read leaves the caller's image alone. Small files are built byte by byte in
 * a temporary directory; larger ones are compared with OpenCV's pixels after a flip and a channel
 * swap. The loader tests then change the source of one texture step by step, from none to a
 * default file to a connected image, and look at both the image and its hash after a change. A
 * single green pixel is the expected image when no texture can be had.
 */
#include "facetool/texture_loader.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ndk/Node.h"
#include "tests/facetool/face_fixture.h"

namespace facetest {
namespace {

using Image = cv::Mat_<cv::Vec3f>;
namespace fs = std::filesystem;

// The expected colour of the fallback image; the comparison with it is exact, with no tolerance.
const cv::Vec3f GREEN(0.0f, 1.0f, 0.0f);

// The raster is appended through iterators, so zero bytes in it survive; a C string would end at
// the first one.
std::string ppm(const std::string& header, const std::vector<unsigned char>& raster) {
  return header + std::string(raster.begin(), raster.end());
}

// Size and type are tested first because at<cv::Vec3f> is only valid on a non-empty three-channel
// float image.
bool isGreenPixel(const cv::Mat& image) {
  return image.rows == 1 && image.cols == 1 && image.type() == CV_32FC3 &&
         image.at<cv::Vec3f>(0, 0) == GREEN;
}

// OpenCV's reading of a PPM in our layout: RGB, last file row first,
// scaled by 1 / 255.
Image opencvReference(const std::string& path) {
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_UNCHANGED);
  cv::Mat flipped;
  cv::flip(bgr, flipped, 0);
  cv::Mat rgb;
  cv::cvtColor(flipped, rgb, cv::COLOR_BGR2RGB);
  Image out;
  // This factor suits 8-bit files only; the 16-bit test scales by 1 / 65535 itself.
  rgb.convertTo(out, CV_32F, 1.0 / 255.0);
  return out;
}

// The largest absolute difference over all pixels and channels. cv::norm needs both images to have
// the same size and type, so compare sizes first where they may differ.
double maxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(ReadPpm, SmallPicturesKeepChannelsAndFlipRows) {
  TempDir dir;
  Image wide;
  ASSERT_TRUE(
      mn::sr::readPPM(dir.write("wide.ppm", ppm("P6\n2 1\n255\n", {255, 0, 0, 0, 0, 255})), wide));
  ASSERT_EQ(wide.rows, 1);
  ASSERT_EQ(wide.cols, 2);
  EXPECT_EQ(wide(0, 0), cv::Vec3f(1, 0, 0));
  EXPECT_EQ(wide(0, 1), cv::Vec3f(0, 0, 1));

  Image tall;
  // The header fields are separated by spaces here and by newlines above; both have to be
  // accepted.
  ASSERT_TRUE(
      mn::sr::readPPM(dir.write("tall.ppm", ppm("P6 1 2 255\n", {255, 255, 255, 0, 0, 0})), tall));
  ASSERT_EQ(tall.rows, 2);
  ASSERT_EQ(tall.cols, 1);
  EXPECT_EQ(tall(0, 0), cv::Vec3f(0, 0, 0));  // the bottom (last) file row
  EXPECT_EQ(tall(1, 0), cv::Vec3f(1, 1, 1));

  // Comments between header fields; a maximum value other than 255; two
  // bytes per sample above 255 (most significant first).
  Image commented;
  ASSERT_TRUE(mn::sr::readPPM(
      dir.write("c.ppm", ppm("P6\n# made by hand\n1 # width\n1\n# max\n100\n", {100, 50, 0})),
      commented));
  // With a maximum of 100 the samples 100, 50, 0 become 1, 0.5 and 0, so the divisor has to come
  // from the header.
  EXPECT_EQ(commented(0, 0), cv::Vec3f(1.0f, 0.5f, 0.0f));
  Image deep;
  ASSERT_TRUE(mn::sr::readPPM(
      dir.write("d.ppm", ppm("P6 1 1 1000\n", {0x03, 0xE8, 0x01, 0xF4, 0, 0})), deep));
  // 0x03E8 is 1000 and 0x01F4 is 500, which over the maximum of 1000 give 1 and 0.5. Reading the
  // bytes in the other order would give values above the maximum.
  EXPECT_EQ(deep(0, 0), cv::Vec3f(1.0f, 0.5f, 0.0f));
}

TEST(ReadPpm, MalformedFilesFailAndLeaveTheImage) {
  TempDir dir;
  const std::vector<unsigned char> six = {1, 2, 3, 4, 5, 6};
  // Most cases differ from a valid 2 x 1 file in one respect. Such a file needs 6 raster bytes at
  // one byte per sample and 12 at two, so the same six bytes are too short once the maximum is
  // 65535. In the 16-bit sample case 0x03E9 is 1001, one above the maximum of 1000.
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"wrong magic", ppm("P3\n2 1\n255\n", six)},
      {"magic glued to width", ppm("P62 1\n255\n", six)},
      {"no header end", "P6\n2 1\n255"},
      {"header cut short", "P6\n2"},
      {"raster cut short", ppm("P6\n2 1\n255\n", {1, 2, 3, 4, 5})},
      {"raster missing", "P6\n2 1\n255\n"},
      {"16-bit raster cut short", ppm("P6\n2 1\n65535\n", six)},
      {"sample above the maximum value", ppm("P6\n2 1\n5\n", {1, 2, 3, 4, 5, 6})},
      {"16-bit sample above the maximum value", ppm("P6\n1 1\n1000\n", {0x03, 0xE9, 0, 0, 0, 0})},
      {"zero width", ppm("P6\n0 1\n255\n", six)},
      {"zero height", ppm("P6\n2 0\n255\n", six)},
      {"negative width", ppm("P6\n-2 1\n255\n", six)},
      {"maximum value 0", ppm("P6\n2 1\n0\n", six)},
      {"maximum value 65536", ppm("P6\n2 1\n65536\n", six)},
      {"maximum value not a number", ppm("P6\n2 1\nabc\n", six)},
      {"comment instead of the header end", ppm("P6\n2 1\n255#\n", six)},
      {"hostile size", ppm("P6\n4000000000 4000000000\n255\n", six)},
      {"size beyond the file", ppm("P6\n10000 10000\n255\n", six)},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    // A size and colour that none of the files would produce, so that a resize or a write before
    // the refusal shows up below.
    Image out(3, 4, cv::Vec3f(0.25f, 0.5f, 0.75f));
    EXPECT_FALSE(mn::sr::readPPM(dir.write("bad.ppm", bytes), out));
    EXPECT_EQ(out.rows, 3);
    EXPECT_EQ(out(2, 3), cv::Vec3f(0.25f, 0.5f, 0.75f));
  }
  Image out;
  EXPECT_FALSE(mn::sr::readPPM(dir.file("missing.ppm"), out));
  EXPECT_FALSE(mn::sr::readPPM(dir.path(), out));  // a directory
}

TEST(ReadPpm, SixteenBitFileWrittenByOpenCvReadsBackWithinOneStep) {
  TempDir dir;
  cv::Mat bgr(37, 53, CV_16UC3);
  // The upper bound of randu is exclusive, so 65536 lets the full range 0 to 65535 occur.
  cv::randu(bgr, 0, 65536);
  // Pins both ends of the range and the smallest step to a known pixel, whatever the random fill
  // gave.
  bgr.at<cv::Vec3w>(0, 0) = cv::Vec3w(0, 65535, 1);
  const std::string path = dir.file("deep.ppm");
  ASSERT_TRUE(cv::imwrite(path, bgr));
  Image ours;
  ASSERT_TRUE(mn::sr::readPPM(path, ours));
  cv::Mat flipped, rgb, expected;
  cv::flip(bgr, flipped, 0);
  cv::cvtColor(flipped, rgb, cv::COLOR_BGR2RGB);
  rgb.convertTo(expected, CV_32F, 1.0 / 65535.0);
  EXPECT_LE(maxDifference(ours, expected), 1.0 / 65535.0);
  // The first file row ends up as row 36 of 37. Its BGR sample (0, 65535, 1) reads as RGB (1 /
  // 65535, 1, 0).
  EXPECT_EQ(ours(36, 0), cv::Vec3f(1.0f / 65535.0f * 1.0f, 1.0f, 0.0f));
}

TEST(ReadPpm, RealFilesEqualOpenCvFlippedAndScaled) {
  const std::string root = "/usr/share/visp-images-data/ViSP-images/";
  if (!fs::exists(root)) GTEST_SKIP() << "visp-images-data is not installed";
  for (const char* file : {"Klimt/Klimt.ppm", "mbt/cube.ppm", "mbt-depth/castel/chateau.ppm"}) {
    SCOPED_TRACE(file);
    Image ours;
    ASSERT_TRUE(mn::sr::readPPM(root + file, ours));
    const Image expected = opencvReference(root + file);
    ASSERT_EQ(ours.size(), expected.size());
    EXPECT_LE(maxDifference(ours, expected), 1e-7);
  }
}

// The loader over a node side the test sets.
class FakeTextureNode : public mn::sr::TextureLoaderI {
 public:
  // No input operator at all, which leaves the loader only the default texture or the fallback.
  DD::Image::Op* textureInput() const override { return nullptr; }
  std::string getDefaultTexturePath() override { return path; }
  bool isDefaultTextureInput() const override { return hasDefault; }
  std::string path;
  bool hasDefault = false;
};

TEST(TextureLoader, DefaultTextureOrOneGreenPixel) {
  TempDir dir;
  // The test keeps its own pointer to the node, so it can change the path and the flag behind the
  // loader and see the next call follow them.
  auto node = boost::make_shared<FakeTextureNode>();
  const mn::sr::TextureLoader loader(node);
  EXPECT_TRUE(isGreenPixel(loader.textureImage()));  // no texture, no default
  EXPECT_EQ(loader.textureHash(), DD::Image::Hash());

  node->hasDefault = true;
  node->path = dir.write("a.ppm", ppm("P6\n2 1\n255\n", {255, 0, 0, 0, 0, 255}));
  const cv::Mat image = loader.textureImage();
  ASSERT_EQ(image.cols, 2);
  EXPECT_EQ(image.at<cv::Vec3f>(0, 1), cv::Vec3f(0, 0, 1));
  // The default texture's file is part of the hash: another version's
  // texture reloads the viewer's.
  DD::Image::Hash withA;
  withA.append(node->path);
  EXPECT_EQ(loader.textureHash(), withA);
  node->path = dir.file("b.ppm");
  // b.ppm does not exist, yet the hash has to change, because it follows the path and not the
  // success of reading it.
  EXPECT_NE(loader.textureHash(), withA);
  EXPECT_TRUE(isGreenPixel(loader.textureImage()));  // b.ppm is missing
  // The header promises six raster bytes and one follows, so the file opens but the read fails.
  node->path = dir.write("bad.ppm", "P6\n2 1\n255\n\x01");
  EXPECT_TRUE(isGreenPixel(loader.textureImage()));
}

class TextureNodeTest : public FaceTest {};

TEST_F(TextureNodeTest, NodeTexturesComeFromTexTheDefaultFileOrAGreenPixel) {
  const auto node = makeFaceNode();
  FaceGeoProbe& probe = face(node);
  ASSERT_TRUE(probe.isDefaultTextureInput());
  const std::string path = probe.faceModel().defaultTextureInfo()->path;
  Image fromFile;
  ASSERT_TRUE(mn::sr::readPPM(path, fromFile));
  EXPECT_EQ(maxDifference(probe.textureImage(), fromFile), 0.0);
  DD::Image::Hash defaultHash;
  defaultHash.append(path);
  EXPECT_EQ(probe.textureHash(), defaultHash);

  cv::Mat picture(6, 8, CV_32FC3, cv::Scalar(0.2, 0.4, 0.6));
  // One odd pixel in a corner makes a flipped or channel-swapped copy differ from the picture; a
  // uniform colour would hide a flip.
  picture.at<cv::Vec3f>(0, 0) = cv::Vec3f(1.0f, 0.0f, 0.5f);
  // The format is given as width 8, height 6, while cv::Mat takes 6 rows, 8 columns. Each call
  // hands out a clone, so the picture compared below stays as it was set.
  const auto tex =
      host.imageSource([picture](double) { return picture.clone(); }, DD::Image::Format(8, 6));
  host.connect(node, 0, tex);
  EXPECT_FALSE(probe.isDefaultTextureInput());
  EXPECT_NE(probe.textureHash(), defaultHash);
  EXPECT_EQ(maxDifference(probe.textureImage(), picture), 0.0);
  const DD::Image::Hash connected = probe.textureHash();
  // The picture stays the same here, but the hash must still move once the source has been
  // touched.
  host.touchSource(tex);
  EXPECT_NE(probe.textureHash(), connected);

  host.disconnect(node, 0);
  // With the input gone and the file deleted, the node must show the green pixel, not the default
  // texture it returned earlier.
  fs::remove(path);
  EXPECT_TRUE(probe.isDefaultTextureInput());
  EXPECT_TRUE(isGreenPixel(probe.textureImage()));
}

}  // namespace
}  // namespace facetest
