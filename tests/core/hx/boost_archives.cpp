/*
 * Writes the pin storages with the installed Boost.Serialization, which gives the reader under
 * test texts that its own writer did not produce. A storage is copied through its public accessors
 * into plain mirror structs, and write() passes these to a Boost text archive. The order of
 * members in the serialize functions and the class versions fix the layout, so both must stay in
 * step with the storages' own archive code.
 */
#include "tests/core/hx/boost_archives.h"

#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

namespace test {
namespace {

// Mirrors of the archived classes; Boost identifies classes by type, so
// each archived class has its own mirror type.
struct Vec2 {
  // The order in serialize() is the order of the numbers in the text, here and in the structs
  // below.
  float x = 0, y = 0;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & x & y;
  }
};
struct Vec3 {
  float x = 0, y = 0, z = 0;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & x & y & z;
  }
};
struct UVec3 {
  unsigned x = 0, y = 0, z = 0;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & x & y & z;
  }
};
struct SurfacePoint {
  Vec3 barycentric;
  UVec3 pointIdxs;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & barycentric & pointIdxs;
  }
};
struct Pin {
  Vec2 imgPos;
  SurfacePoint surfacePoint;
  bool enabled = true;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & imgPos & surfacePoint & enabled;
  }
};
struct PinsStorage {
  std::map<int, std::vector<Pin>> pins;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & pins;
  }
};
struct OptionalVec2 {
  bool present = false;
  Vec2 value;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & present;
    // An absent position is written as its flag alone, so a reader must look at the flag before it
    // expects two more numbers.
    if (present) ar & value;
  }
};
struct FrameData {
  OptionalVec2 imgPos;
  bool enabled = true;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & imgPos & enabled;
  }
};
struct AnimatedPin {
  SurfacePoint surfacePoint;
  std::map<int, FrameData> frames;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & surfacePoint & frames;
  }
};
struct AnimatedPinsStorage {
  std::vector<AnimatedPin> pins;
  std::map<int, std::set<std::size_t>> keyframes;
  template <class Ar>
  void serialize(Ar& ar, unsigned) {
    ar & pins & keyframes;
  }
};

Vec2 mirror(const glm::vec2& v) { return {v.x, v.y}; }

SurfacePoint mirror(const hx::SurfacePoint& p) {
  return {{p.barycentric.x, p.barycentric.y, p.barycentric.z},
          {p.pointIdxs.x, p.pointIdxs.y, p.pointIdxs.z}};
}

template <class T>
std::string write(const T& object) {
  std::ostringstream os;
  {
    // The inner scope destroys the archive before the text is taken, because Boost writes the
    // closing newline in the archive's destructor. Flags of 0 keep the header in the text.
    boost::archive::text_oarchive ar(os, 0);
    ar << object;
  }
  return os.str();
}

}  // namespace
}  // namespace test

// Boost needs these specialisations before the archive code for the types is instantiated, so they
// stand between the mirrors and the functions that write them. Classes not listed have version 0.
// Making the set object_serializable leaves out its class record, so a set appears as its count,
// item version and items alone.
BOOST_CLASS_VERSION(test::PinsStorage, 1)
BOOST_CLASS_VERSION(test::AnimatedPin, 1)
BOOST_CLASS_VERSION(test::AnimatedPinsStorage, 1)
BOOST_CLASS_IMPLEMENTATION(std::set<std::size_t>, boost::serialization::object_serializable)

namespace test {

std::string boostPinsStorageArchive(const hx::detail::PinsStorage& storage) {
  PinsStorage out;
  for (const int keyframe : storage.keyframes()) {
    // operator[] creates the entry even when the keyframe has no pins, so an emptied keyframe is
    // still written, with a count of 0.
    std::vector<Pin>& list = out.pins[keyframe];
    for (std::size_t i = 0; i < storage.pinsCount(keyframe); ++i) {
      const hx::Pin pin = storage.pin(keyframe, i);
      list.push_back({mirror(pin.imgPos()), mirror(pin.surfacePoint()), pin.enabled()});
    }
  }
  return write(out);
}

std::string boostAnimatedPinsStorageArchive(const hx::detail::AnimatedPinsStorage& storage) {
  AnimatedPinsStorage out;
  for (const auto& pin : storage.pins()) {
    // The reference stays valid only until the next emplace_back, so it must not be kept beyond
    // this iteration.
    AnimatedPin& mirrored = out.pins.emplace_back();
    mirrored.surfacePoint = mirror(pin.surfacePoint());
    for (const auto& [frame, data] : pin.frames()) {
      FrameData& d = mirrored.frames[frame];
      d.imgPos.present = data.imgPos().has_value();
      if (data.imgPos()) d.imgPos.value = mirror(*data.imgPos());
      d.enabled = data.enabled();
    }
  }
  // The index is taken from the storage and not rebuilt from the frames, so the text shows what
  // the storage really holds.
  out.keyframes = storage.keyframePins();
  return write(out);
}

}  // namespace test
