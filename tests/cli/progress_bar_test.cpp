#include "host/cli/progress_bar.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(RenderProgressLine, DrawsLabelBarAndClampedPercentage) {
  const std::string long_label(60, 'x');
  const struct {
    std::string label;
    double fraction;
    int width;
    std::string line;
  } cases[] = {
      {"Removing color...", 0.5, 10, "Removing color... [#####.....]  50%"},
      {"", 1.0, 4, "[####] 100%"},
      {"a", 0.999, 4, "a [###.]  99%"},  // never rounds up to a finished look
      {"a", -0.5, 4, "a [....]   0%"},
      {"a", 7.0, 4, "a [####] 100%"},
      {"a", std::nan(""), 4, "a [....]   0%"},
      {long_label, 0, 2, std::string(37, 'x') + "... [..]   0%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cli::render_progress_line(c.label, c.fraction, c.width), c.line);
  }
}

// What a ProgressBar wrote, read back from a memory stream.
class Captured {
 public:
  Captured() : file_(open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

TEST(ProgressBar, RedrawsInPlaceOnlyOnChangeAndEndsTheLineOnce) {
  Captured out;
  {
    cli::ProgressBar bar(out.file(), 4);
    bar.show({host::ProgressEvent::Kind::Init, "Work", 0});
    bar.show({host::ProgressEvent::Kind::Update, "", 0.5});
    bar.update(0.5);  // same line: not drawn again
    bar.start("W");   // a shorter line blanks the rest of the longer one
    bar.finish();
    bar.finish();
  }
  EXPECT_EQ(out.text(),
            "\rWork [....]   0%"
            "\rWork [##..]  50%"
            "\rW [....]   0%   "
            "\n");
}

TEST(ProgressBar, WritesNothingWhenNeverShownAndEndsAnOpenLineWhenDestroyed) {
  Captured silent;
  { cli::ProgressBar bar(silent.file()); }
  EXPECT_EQ(silent.text(), "");

  Captured open;
  {
    cli::ProgressBar bar(open.file(), 2);
    bar.update(1);
  }
  EXPECT_EQ(open.text(), "\r[##] 100%\n");
}

}  // namespace
