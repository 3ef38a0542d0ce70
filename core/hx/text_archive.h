#pragma once

// The text archives in which the pin storages and the core API's objects keep
// their state (in the host script, between braces, and in the API's state
// strings). The format is that of Boost.Serialization's text archives as
// written by archive library version 10, and scripts saved by earlier
// releases hold such texts, so every byte matters:
//
//   22 serialization::archive 10 <object>\n
//
// - tokens are separated by single blanks; the archive ends with one '\n';
// - the header is the signature as a string (length, blank, characters) and
//   the archive library version;
// - before the first object of each class comes its class record, the
//   tracking flag (always 0: nothing is saved through a pointer) and the
//   class version; later objects of that class have none;
// - collections (vector, map, set) are an element count, an item version
//   (the element type's class version) and the elements; a map element is a
//   pair object (key, then value); an optional is a presence flag (bool)
//   and, when present, the value;
// - bools are 0 or 1, integers decimal, floats with 8 significant digits and
//   doubles with 17 (the shortest general notation, as printf's %.8g and
//   %.17g give it), strings as length, blank, characters.
//
// Numbers are written and read without the streams' locales, so a host that
// installs a comma-decimal global locale reads and writes the same text.
//
// Readers accept archive library versions up to kNewestLibraryVersion, which
// covers texts written by the Boost releases of the build machines (they
// differ from ours only in the header's version and in writing floats in
// scientific notation, which we read as well).
//
// A class takes part by providing
//   void archiveSave(TextOArchive&, unsigned version) const;   // members, or
//   void archiveLoad(TextIArchive&, unsigned version);
// or the free functions archiveSave(TextOArchive&, const T&, unsigned) and
// archiveLoad(TextIArchive&, T&, unsigned) in its own namespace, and, when
// its class version isn't 0, a specialisation of ClassVersion.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glm/fwd.hpp>

#include "core/utils/base_exception.h"

namespace hx::detail {

// Thrown by a class's archive function that refuses the class version it
// finds in an archive. A plain class on purpose: deserialize() turns it into
// a false result and nothing else is meant to catch it.
class SerializationException {
 public:
  SerializationException(int version, const std::string& message);

  int version() const { return version_; }
  std::string errorMessage() const { return errorMessage_; }

 private:
  int version_;
  std::string errorMessage_;
};

// Refuses a storage class version this build cannot read: 0 is an early form
// that no release can read, and one above `ours` is a later one.
inline void checkStorageVersion(unsigned version, unsigned ours) {
  if (version == 0 || version > ours)
    throw SerializationException(static_cast<int>(version), "unsupported version");
}

// Text that is not an archive of ours: a wrong signature, an archive library
// version newer than we read, a malformed or missing token, a value out of
// range, or a stream that fails. The message says which token and why.
class ArchiveException : public utils::BaseException {
 public:
  explicit ArchiveException(const std::string& message);
  ~ArchiveException() override;
};

// The signature and the archive library version that we write.
inline constexpr const char* kArchiveSignature = "serialization::archive";
inline constexpr unsigned kLibraryVersion = 10;
// The newest archive library version that we read.
inline constexpr unsigned kNewestLibraryVersion = 19;

// The class version recorded for T. 0 unless specialised.
template <class T>
struct ClassVersion : std::integral_constant<unsigned, 0> {};

// Whether objects of T carry a class record. The sets of pin indices of the
// animated pin storage are archived without one.
template <class T>
struct HasClassRecord : std::true_type {};
template <>
struct HasClassRecord<std::set<std::size_t>> : std::false_type {};

class TextOArchive;
class TextIArchive;

// Formats of the standard containers, optional and glm vectors.
template <class T, class A>
void archiveSave(TextOArchive& ar, const std::vector<T, A>& v, unsigned version);
template <class T, class A>
void archiveLoad(TextIArchive& ar, std::vector<T, A>& v, unsigned version);
template <class K, class V, class C, class A>
void archiveSave(TextOArchive& ar, const std::map<K, V, C, A>& m, unsigned version);
template <class K, class V, class C, class A>
void archiveLoad(TextIArchive& ar, std::map<K, V, C, A>& m, unsigned version);
template <class K, class C, class A>
void archiveSave(TextOArchive& ar, const std::set<K, C, A>& s, unsigned version);
template <class K, class C, class A>
void archiveLoad(TextIArchive& ar, std::set<K, C, A>& s, unsigned version);
template <class T>
void archiveSave(TextOArchive& ar, const std::optional<T>& o, unsigned version);
template <class T>
void archiveLoad(TextIArchive& ar, std::optional<T>& o, unsigned version);
template <glm::length_t L, class T, glm::qualifier Q>
void archiveSave(TextOArchive& ar, const glm::vec<L, T, Q>& v, unsigned version);
template <glm::length_t L, class T, glm::qualifier Q>
void archiveLoad(TextIArchive& ar, glm::vec<L, T, Q>& v, unsigned version);

namespace archive_detail {

template <class T, class = void>
struct HasMemberSave : std::false_type {};
template <class T>
struct HasMemberSave<T, std::void_t<decltype(std::declval<const T&>().archiveSave(
                            std::declval<TextOArchive&>(), 0u))>> : std::true_type {};

template <class T, class = void>
struct HasMemberLoad : std::false_type {};
template <class T>
struct HasMemberLoad<T, std::void_t<decltype(std::declval<T&>().archiveLoad(
                            std::declval<TextIArchive&>(), 0u))>> : std::true_type {};

}  // namespace archive_detail

// Writes one archive to a stream: the header on construction, then objects
// with operator<< (or &), then close() for the final newline. Nothing is
// written before the header or after the newline. Throws ArchiveException
// when the stream fails.
class TextOArchive {
 public:
  static constexpr bool is_saving = true;
  static constexpr bool is_loading = false;

