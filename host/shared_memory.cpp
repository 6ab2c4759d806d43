#include "host/shared_memory.h"

#include <utility>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace host {

std::optional<SharedMemorySegment> SharedMemorySegment::create(size_t size) {
  if (size == 0) return std::nullopt;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::nullopt;
  void* address = shmat(id, nullptr, 0);
  // Removal must follow the attach: a segment marked while nobody has it
  // attached is destroyed at once.
  const bool attached = address != reinterpret_cast<void*>(-1);
  const bool marked = shmctl(id, IPC_RMID, nullptr) == 0;
  if (!attached) return std::nullopt;
  if (!marked) {
    shmdt(address);
    shmctl(id, IPC_RMID, nullptr);  // one more try, now that nobody has it attached
    return std::nullopt;
  }
  return SharedMemorySegment(id, static_cast<uint8_t*>(address), size);
}

SharedMemorySegment::SharedMemorySegment(SharedMemorySegment&& o) noexcept
    : id_(std::exchange(o.id_, -1)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

SharedMemorySegment& SharedMemorySegment::operator=(SharedMemorySegment&& o) noexcept {
  if (this != &o) {
    release();
    id_ = std::exchange(o.id_, -1);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

SharedMemorySegment::~SharedMemorySegment() { release(); }

void SharedMemorySegment::release() {
  if (!data_) return;
  // Marked at creation already; marking again while still attached is
  // harmless and cannot hit another segment that reused the id.
  shmctl(id_, IPC_RMID, nullptr);
  shmdt(data_);
  id_ = -1;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace host
