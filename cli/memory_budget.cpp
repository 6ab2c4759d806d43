/*
 * Shares one byte budget among concurrent jobs. A caller estimates its need with memory_needed and
 * passes it to admit, which blocks until held_ has room and returns a Grant. Destroying the Grant
 * lowers held_ and wakes the waiters, so the budget must outlive its grants.
 */
#include "cli/memory_budget.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "files/metadata.h"

namespace cli {
namespace {

// A number from the first line of `path` ("max" or anything else: none).
std::optional<uint64_t> number_in(const char* path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(word);
}

std::optional<uint64_t> meminfo(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t kib = 0;
  std::string unit;
  while (in >> name >> kib >> unit)
    if (name == key + ":") return kib << 10;
  return std::nullopt;
}

bool is_readable(int fd) {
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

}  // namespace

uint64_t memory_needed(uint64_t pixels, int bytes_per_sample) {
  // 12,000,000 pixels at 1 byte per sample come to 12,000,000 * 4 * 1 * 4 = 192,000,000 bytes,
  // plus the metadata allowance.
  constexpr uint64_t kCopies = 4, kBands = 4;
  return pixels * kBands * uint64_t(std::max(1, bytes_per_sample)) * kCopies + kMaxMetadataBytes;
}

uint64_t default_memory_budget() {
  uint64_t budget = meminfo("MemAvailable").value_or(0);
  if (budget == 0) budget = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE)) / 2;
  if (std::optional<uint64_t> group = number_in("/sys/fs/cgroup/memory.max")) budget = std::min(budget, *group);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    budget = std::min<uint64_t>(budget, limit.rlim_cur);
  // The floor of 256 MiB comes last, so it also overrides a lower limit found above.
  return std::max<uint64_t>(budget, uint64_t{256} << 20);
}

MemoryBudget::Grant::~Grant() {
  if (budget_) budget_->give_back(bytes_);
}

void MemoryBudget::give_back(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes;
  }
  // Waiters want different amounts, so all of them wake and recheck their own sum.
  freed_.notify_all();
}

std::optional<MemoryBudget::Grant> MemoryBudget::admit(uint64_t bytes, int cancel_fd, std::string& error) {
  // Without this check a request above total_ would wait forever, even with nothing held.
  if (bytes > total_) {
    error = "it would need about " + memory_text(bytes) + " of memory, more than the " + memory_text(total_) +
            " the run may use (--memory SIZE)";
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (held_ + bytes > total_) {
    if (is_readable(cancel_fd)) {
      error = "interrupted";
      return std::nullopt;
    }
    // Nothing signals freed_ when cancel_fd becomes readable, so the wait ends every 100 ms to
    // look again.
    freed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  held_ += bytes;
  return Grant(this, bytes);
}

}  // namespace cli
