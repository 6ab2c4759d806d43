// The buffer a picture's or a drawable's pixels live in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace host {

// An allocator whose vectors grow without writing zeros into the new
// elements: a resize leaves them as they come, so the pages of a large
// buffer are taken only once a decoder or a copy writes them. resize(n, 0)
// and assign(n, 0) still fill.
template <class T>
struct LeftUnfilled : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeftUnfilled<U>;
  };
  LeftUnfilled() = default;
  template <class U>
  LeftUnfilled(const LeftUnfilled<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Pixels as bytes. Every byte must be written before it is read: a resize
// does not set them. Plain byte vectors convert to and from it by copying.
class PixelBytes : public std::vector<uint8_t, LeftUnfilled<uint8_t>> {
 public:
  using Base = std::vector<uint8_t, LeftUnfilled<uint8_t>>;
  using Base::Base;
  PixelBytes() = default;
  PixelBytes(const std::vector<uint8_t>& bytes) : Base(bytes.begin(), bytes.end()) {}
  operator std::vector<uint8_t>() const { return std::vector<uint8_t>(begin(), end()); }
};

inline bool operator==(const PixelBytes& a, const PixelBytes& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
inline bool operator==(const PixelBytes& a, const std::vector<uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
inline bool operator==(const std::vector<uint8_t>& a, const PixelBytes& b) { return b == a; }
inline bool operator!=(const PixelBytes& a, const PixelBytes& b) { return !(a == b); }
inline bool operator!=(const PixelBytes& a, const std::vector<uint8_t>& b) { return !(a == b); }
inline bool operator!=(const std::vector<uint8_t>& a, const PixelBytes& b) { return !(b == a); }

}  // namespace host