  explicit TextOArchive(std::ostream& os);
  TextOArchive(const TextOArchive&) = delete;
  TextOArchive& operator=(const TextOArchive&) = delete;

  template <class T>
  TextOArchive& operator<<(const T& value) {
    save(value);
    return *this;
  }
  template <class T>
  TextOArchive& operator&(const T& value) {
    return *this << value;
  }

  // Writes the final newline and flushes. Call once, after the last object.
  void close();

  // Writes T's class record when this is the first object of T in the
  // archive and returns the class version to save with. For formats that
  // save an object of a class other than the C++ type at hand (a map's
  // pairs).
  template <class T>
  unsigned beginObject() {
    constexpr unsigned version = ClassVersion<T>::value;
    if constexpr (HasClassRecord<T>::value) {
      if (recorded_.insert(std::type_index(typeid(T))).second) {
        saveUnsigned(0);  // tracking flag
        saveUnsigned(version);
      }
    }
    return version;
  }

  // A collection's element count and item version.
  void saveCollectionHeader(std::size_t count, unsigned itemVersion);

  void saveBool(bool value);
  void saveSigned(long long value);
  void saveUnsigned(unsigned long long value);
  void saveFloat(float value);
  void saveDouble(double value);
  void saveString(const std::string& value);

 private:
  template <class T>
  void save(const T& value);
  void token(const char* text, std::size_t size);
  void checkStream();

  std::ostream& os_;
  bool firstToken_ = true;
  std::unordered_set<std::type_index> recorded_;
};

// Reads one archive from a stream: the header on construction, then objects
// with operator>> (or &). Reads as much of the stream as the objects need and
// leaves the rest. Every failure throws ArchiveException; a class's own
// refusal of its version throws SerializationException. Objects are loaded
// in place: after a failure they hold what had been read.
class TextIArchive {
 public:
  static constexpr bool is_saving = false;
  static constexpr bool is_loading = true;

  explicit TextIArchive(std::istream& is);
  TextIArchive(const TextIArchive&) = delete;
  TextIArchive& operator=(const TextIArchive&) = delete;

  template <class T>
  TextIArchive& operator>>(T& value) {
    load(value);
    return *this;
  }
  template <class T>
  TextIArchive& operator&(T& value) {
    return *this >> value;
  }

  // The archive library version in the header.
  unsigned libraryVersion() const { return libraryVersion_; }

  // Reads T's class record when this is the first object of T in the
  // archive and returns the class version that the archive gives for T.
  template <class T>
  unsigned beginObject() {
    if constexpr (!HasClassRecord<T>::value) {
      return ClassVersion<T>::value;
    } else {
      const std::type_index key(typeid(T));
      const auto found = versions_.find(key);
      if (found != versions_.end()) return found->second;
      const unsigned version = readClassRecord(typeid(T).name());
      versions_.emplace(key, version);
      return version;
    }
  }

  // A collection's element count (its item version is read and dropped).
  std::size_t loadCollectionHeader();

  bool readBool();
  long long readSigned();
  unsigned long long readUnsigned();
  float readFloat();
  double readDouble();
  std::string readString();

 private:
  template <class T>
  void load(T& value);
  template <class T>
  T readIntegral();
  unsigned readClassRecord(const char* className);
  std::string scanNumber(bool floating, const char* what);
  [[noreturn]] void fail(const std::string& what) const;

  std::streambuf* buf_;
  unsigned libraryVersion_ = 0;
  std::size_t tokens_ = 0;
  std::unordered_map<std::type_index, unsigned> versions_;
};

template <class T>
void TextOArchive::save(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    saveBool(value);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      saveSigned(value);
    else
      saveUnsigned(value);
  } else if constexpr (std::is_enum_v<T>) {
    saveSigned(static_cast<long long>(value));
  } else if constexpr (std::is_same_v<T, float>) {
    saveFloat(value);
  } else if constexpr (std::is_same_v<T, double>) {
    saveDouble(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    saveString(value);
  } else {
    static_assert(std::is_class_v<T>, "no archive format for this type");
    const unsigned version = beginObject<T>();
    if constexpr (archive_detail::HasMemberSave<T>::value)
      value.archiveSave(*this, version);
    else
      archiveSave(*this, value, version);
  }
}

template <class T>
T TextIArchive::readIntegral() {
  if constexpr (std::is_signed_v<T>) {
    const long long v = readSigned();
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max()))
      fail("integer " + std::to_string(v) + " out of range");
    return static_cast<T>(v);
  } else {
    const unsigned long long v = readUnsigned();
    if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
      fail("unsigned integer " + std::to_string(v) + " out of range");
    return static_cast<T>(v);
  }
}

