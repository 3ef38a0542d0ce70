/*
 * Backs a per-node value store with a lookup that creates a missing value on first use.
 */
#include "host/framework/key_value_storage_knob.h"

namespace cn {

KeyValueStorageKnob::KeyValueStorageKnob(DD::Image::Knob_Closure* f, const char* name) : Knob(f, name) {}

KeyValueStorageKnob::~KeyValueStorageKnob() = default;

boost::any& getStored(KeyValueStorageKnob& store, const std::string& key,
                      const boost::function<boost::any()>& factory) {
  // The factory runs before anything is stored, so if it throws the key stays absent.
  if (!store.contains(key)) store.set(key, factory());
  return store.get(key);
}

}  // namespace cn
