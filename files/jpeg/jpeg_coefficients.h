// The coefficient buffers of a JPEG file in several scans, given back to
// the system as the output pass leaves them behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace cli {

// A file in several scans (progressive order) is decoded into whole-picture coefficient buffers, two bytes a
// coefficient: once all scans are in they hold as much as the RGB canvas or twice as much, and the canvas is
// written only after. The output pass goes down the picture once, and each of its reads of a buffer starts
// at the rows it still needs: the rows above are dead, and their pages go back to the system as it goes, so
// the canvas grows into the memory the coefficients leave. The library's memory manager is an object of
// methods for its callers to wrap; these wrappers learn each buffer's row length when it is requested and
// where its rows lie when they are read.
class CoefficientRelease {
 public:
  // Wraps the memory manager of `info` (once it is created), whose client data this becomes.
  explicit CoefficientRelease(jpeg_decompress_struct& info);
  CoefficientRelease(const CoefficientRelease&) = delete;
  CoefficientRelease& operator=(const CoefficientRelease&) = delete;

  // From now on reads are the output pass's: every scan is in.
  void start_output() { output_ = true; }
  // True when a read asked for rows already given back: their pixels would be wrong.
  bool failed() const { return failed_; }

  // The buffers in the order they were requested (the components' order), and where their rows lie.
  size_t buffers() const { return buffers_.size(); }
  jvirt_barray_ptr id(size_t buffer) const { return buffers_[buffer].id; }
  JDIMENSION max_access(size_t buffer) const { return buffers_[buffer].max_access; }
  const std::vector<JBLOCKROW>& rows(size_t buffer) const { return buffers_[buffer].rows; }

 private:
  struct Buffer {
    jvirt_barray_ptr id = nullptr;
    size_t row_bytes = 0;
    JDIMENSION max_access = 0;    // rows a read or write may take at once
    std::vector<JBLOCKROW> rows;  // where each row lies, once read or written
    JDIMENSION dead = 0;          // rows [0, dead) are not read again
    uintptr_t run_start = 0, run_end = 0;  // the dead rows lying one after another, up to the last
    uintptr_t released_to = 0;             // in that run
  };

  static CoefficientRelease& of(j_common_ptr info) { return *static_cast<CoefficientRelease*>(info->client_data); }

  static jvirt_barray_ptr request(j_common_ptr info, int pool, boolean pre_zero, JDIMENSION blocks_per_row,
                                  JDIMENSION rows, JDIMENSION max_access);
  static JBLOCKARRAY access(j_common_ptr info, jvirt_barray_ptr id, JDIMENSION start_row, JDIMENSION rows,
                            boolean writable);
  void track(jvirt_barray_ptr id, JDIMENSION blocks_per_row, JDIMENSION rows, JDIMENSION max_access) noexcept;
  void seen(jvirt_barray_ptr id, JBLOCKARRAY got, JDIMENSION start_row, JDIMENSION rows, bool reading) noexcept;
  // Gives back the whole pages of the current run of dead rows not given back yet, a MiB at a time at
  // least (unless the run ends): each call costs a system call and the other threads' address translations.
  void release(Buffer& buffer, bool run_ends = false) const;

  static constexpr uintptr_t kReleaseStep = 1 << 20;
  const uintptr_t page_;
  decltype(jpeg_memory_mgr::request_virt_barray) request_;
  decltype(jpeg_memory_mgr::access_virt_barray) access_;
  std::vector<Buffer> buffers_;
  bool output_ = false;
  bool failed_ = false;
};

}  // namespace cli