template <class T>
void TextIArchive::load(T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    value = readBool();
  } else if constexpr (std::is_integral_v<T>) {
    value = readIntegral<T>();
  } else if constexpr (std::is_enum_v<T>) {
    value = static_cast<T>(readIntegral<std::underlying_type_t<T>>());
  } else if constexpr (std::is_same_v<T, float>) {
    value = readFloat();
  } else if constexpr (std::is_same_v<T, double>) {
    value = readDouble();
  } else if constexpr (std::is_same_v<T, std::string>) {
    value = readString();
  } else {
    static_assert(std::is_class_v<T>, "no archive format for this type");
    const unsigned version = beginObject<T>();
    if constexpr (archive_detail::HasMemberLoad<T>::value)
      value.archiveLoad(*this, version);
    else
      archiveLoad(*this, value, version);
  }
}

template <class T, class A>
void archiveSave(TextOArchive& ar, const std::vector<T, A>& v, unsigned /*version*/) {
  ar.saveCollectionHeader(v.size(), ClassVersion<T>::value);
  for (const T& item : v) ar << item;
}

// Elements are read one by one: a corrupt count never reserves memory, and
// the text runs out long before a huge count is reached.
template <class T, class A>
void archiveLoad(TextIArchive& ar, std::vector<T, A>& v, unsigned /*version*/) {
  v.clear();
  const std::size_t count = ar.loadCollectionHeader();
  for (std::size_t i = 0; i < count; ++i) {
    T item{};
    ar >> item;
    v.push_back(std::move(item));
  }
}

template <class K, class V, class C, class A>
void archiveSave(TextOArchive& ar, const std::map<K, V, C, A>& m, unsigned /*version*/) {
  using Pair = std::pair<const K, V>;
  ar.saveCollectionHeader(m.size(), ClassVersion<Pair>::value);
  for (const Pair& item : m) {
    ar.beginObject<Pair>();
    ar << item.first << item.second;
  }
}

// A key met twice keeps its first value.
template <class K, class V, class C, class A>
void archiveLoad(TextIArchive& ar, std::map<K, V, C, A>& m, unsigned /*version*/) {
  using Pair = std::pair<const K, V>;
  m.clear();
  const std::size_t count = ar.loadCollectionHeader();
  for (std::size_t i = 0; i < count; ++i) {
    ar.beginObject<Pair>();
    K key{};
    V value{};
    ar >> key >> value;
    m.emplace(std::move(key), std::move(value));
  }
}

template <class K, class C, class A>
void archiveSave(TextOArchive& ar, const std::set<K, C, A>& s, unsigned /*version*/) {
  ar.saveCollectionHeader(s.size(), ClassVersion<K>::value);
  for (const K& item : s) ar << item;
}

template <class K, class C, class A>
void archiveLoad(TextIArchive& ar, std::set<K, C, A>& s, unsigned /*version*/) {
  s.clear();
  const std::size_t count = ar.loadCollectionHeader();
  for (std::size_t i = 0; i < count; ++i) {
    K item{};
    ar >> item;
    s.insert(std::move(item));
  }
}

template <class T>
void archiveSave(TextOArchive& ar, const std::optional<T>& o, unsigned /*version*/) {
  ar << o.has_value();
  if (o) ar << *o;
}

template <class T>
void archiveLoad(TextIArchive& ar, std::optional<T>& o, unsigned /*version*/) {
  if (!ar.readBool()) {
    o.reset();
    return;
  }
  T value{};
  ar >> value;
  o = std::move(value);
}

template <glm::length_t L, class T, glm::qualifier Q>
void archiveSave(TextOArchive& ar, const glm::vec<L, T, Q>& v, unsigned /*version*/) {
  for (glm::length_t i = 0; i < L; ++i) ar << v[i];
}

template <glm::length_t L, class T, glm::qualifier Q>
void archiveLoad(TextIArchive& ar, glm::vec<L, T, Q>& v, unsigned /*version*/) {
  for (glm::length_t i = 0; i < L; ++i) ar >> v[i];
}

// Writes the object's archive to the stream: header, the object, final
// newline. Throws ArchiveException when the stream fails; whatever the
// object's archive function throws passes through.
template <class T>
void serialize(std::ostream& os, const T& object) {
  TextOArchive ar(os);
  ar << object;
  ar.close();
}

// Loads the object in place from an archive on the stream. Returns false for
// text that is not such an archive (ArchiveException) and for a class version
// that the object refuses (SerializationException); other exceptions pass
// through. After a false result the object may hold a part of the archive:
// callers that must keep their state load into a fresh object and swap.
template <class T>
bool deserialize(std::istream& is, T& object) {
  try {
    TextIArchive ar(is);
    ar >> object;
  } catch (const ArchiveException&) {
    return false;
  } catch (const SerializationException&) {
    return false;
  }
  return true;
}

}  // namespace hx::detail
