// The order in which a batch's workers begin its files: the longest first,
// so that a deep PNG (whose plug-in starts GEGL) or a large picture named
// last does not begin last and hold up the end of the batch.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/batch.h"
#include "tests/files/fixtures.h"

namespace {

using cli_test::ScratchDir;

std::string png(const ScratchDir& dir, const std::string& name, int size, int depth) {
  cli_test::PngFixture fixture{size, size, PNG_COLOR_TYPE_RGB, depth};
  fixture.rows.assign(size_t(size) * size * 3 * (depth / 8), 0x55);
  EXPECT_TRUE(cli_test::write_png_file(dir.file(name), fixture));
  return dir.file(name);
}

TEST(NivrelRunWorkOrder, TheLongestFilesBeginFirstAndEqualOnesInTheOrderGiven) {
  ScratchDir dir;
  cli_test::write_file(dir.file("text.png"), "not an image at all");
  std::vector<cli::Job> jobs(7);
  jobs[0].input = png(dir, "small.png", 8, 8);
  jobs[1].input = png(dir, "large.png", 600, 8);
  jobs[2].input = png(dir, "small-again.png", 8, 8);
  jobs[3].input = png(dir, "deep-icon.png", 8, 16);
  jobs[4].input = png(dir, "refused.png", 900, 8);
  jobs[4].refusal = "its output is taken";
  jobs[5].input = "-";
  jobs[6].input = dir.file("text.png");

  EXPECT_EQ(cli::work_order(jobs, 2), (std::vector<size_t>{3, 1, 6, 0, 2, 4, 5}));
  EXPECT_EQ(cli::work_order(jobs, 1), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(cli::work_order(jobs, 7), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6})) << "a worker for each file";
}

}  // namespace
