#include "core/rigged/geo_node.h"

#include <utility>

#include <boost/make_shared.hpp>

namespace rg {

GeoNode::GeoNode(const std::string& name, const glm::mat4& transform)
    : name_(name), transform_(transform) {}

GeoNode::GeoNode(const GeoNode& other) : name_(other.name_), transform_(other.transform_) {
  copyChildren(other);
}

GeoNode::~GeoNode() = default;

GeoNode& GeoNode::operator=(const GeoNode& other) {
  GeoNode copy(other);
  swap(copy);
  return *this;  // the old content is released with `copy`
}

GeoNode& GeoNode::operator=(GeoNode&& other) noexcept {
  // Keep the old content alive until the exchange is done: `other` may be
  // one of our own descendants.
  GeoNode taken(std::move(other));
  swap(taken);
  return *this;
}

void GeoNode::swap(GeoNode& other) noexcept {
  using std::swap;
  swap(name_, other.name_);
  swap(transform_, other.transform_);
  swap(children_, other.children_);
}

void GeoNode::addChild(const GeoNode& node) {
  children_.push_back(boost::make_shared<GeoNode>(node));
}

void GeoNode::copyChildren(const GeoNode& other) {
  // Copy first: `other` may be this node, whose list would grow under us.
  std::vector<boost::shared_ptr<GeoNode>> copies;
  copies.reserve(other.children_.size());
  for (const auto& c : other.children_) copies.push_back(boost::make_shared<GeoNode>(*c));
  children_.insert(children_.end(), copies.begin(), copies.end());
}

}  // namespace rg
