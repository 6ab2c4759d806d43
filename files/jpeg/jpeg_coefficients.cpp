/*
 * Stands in for two methods of a JPEG decoder's memory manager to learn where coefficient rows
 * lie, and gives the memory of finished rows back to the system. Both wrappers call the library's
 * own method first, then record what it returned. Once start_output has been called, a read that
 * starts further down the picture makes the rows above it dead, and release drops their pages. The
 * decoder's client data points to this object, so it must outlive the decoder's use of those
 * methods.
 */
#include "files/jpeg/jpeg_coefficients.h"

#include <algorithm>

#include <sys/mman.h>
#include <unistd.h>

namespace cli {

CoefficientRelease::CoefficientRelease(jpeg_decompress_struct& info)
    : page_(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE))), request_(info.mem->request_virt_barray),
      access_(info.mem->access_virt_barray) {
  info.client_data = this;
  info.mem->request_virt_barray = &CoefficientRelease::request;
  info.mem->access_virt_barray = &CoefficientRelease::access;
}

jvirt_barray_ptr CoefficientRelease::request(j_common_ptr info, int pool, boolean pre_zero, JDIMENSION blocks_per_row,
                                             JDIMENSION rows, JDIMENSION max_access) {
  CoefficientRelease& self = of(info);
  jvirt_barray_ptr id = self.request_(info, pool, pre_zero, blocks_per_row, rows, max_access);
  self.track(id, blocks_per_row, rows, max_access);
  return id;
}

JBLOCKARRAY CoefficientRelease::access(j_common_ptr info, jvirt_barray_ptr id, JDIMENSION start_row, JDIMENSION rows,
                                       boolean writable) {
  CoefficientRelease& self = of(info);
  JBLOCKARRAY got = self.access_(info, id, start_row, rows, writable);
  self.seen(id, got, start_row, rows, !writable);
  return got;
}

void CoefficientRelease::track(jvirt_barray_ptr id, JDIMENSION blocks_per_row, JDIMENSION rows,
                               JDIMENSION max_access) noexcept {
  try {
    Buffer buffer;
    buffer.id = id;
    buffer.row_bytes = size_t{blocks_per_row} * sizeof(JBLOCK);
    buffer.max_access = max_access;
    buffer.rows.assign(rows, nullptr);
    buffers_.push_back(std::move(buffer));
  } catch (...) {  // untracked: kept whole
  }
}

void CoefficientRelease::seen(jvirt_barray_ptr id, JBLOCKARRAY got, JDIMENSION start_row, JDIMENSION rows,
                              bool reading) noexcept {
  Buffer* buffer = nullptr;
  for (Buffer& b : buffers_)
    if (b.id == id) buffer = &b;
  if (!buffer || size_t{start_row} + rows > buffer->rows.size()) return;
  // Dropped pages may read back as zeros, so a read above the dead mark is recorded as a failure.
  if (output_ && reading && start_row < buffer->dead) failed_ = true;
  for (JDIMENSION i = 0; i < rows; ++i) buffer->rows[start_row + i] = got[i];
  if (!output_ || !reading || start_row <= buffer->dead) return;
  for (JDIMENSION row = buffer->dead; row < start_row; ++row) {
    const auto at = reinterpret_cast<uintptr_t>(buffer->rows[row]);
    // A row that does not directly follow the last one, or whose address is unknown, ends the run:
    // its remaining whole pages go now, and a new run starts here.
    if (!at || at != buffer->run_end) {
      release(*buffer, true);
      buffer->run_start = buffer->released_to = at;
    }
    buffer->run_end = at ? at + buffer->row_bytes : 0;
  }
  buffer->dead = start_row;
  release(*buffer);
}

void CoefficientRelease::release(Buffer& buffer, bool run_ends) const {
  if (!buffer.run_start) return;
  // Rounded inwards, since a partly covered page may hold other data: with 4096-byte pages, a run
  // from 5000 to 20000 releases 8192 to 16384.
  const uintptr_t from = std::max(buffer.released_to, (buffer.run_start + page_ - 1) / page_ * page_);
  const uintptr_t to = buffer.run_end / page_ * page_;
  // A smaller piece waits, with released_to unchanged, and is counted again on the next call.
  if (to <= from || (to - from < kReleaseStep && !run_ends)) return;
  madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  buffer.released_to = to;
}

}  // namespace cli
