/*
 * Keeps the bake settings within range, turns them into text and back, and runs a bake with them.
 * The size and float setters check a value before storing it, and deserialize() applies the same
 * range rules, so buildTexture() starts from settings already checked. serialize() and
 * deserialize() share one line of blank-separated fields and must agree on its order.
 * buildTexture() wraps the caller's lists in a loader callback, through which the reprojection
 * code fetches each frame by its index.
 */
#include "texture/detail/skinloom_impl.h"

#include <cmath>
#include <locale>
#include <sstream>

#include <glm/matrix.hpp>

#include "core/hx/conversions.h"
#include "core/scene/mvp.h"
#include "core/utils/progress_callback.h"
#include "texture/skinloom.h"
#include "texture/texture_reproject.h"

namespace hx::detail {
namespace {

// Progress that is never shown and never stops the bake.
class NoProgressCallback : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

bool validSide(std::uint64_t side) { return side >= 1 && side <= Skinloom::kMaxTextureSide; }
// NaN and infinity fail isfinite(), negative numbers fail the comparison. Zero passes, and has to:
// it is the default of the uv expansion.
bool validFloat(float value) { return std::isfinite(value) && value >= 0.0f; }

void checkSize(const SkinloomImpl::TextureSize& size) {
  if (!validSide(size.first) || !validSide(size.second))
    throw InvalidArgumentException("output texture size " + std::to_string(size.first) + " x " +
                                   std::to_string(size.second) + " is outside 1 .. " +
                                   std::to_string(Skinloom::kMaxTextureSide) + " per side");
}

void checkFloat(const char* name, float value) {
  if (!validFloat(value)) {
    std::ostringstream text;
    // The classic locale keeps the decimal point a dot, so the message reads the same whatever
    // global locale the host program has set.
    text.imbue(std::locale::classic());
    text << name << " " << value << " is not a finite value >= 0";
    throw InvalidArgumentException(text.str());
  }
}

// Accepts exactly the integers serialize() writes for a flag. For a 2 or a missing field it
// answers false and leaves out as it was.
bool readFlag(std::istream& in, bool& out) {
  int value = 0;
  if (!(in >> value) || (value != 0 && value != 1)) return false;
  out = value == 1;
  return true;
}

}  // namespace

SkinloomImpl::SkinloomImpl()
    : outputTextureSize_(defaultOutputTextureSize()),
      faceAnglesAffection_(defaultFaceAnglesAffection()),
      uvExpandPercents_(defaultUvExpandPercents()),
      backFaceCulling_(defaultBackFaceCulling()),
      equalizeBrightness_(defaultEqualizeBrightness()),
      equalizeColour_(defaultEqualizeColour()) {}

void SkinloomImpl::setOutputTextureSize(const TextureSize& size) {
  // Checked ahead of the assignment, so a size that throws leaves the earlier one in place.
  checkSize(size);
  outputTextureSize_ = size;
}

void SkinloomImpl::setFaceAnglesAffection(float value) {
  checkFloat("face angles affection", value);
  faceAnglesAffection_ = value;
}

void SkinloomImpl::setUvExpandPercents(float value) {
  checkFloat("uv expand percents", value);
  uvExpandPercents_ = value;
}

// Writes the version 0, width, height, the two floats and the three flags; default settings give
// "0 1920 1080 10 0 1 0 0". A field added or moved here needs the same change in deserialize().
std::string SkinloomImpl::serialize() const {
  std::ostringstream out;
  // Under a global locale with digit grouping 1920 could come out as "1,920", which the digit
  // check in deserialize() refuses.
  out.imbue(std::locale::classic());
  out << 0 << ' ' << outputTextureSize_.first << ' ' << outputTextureSize_.second << ' '
      << static_cast<double>(faceAnglesAffection_) << ' '
      << static_cast<double>(uvExpandPercents_) << ' ' << (backFaceCulling_ ? 1 : 0) << ' '
      << (equalizeBrightness_ ? 1 : 0) << ' ' << (equalizeColour_ ? 1 : 0);
  return out.str();
}

// Answers false for bad text, where the setters throw. The fields are read strictly in the order
// serialize() writes them, and the first one that fails ends the reading.
bool SkinloomImpl::deserialize(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  int version = -1;
  if (!(in >> version) || version != 0) return false;
  // Read into a copy: the settings change only when the whole line reads
  // and every value is valid.
  SkinloomImpl read(*this);
  // Taken as words first, so that their characters can be checked before they are converted.
  std::string width, height;
  if (!(in >> width >> height)) return false;
  // Sizes are unsigned decimal numbers; a sign would wrap around when read.
  for (const std::string* word : {&width, &height})
    if (word->find_first_not_of("0123456789") != std::string::npos) return false;
  // Digits alone can still spell a number too large for 64 bits; the extraction then fails and the
  // text is refused.
  if (!(std::istringstream(width) >> read.outputTextureSize_.first) ||
      !(std::istringstream(height) >> read.outputTextureSize_.second))
    return false;
  if (!(in >> read.faceAnglesAffection_ >> read.uvExpandPercents_)) return false;
  if (!readFlag(in, read.backFaceCulling_) || !readFlag(in, read.equalizeBrightness_) ||
      !readFlag(in, read.equalizeColour_))
    return false;
  // Extraction only proves that the fields are numbers. A width of 0 or a uv expansion of -1 gets
  // this far and is turned away here.
  if (!validSide(read.outputTextureSize_.first) || !validSide(read.outputTextureSize_.second) ||
      !validFloat(read.faceAnglesAffection_) || !validFloat(read.uvExpandPercents_))
    return false;
  *this = read;
  return true;
}

cv::Mat_<cv::Vec4f> SkinloomImpl::buildTexture(const std::vector<Geo>& geos,
                                               const std::vector<cv::Mat_<cv::Vec4f>>& images,
                                               const std::vector<glm::mat4>& views,
                                               const std::vector<glm::mat4>& projections) const {
  // The loader indexes the three lists without a check of its own, so they must reach at least as
  // far as the geometries. Longer lists are accepted: with 3 geometries and 5 images, only frames
  // 0 to 2 are offered to the bake.
  if (images.size() < geos.size() || views.size() < geos.size() ||
      projections.size() < geos.size())
    throw InvalidArgumentException(
        "buildTexture needs an image, a view and a projection for each of the " +
        std::to_string(geos.size()) + " geometries; got " + std::to_string(images.size()) +
        " images, " + std::to_string(views.size()) + " views and " +
        std::to_string(projections.size()) + " projections");
  // SkinloomImplInputsLoader: frame i as the caller handed it over, the
  // geometry already in world space.
  const texture_reproject::FrameLoader loader =
      [&](std::uint64_t i, cv::Mat_<cv::Vec4f>& image, cn::scene::Mvp& mvp, rg::Geo& geo) {
        // Assigning a cv::Mat shares the pixel buffer instead of copying it, so this costs little
        // even for a large image.
        image = images[i];
        mvp.model = glm::mat4(1.0f);
        mvp.view = views[i];
        mvp.inverseView = glm::inverse(views[i]);
        mvp.projection = projections[i];
        geo = convert(geos[i]);
        return true;
      };
  cv::Mat_<cv::Vec4f> result;
  NoProgressCallback progress;
  // The size pair holds the width first while the bake takes the height first, hence the swapped
  // order: 1920 x 1080 is passed as 1080, 1920.
  texture_reproject::buildTexture(geos.size(), static_cast<int>(outputTextureSize_.second),
                                  static_cast<int>(outputTextureSize_.first),
                                  faceAnglesAffection_, uvExpandPercents_, backFaceCulling_,
                                  equalizeBrightness_, equalizeColour_, loader, result, progress);
  return result;
}

}  // namespace hx::detail
