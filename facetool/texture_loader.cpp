#include "facetool/texture_loader.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <opencv2/core.hpp>

#include "host/framework/image_loading.h"
#include "ndk/Iop.h"

namespace mn::sr {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips whitespace and "#" comments (to the end of their line).
void skipSeparators(std::FILE* file) {
  for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
    if (c == '#') {
      do c = std::getc(file);
      while (c != EOF && c != '\n' && c != '\r');
      if (c == EOF) return;
    } else if (!isSpace(c)) {
      std::ungetc(c, file);
      return;
    }
  }
}

// A decimal header field of at most `limit`; the character after it is
// left in the stream. False for no digit, a sign or a value above limit.
bool readField(std::FILE* file, long long limit, long long& value) {
  skipSeparators(file);
  value = 0;
  int digits = 0;
  int c = std::getc(file);
  for (; c >= '0' && c <= '9'; c = std::getc(file), ++digits) {
    value = value * 10 + (c - '0');
    if (value > limit) return false;
  }
  if (c != EOF) std::ungetc(c, file);
  return digits > 0;
}

// Bytes from the current position to the end of the file; -1 when the file
// can't tell.
long long remainingBytes(std::FILE* file) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  if (end < 0 || std::fseek(file, here, SEEK_SET) != 0) return -1;
  return static_cast<long long>(end) - here;
}

// Asks for large pages over the 2 MiB-aligned inside of a fresh buffer, so
// that writing a texture of many megabytes takes a few hundred page faults
// instead of tens of thousands. Only a hint: where the system declines,
// nothing changes.
void adviseLargePages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (first + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (first + bytes) & ~(kLargePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

TextureLoader::TextureLoader(boost::shared_ptr<TextureLoaderI> adapter)
    : m_adapter(std::move(adapter)) {}

bool TextureLoader::isDefaultTextureInput() const { return m_adapter->isDefaultTextureInput(); }

DD::Image::Hash TextureLoader::textureHash() const {
  DD::Image::Hash hash;
  if (auto* iop = dynamic_cast<DD::Image::Iop*>(m_adapter->textureInput())) {
    iop->validate(true);
    hash = iop->hash();
  }
  if (m_adapter->isDefaultTextureInput()) hash.append(m_adapter->getDefaultTexturePath());
  return hash;
}

cv::Mat_<cv::Vec3f> TextureLoader::textureImage() const {
  cv::Mat_<cv::Vec3f> image;
  if (m_adapter->isDefaultTextureInput()) {
    if (readPPM(m_adapter->getDefaultTexturePath(), image)) return image;
    return missingTexture();
  }
  if (auto* iop = dynamic_cast<DD::Image::Iop*>(m_adapter->textureInput())) {
    try {
      if (cn::loadRgbMat(iop, image)) return image;
    } catch (const std::exception&) {
      // A host-layer failure: the texture is missing.
    }
  }
  return missingTexture();
}

cv::Mat_<cv::Vec3f> missingTexture() {
  return cv::Mat_<cv::Vec3f>(1, 1, cv::Vec3f(0.0f, 1.0f, 0.0f));
}

bool readPPM(const std::string& path, cv::Mat_<cv::Vec3f>& out) {
  File file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return false;
  std::FILE* f = file.get();

  if (std::getc(f) != 'P' || std::getc(f) != '6') return false;
  const int afterMagic = std::getc(f);
  if (!isSpace(afterMagic) && afterMagic != '#') return false;
  std::ungetc(afterMagic, f);
  long long width = 0;
  long long height = 0;
  long long maxValue = 0;
  if (!readField(f, MAX_PPM_PIXELS, width) || !readField(f, MAX_PPM_PIXELS, height) ||
      !readField(f, 65535, maxValue))
    return false;
  // Exactly one whitespace character ends the header.
  if (!isSpace(std::getc(f))) return false;
  if (width < 1 || height < 1 || maxValue < 1 || width * height > MAX_PPM_PIXELS) return false;

  const long long bytesPerSample = maxValue > 255 ? 2 : 1;
  const long long rowBytes = width * 3 * bytesPerSample;
  const long long rasterBytes = rowBytes * height;
  // The raster must be there before anything is sized from the header (a
  // stream that can't tell its size is refused).
  if (remainingBytes(f) < rasterBytes) return false;

  // Row by row through one row buffer: no copy of the whole raster.
  const int rows = static_cast<int>(height);
  const int cols = static_cast<int>(width);
  cv::Mat_<cv::Vec3f> image(rows, cols);
  adviseLargePages(image.data, image.total() * image.elemSize());
  std::vector<unsigned char> row(static_cast<std::size_t>(rowBytes));
  const float scale = static_cast<float>(1.0 / static_cast<double>(maxValue));
  const long long samples = width * 3;
  // A sample above the maximum value makes the file malformed.
  bool aboveMaximum = false;
  float table[256];
  for (int v = 0; v < 256; ++v) table[v] = static_cast<float>(v) * scale;
  for (int y = 0; y < rows; ++y) {
    if (std::fread(row.data(), 1, row.size(), f) != row.size()) return false;
    const unsigned char* src = row.data();
    float* dst = image.ptr<float>(rows - 1 - y);
    if (bytesPerSample == 1) {
      unsigned char largest = 0;
      for (long long k = 0; k < samples; ++k) {
        dst[k] = table[src[k]];
        largest = src[k] > largest ? src[k] : largest;
      }
      aboveMaximum = aboveMaximum || largest > maxValue;
    } else {
      int largest = 0;
      for (long long k = 0; k < samples; ++k) {
        const int v = (src[2 * k] << 8) | src[2 * k + 1];
        dst[k] = static_cast<float>(v) * scale;
        largest = v > largest ? v : largest;
      }
      aboveMaximum = aboveMaximum || largest > maxValue;
    }
  }
  if (aboveMaximum) return false;
  out = std::move(image);
  return true;
}

}  // namespace mn::sr
