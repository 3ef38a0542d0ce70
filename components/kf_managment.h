#pragma once

#include <set>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ndk/KnobInterfaces.h"

namespace DD::Image {
class Knob;
class Knob_Closure;
class OutputContext;
class ViewerContext;
}  // namespace DD::Image

namespace cn {

class KfStorageKnob;
class Undo;

// What the keyframe component needs of its node.
class KFManagmentI {
 public:
  virtual ~KFManagmentI() = default;
  virtual const DD::Image::OutputContext& uiContext() const = 0;
  // Asked for "keyframes" only, read as a cn::KfStorageKnob.
  virtual DD::Image::Knob* knob(const char* name) const = 0;
  virtual bool isNodeActive() const = 0;
  virtual void setCameraFocalLengthKeyAt(double frame) = 0;
  virtual void removeCameraFocalLengthKeyAt(double frame) = 0;
  virtual int cameraFocalLengthMode() const = 0;
  // The node's own keys at a new or removed keyframe; knobs it writes join
  // `undo`.
  virtual void setKeysAt(double frame, Undo& undo) = 0;
  virtual void removeKeysAt(double frame, Undo& undo) = 0;
};

// A node's user keyframes: the "keyframes" storage knob (saved in the
// script, shown on the timeline while the node is active) and the host's
// keyframe toolbar ("meta_keyframes"), whose add and delete buttons make
// one undo step each. Host UI thread only.
class KFManagment {
 public:
  explicit KFManagment(const boost::shared_ptr<KFManagmentI>& adapter);
  KFManagment(const KFManagment&) = delete;
  KFManagment& operator=(const KFManagment&) = delete;

  void processKeyFrameKnobs(DD::Image::Knob_Closure& f);
  void processMetaKeyFrameKnobs(DD::Image::Knob_Closure& f);

  KfStorageKnob* getKfStorageKnob() const;
  std::vector<double> allKeyFrames() const;
  bool isKeyAt(double frame) const;
  // Adds (removes) the keyframe, then always asks the node for its keys.
  void setKeyAt(double frame, Undo& undo);
  void removeKeyAt(double frame, Undo& undo);
  // Timeline marks follow the node's activity, checked on each pass.
  void build_handles(DD::Image::ViewerContext* ctx);
  // In varying focal-length mode: focal keys exactly at the keyframes.
  void onCameraFocalLengthModeChangedCallback();

  // The keyframe the toolbar means by `frame`: the toolbar speaks floats,
  // so a keyframe matches when it lies within half a float ulp of it.
  // Returns false when none does.
  bool keyFrameForToolbar(float frame, double& keyframe) const;

 private:
  class KeyFrameDelegate : public DD::Image::MetaKeyFrameDelegate {
   public:
    explicit KeyFrameDelegate(KFManagment& owner) : owner_(owner) {}
    void getKeyFrames(const DD::Image::MetaKeyFrame_KnobI*, std::set<float>& keys) override;
    void metaKeyFrameKeyPressed(const DD::Image::MetaKeyFrame_KnobI*, KeyPressed pressed,
                                float frame) override;

   private:
    KFManagment& owner_;
  };

  boost::shared_ptr<KFManagmentI> adapter_;
  KeyFrameDelegate delegate_;
  bool lastActive_ = false;
};

}  // namespace cn
