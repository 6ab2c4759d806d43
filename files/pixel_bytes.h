// The buffer a picture's or a drawable's pixels live in.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace host {

// Buffers of a picture's size are mapped on their own, at a huge page's
// boundary, and asked to be backed by huge pages: a layer is walked by the
// decoder, the tile server, the merge and the encoder, and in 4 KiB pages
// each walk of fresh memory is a page fault every 4 KiB (hundreds of
// thousands for a large picture, each taking the process's memory lock).
// The huge pages are taken at once, a few at a time, timed: from the first
// few that come slowly on, and wherever the system grants none (they are
// off, or madvise is refused), the rest of the mapping is left to ordinary
// pages, taken as they are written. A huge page the kernel must first
// compact memory for, or that a virtual machine's host must back anew
// (memory the guest gave back), costs far more than the faults it saves.
namespace pixel_pages {

constexpr size_t kHugePage = size_t{2} << 20;
// Smaller buffers come from the heap, which reuses them from one picture to
// the next: it maps larger ones on their own anyway.
constexpr size_t kMappedFrom = size_t{32} << 20;
constexpr size_t kPagesTimed = 2;                // huge pages timed together
// A huge page zeroed at memory speed takes about a fifth of this.
constexpr std::chrono::microseconds kSlowHugePage{1000};

inline size_t mapped_size(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// `bytes` (at least kMappedFrom) of fresh zero pages at a huge page's
// boundary, in huge pages when `huge` and the system allows; nullptr when
// there is no memory.
inline void* map(size_t bytes, bool huge) {
  if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const size_t size = mapped_size(bytes), reach = size + kHugePage;
  void* p = mmap(nullptr, reach, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(p, aligned - start);
  if (aligned + size < start + reach) munmap(reinterpret_cast<void*>(aligned + size), start + reach - aligned - size);
  uint8_t* buffer = reinterpret_cast<uint8_t*>(aligned);
  if (!huge || madvise(buffer, size, MADV_HUGEPAGE) != 0) return buffer;  // refused: ordinary pages
  for (size_t at = 0; at < size;) {
    const size_t end = std::min(size, at + kPagesTimed * kHugePage);
    const auto start = std::chrono::steady_clock::now();
    for (; at < end; at += kHugePage) *reinterpret_cast<volatile uint8_t*>(buffer + at) = 0;  // the zero it holds
    if (std::chrono::steady_clock::now() - start > kSlowHugePage * kPagesTimed) {
      if (at < size) madvise(buffer + at, size - at, MADV_NOHUGEPAGE);
      break;
    }
  }
  return buffer;
}

inline void unmap(void* p, size_t bytes) noexcept { munmap(p, mapped_size(bytes)); }

}  // namespace pixel_pages

// An allocator whose vectors grow without writing zeros into the new
// elements: a resize leaves them as they come, so the pages of a large
// buffer are taken only once a decoder or a copy writes them. resize(n, 0)
// and assign(n, 0) still fill. Large buffers are pixel_pages'.
template <class T>
struct LeftUnfilled : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = LeftUnfilled<U>;
  };
  LeftUnfilled() = default;
  template <class U>
  LeftUnfilled(const LeftUnfilled<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) < pixel_pages::kMappedFrom) return std::allocator<T>::allocate(n);
    void* p = pixel_pages::map(n * sizeof(T), true);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < pixel_pages::kMappedFrom)
      std::allocator<T>::deallocate(p, n);
    else
      pixel_pages::unmap(p, n * sizeof(T));
  }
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
