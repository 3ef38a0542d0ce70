#pragma once

#include <memory>
#include <utility>

namespace hx::detail {

// Owner of a facade's implementation object with value semantics: a copy
// copy-constructs a new T from the source's object (a deep copy; an empty
// source gives an empty copy), a move takes the object over and leaves the
// source empty, and move assignment exchanges the two objects. T may be
// incomplete where an ImplPtr is declared, destroyed or moved; copying needs
// it complete.
template <class T>
class ImplPtr {
 public:
  // Takes ownership of a newly allocated object (may be null: empty).
  explicit ImplPtr(T* object) : object_(object) {}

  ImplPtr(const ImplPtr& other)
      : object_(other.object_ ? std::make_shared<T>(*other.object_) : nullptr) {}
  ImplPtr(ImplPtr&& other) noexcept : object_(std::move(other.object_)) {}
  // The copy is made first; the former object is released only after it
  // succeeded.
  ImplPtr& operator=(const ImplPtr& other) {
    ImplPtr copy(other);
    object_.swap(copy.object_);
    return *this;
  }
  ImplPtr& operator=(ImplPtr&& other) noexcept {
    object_.swap(other.object_);
    return *this;
  }
  ~ImplPtr() = default;

  T* get() const { return object_.get(); }
  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }
  explicit operator bool() const { return static_cast<bool>(object_); }

 private:
  std::shared_ptr<T> object_;
};

// Owner of the implementation object of a facade that is never copied:
// movable (the source is left empty), not copyable.
template <class T>
class UniqueImplPtr {
 public:
  explicit UniqueImplPtr(T* object) : object_(object) {}

  UniqueImplPtr(const UniqueImplPtr&) = delete;
  UniqueImplPtr& operator=(const UniqueImplPtr&) = delete;
  UniqueImplPtr(UniqueImplPtr&& other) noexcept : object_(std::move(other.object_)) {}
  UniqueImplPtr& operator=(UniqueImplPtr&& other) noexcept {
    object_.swap(other.object_);
    return *this;
  }
  ~UniqueImplPtr() = default;

  T* get() const { return object_.get(); }
  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }
  explicit operator bool() const { return static_cast<bool>(object_); }

 private:
  std::shared_ptr<T> object_;
};

}  // namespace hx::detail
