/*
 * Checks when the progress bar moves and to which fraction. Each chunk's width and height go to
 * toalpha_progress_account on one ToalphaProgress, which toalpha_progress_prepare must first set
 * up from the bounds; a true result means the bar moves to the fraction written. The state carries
 * over from chunk to chunk, so a chunk's place in the sequence decides whether it moves the bar.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "pass/progress.h"

namespace {

// The chunks after which the bar moves, with the fractions it moves to.
std::vector<std::pair<int, double>> updates_for(int x1, int y1, int x2, int y2,
                                                const std::vector<std::pair<int, int>>& chunks) {
  ToalphaProgress progress;
  toalpha_progress_prepare(&progress, x1, y1, x2, y2);
  std::vector<std::pair<int, double>> updates;
  for (size_t i = 0; i < chunks.size(); i++) {
    double fraction = -1;
    if (toalpha_progress_account(&progress, chunks[i].first, chunks[i].second, &fraction))
      updates.emplace_back(static_cast<int>(i) + 1, fraction);
  }
  return updates;
}

TEST(Progress, OneChunkMovesTheBarOnceToTheEnd) {
  // The far corner is exclusive: 45 - 5 by 25 - 5 is the 40x20 of the single chunk.
  auto updates = updates_for(5, 5, 45, 25, {{40, 20}});
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].first, 1);
  EXPECT_DOUBLE_EQ(updates[0].second, 1.0);
}

TEST(Progress, MovesAfterTheFirstAndEveryTenthChunkFromThere) {
  // 12 chunks of 10x10 over a 120x10 area.
  auto updates = updates_for(0, 0, 120, 10, std::vector<std::pair<int, int>>(12, {10, 10}));
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].first, 1);
  EXPECT_DOUBLE_EQ(updates[0].second, 1.0 / 12);
  EXPECT_EQ(updates[1].first, 11);
  EXPECT_DOUBLE_EQ(updates[1].second, 11.0 / 12);

  // The last four chunks move nothing, so the bar stops at 21 of 25 rows.
  auto many = updates_for(0, 0, 10, 25, std::vector<std::pair<int, int>>(25, {10, 1}));
  std::vector<int> chunks;
  for (auto& u : many) chunks.push_back(u.first);
  EXPECT_EQ(chunks, (std::vector<int>{1, 11, 21}));
}

TEST(Progress, FractionsUseEachChunksOwnSize) {
  // Uneven chunks at the edges of a 100x10 area: 64 + 36 columns.
  auto updates = updates_for(0, 0, 100, 10, {{64, 10}, {36, 10}});
  // The second chunk falls between updates, so the bar stays at 640 of 1000 pixels.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_DOUBLE_EQ(updates[0].second, 0.64);
}

TEST(Progress, AreaOfAHugeImageDoesNotOverflow) {
  // 60000 x 60000 pixels is beyond a 32-bit count.
  ToalphaProgress progress;
  toalpha_progress_prepare(&progress, 0, 0, 60000, 60000);
  EXPECT_EQ(progress.area, 3600000000LL);
  double fraction = -1;
  ASSERT_TRUE(toalpha_progress_account(&progress, 60000, 30000, &fraction));
  EXPECT_DOUBLE_EQ(fraction, 0.5);
}

TEST(Progress, EmptyBoundsNeverDivide) {
  ToalphaProgress progress;
  toalpha_progress_prepare(&progress, 7, 7, 7, 30);
  EXPECT_EQ(progress.area, 0);
  double fraction = -1;
  // With area 0 there is nothing to divide by: no update is reported and fraction keeps its -1.
  EXPECT_FALSE(toalpha_progress_account(&progress, 0, 0, &fraction));
  EXPECT_EQ(fraction, -1);
}

}  // namespace
