// Work buffers that give their memory back to the system as soon as they
// are freed. Freed heap memory stays with the thread's heap, and several
// threads each keeping the megabytes one of them needed for a while add up
// beside a large picture. Beside a small one they cost more than they give:
// each unmapping stops every core the process runs on, so a small picture's
// buffers are the heap's (`own` false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

#include <sys/mman.h>

namespace cli {

// An allocator that maps pages of their own for each allocation and unmaps
// them when it is freed, or with `own` false takes them from the heap. The
// allocator moves with the buffer. Elements are not zeroed by a resize, so
// pages are taken only as they are written.
template <class T>
struct OwnPages {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  bool own = true;
  OwnPages() = default;
  explicit OwnPages(bool own_pages) noexcept : own(own_pages) {}
  template <class U>
  OwnPages(const OwnPages<U>& other) noexcept : own(other.own) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = own ? mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : std::malloc(n * sizeof(T));
    if (p == MAP_FAILED || p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (own)
      munmap(p, n * sizeof(T));
    else
      std::free(p);
  }

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class V>
  void construct(U* p, V&& value) {
    ::new (static_cast<void*>(p)) U(static_cast<V&&>(value));
  }
};

template <class T, class U>
bool operator==(const OwnPages<T>& a, const OwnPages<U>& b) {
  return a.own == b.own;
}
template <class T, class U>
bool operator!=(const OwnPages<T>& a, const OwnPages<U>& b) {
  return !(a == b);
}

using PageBytes = std::vector<uint8_t, OwnPages<uint8_t>>;

// For zlib's zalloc and zfree: each block in pages of its own, its length
// kept before it.
inline void* own_pages_alloc(void*, unsigned items, unsigned size) {
  constexpr size_t kHead = 64;  // keeps the block aligned as malloc's are
  const size_t bytes = size_t{items} * size + kHead;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  *static_cast<size_t*>(p) = bytes;
  return static_cast<uint8_t*>(p) + kHead;
}

inline void own_pages_free(void*, void* block) {
  if (!block) return;
  uint8_t* p = static_cast<uint8_t*>(block) - 64;
  munmap(p, *reinterpret_cast<size_t*>(p));
}

}  // namespace cli
