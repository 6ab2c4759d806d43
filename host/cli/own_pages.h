// Work buffers that give their memory back to the system as soon as they
// are freed. Freed heap memory stays with the thread's heap, and several
// threads each keeping the megabytes one of them needed for a while add up
// beside a large picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include <sys/mman.h>

namespace cli {

// An allocator that maps pages of their own for each allocation and unmaps
// them when it is freed. Elements are not zeroed by a resize, so pages are
// taken only as they are written.
template <class T>
struct OwnPages {
  using value_type = T;
  OwnPages() = default;
  template <class U>
  OwnPages(const OwnPages<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { munmap(p, n * sizeof(T)); }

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
bool operator==(const OwnPages<T>&, const OwnPages<U>&) {
  return true;
}
template <class T, class U>
bool operator!=(const OwnPages<T>&, const OwnPages<U>&) {
  return false;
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
