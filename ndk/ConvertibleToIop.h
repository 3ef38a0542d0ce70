#pragma once

namespace DD::Image {

class Format;
class Iop;

// An op that the host can show as an image through a helper node of the
// named class, connected to the op's output.
class ConvertibleToIop {
 public:
  virtual ~ConvertibleToIop() = default;
  virtual const char* conversionHelperNodeClass() const = 0;
  virtual const Format* convertibleFormat() const = 0;
  virtual Iop* conversionPassThroughIop() const { return nullptr; }
};

}  // namespace DD::Image
