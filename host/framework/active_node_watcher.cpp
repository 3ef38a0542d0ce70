/*
 * Enters each watcher in one shared registry for its whole lifetime and asks that registry which
 * node is active.
 */
#include "host/framework/active_node_watcher.h"

#include "ndk/Op.h"

namespace cn {

utils::ActiveWatcher<DD::Image::Node*> ActiveNodeWatcher::ACTIVE_NODES_WATCHER;

DD::Image::Node* ActiveNodeWatcher::ActiveCallbacks::activeIdentifier() const { return op_.node(); }

bool ActiveNodeWatcher::ActiveCallbacks::mayBeActiveNow() const {
  return op_.panel_visible() && op_.node_selected();
}

ActiveNodeWatcher::ActiveNodeWatcher(DD::Image::Op& op) : callbacks_(op) {
  ACTIVE_NODES_WATCHER.addObject(&callbacks_);
}

ActiveNodeWatcher::~ActiveNodeWatcher() { ACTIVE_NODES_WATCHER.onObjectDeleted(&callbacks_); }

// Not a pure read: each query rescans the registry and may move the active index all watchers
// share.
bool ActiveNodeWatcher::isActive() const { return ACTIVE_NODES_WATCHER.isObjActive(&callbacks_); }

}  // namespace cn
