// Pixel buffers of a picture's size live in mappings of their own, in huge
// pages where the system grants them: whatever it grants, a buffer keeps
// every byte through growth, across the size from which buffers are mapped.
#include "files/pixel_bytes.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace {

using host::PixelBytes;
namespace pages = host::pixel_pages;

uint8_t pattern(size_t i) { return uint8_t(i * 2654435761u >> 13); }

// Fills what a buffer has, grows it past the mapped size and beyond, and
// checks each step; the number of the first failed check, 0 for none.
int grow_and_check() {
  PixelBytes bytes(pages::kMappedFrom / 2 + 3);  // from the heap
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern(i);
  const size_t sizes[] = {pages::kMappedFrom - 1, pages::kMappedFrom, pages::kMappedFrom + 3 * pages::kHugePage + 17};
  int check = 0;
  for (const size_t size : sizes) {
    const size_t had = bytes.size();
    bytes.resize(size);
    ++check;
    for (size_t i = 0; i < had; ++i)
      if (bytes[i] != pattern(i)) return check;
    for (size_t i = had; i < size; ++i) bytes[i] = pattern(i);
    ++check;
    if (bytes.capacity() >= pages::kMappedFrom &&
        reinterpret_cast<uintptr_t>(bytes.data()) % pages::kHugePage != 0)
      return check;
  }
  bytes.shrink_to_fit();
  PixelBytes moved = std::move(bytes);
  ++check;
  for (size_t i = 0; i < moved.size(); ++i)
    if (moved[i] != pattern(i)) return check;
  // A mapping asked for in ordinary pages, as one the system refuses huge pages for.
  void* plain = pages::map(pages::kMappedFrom + 5, false);
  ++check;
  if (!plain) return check;
  std::memset(plain, 0x5a, pages::kMappedFrom + 5);
  pages::unmap(plain, pages::kMappedFrom + 5);
  return 0;
}

TEST(PixelPages, ABufferKeepsItsBytesThroughGrowth) { EXPECT_EQ(grow_and_check(), 0); }

// A process the kernel gives no huge pages (madvise may then be refused)
// gets the same buffers in ordinary pages.
TEST(PixelPages, ABufferKeepsItsBytesWhereHugePagesAreRefused) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) _exit(100);
    _exit(grow_and_check());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
