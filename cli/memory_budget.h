// One budget of memory for all the files worked on at once: a file is begun
// only when what its header claims fits beside the files in progress.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "files/memory_text.h"

namespace cli {

// What one file's work may take at most, from the pixels its header claims:
// about four copies of its picture (decoded, handed over, made RGBA,
// encoded; measured at 3 to 3.9 for PNG, TIFF and WebP), plus its metadata.
uint64_t memory_needed(uint64_t pixels, int bytes_per_sample);

// The machine's memory for this run: what is available now, held to the
// control group's and the address space's limits where they are lower.
uint64_t default_memory_budget();

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t bytes) : total_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Held while a file's work goes on; gives its share back when destroyed.
  class Grant {
   public:
    Grant(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Grant(Grant&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Grant& operator=(Grant&&) = delete;
    ~Grant();

   private:
    MemoryBudget* budget_;
    uint64_t bytes_;
  };

  // Waits until `bytes` fit beside the grants held. Nullopt, with a one-line
  // `error`, for more than the whole budget, or once `cancel_fd` is readable.
  std::optional<Grant> admit(uint64_t bytes, int cancel_fd, std::string& error);
  uint64_t total() const { return total_; }

 private:
  void give_back(uint64_t bytes);

  const uint64_t total_;
  uint64_t held_ = 0;
  std::mutex mutex_;
  std::condition_variable freed_;
};

}  // namespace cli
