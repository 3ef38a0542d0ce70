#pragma once

#include "host/framework/active_watcher.h"

namespace DD::Image {
class Node;
class Op;
}  // namespace DD::Image

namespace cn {

// Answers for one op copy whether its node is the active one, the only
// node that draws in the viewer and shows its keys on the timeline: among
// the nodes whose panel is open and that are selected, the one registered
// last. Every op copy registers (all copies of a node share its Node*).
// A member of the node; registered by address, so never copied or moved.
// Host UI thread only.
class ActiveNodeWatcher {
 public:
  class ActiveCallbacks : public utils::Active<DD::Image::Node*> {
   public:
    explicit ActiveCallbacks(DD::Image::Op& op) : op_(op) {}
    DD::Image::Node* activeIdentifier() const override;
    bool mayBeActiveNow() const override;

   private:
    DD::Image::Op& op_;
  };

  explicit ActiveNodeWatcher(DD::Image::Op& op);
  ~ActiveNodeWatcher();
  ActiveNodeWatcher(const ActiveNodeWatcher&) = delete;
  ActiveNodeWatcher& operator=(const ActiveNodeWatcher&) = delete;

  bool isActive() const;

  // The process's registry of watchers.
  static utils::ActiveWatcher<DD::Image::Node*> ACTIVE_NODES_WATCHER;

 private:
  ActiveCallbacks callbacks_;
};

}  // namespace cn
