#pragma once

#include <string>
#include <unordered_map>

#include <boost/any.hpp>
#include <boost/function.hpp>

#include "ndk/Knob.h"

namespace cn {

// A hidden per-node store of values by string key. The host keeps one knob
// object per node and hands it to every op copy that declares it, so the
// map is the state all copies of one node share. It lives in memory only:
// no script form (never saved, not undoable), no part in the op hash, and
// changing it never re-evaluates the node. Host UI thread only; no lock.
// Declare it with cn::customKnob<KeyValueStorageKnob>(f, name).
class KeyValueStorageKnob : public DD::Image::Knob {
 public:
  KeyValueStorageKnob(DD::Image::Knob_Closure* f, const char* name);
  ~KeyValueStorageKnob() override;
  const char* Class() const override { return "KeyValueStorageKnob"; }

  bool contains(const std::string& key) const { return values_.count(key) != 0; }
  // The value under `key`; an empty value is stored there first when the
  // key is absent (the const overload too).
  boost::any& get(const std::string& key) { return values_[key]; }
  boost::any& get(const std::string& key) const { return values_[key]; }
  // Stores a copy of `value`, replacing what was there.
  void set(const std::string& key, const boost::any& value) { values_[key] = value; }

 private:
  mutable std::unordered_map<std::string, boost::any> values_;
};

// The adapters' pattern: when `key` is absent, stores factory()'s result
// under it; returns the stored value. An empty factory throws
// boost::bad_function_call.
boost::any& getStored(KeyValueStorageKnob& store, const std::string& key,
                      const boost::function<boost::any()>& factory);

}  // namespace cn
