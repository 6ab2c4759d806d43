// The System V shared-memory segment a run passes tile pixels through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace host {

// A private segment (mode 0600) that this process creates and keeps attached.
// It is marked for removal as soon as it exists: Linux still lets the plug-in
// attach it by id, and the kernel destroys it when the last process that has
// it attached detaches or dies, so no way the host or the plug-in ends can
// leave it behind.
class SharedMemorySegment {
 public:
  // Nullopt when the system refuses one (no System V IPC, limits reached, a
  // segment that cannot be marked for removal).
  static std::optional<SharedMemorySegment> create(size_t size);

  SharedMemorySegment(SharedMemorySegment&& o) noexcept;
  SharedMemorySegment& operator=(SharedMemorySegment&& o) noexcept;
  SharedMemorySegment(const SharedMemorySegment&) = delete;
  SharedMemorySegment& operator=(const SharedMemorySegment&) = delete;
  ~SharedMemorySegment();

  int id() const { return id_; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  SharedMemorySegment(int id, uint8_t* data, size_t size) : id_(id), data_(data), size_(size) {}
  void release();

  int id_ = -1;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace host
