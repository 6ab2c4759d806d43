// A progress bar on a terminal that follows reading, the plug-in's run and
// writing, for one file or for many at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cli {

// Text that may come from a file name or a plug-in, made harmless on a
// terminal: control characters and bytes that are not UTF-8 are escaped.
std::string terminal_safe(std::string_view text);

enum class Stage { Reading, Filtering, Writing };

// Where a file's stages fall on its share of the bar.
double file_fraction(Stage stage, double stage_fraction);

// What one line of the bar shows.
struct BarState {
  std::string name;       // the file (one file only)
  std::string activity;   // "reading", the plug-in's label, "writing" (one file only)
  double fraction = 0;    // of all the work, 0..1
  double elapsed_seconds = 0;
  std::optional<double> remaining_seconds;
  int files_total = 1;  // more than one: the line counts files
  int files_done = 0;
  int files_failed = 0;
};

// The line for `state`, at most `columns` characters wide (counting each
// code point as one); the bar itself takes what the text leaves.
std::string render_bar(const BarState& state, int columns);

// "0:07", "12:03", "1:02:03".
std::string format_duration(double seconds);

// Draws the bar on a terminal, in place, from any thread. Disabled (drawing
// nothing) unless `fd` is a terminal. The time shown moves even while no
// stage reports progress; the width follows the terminal's, also after a
// resize.
class ProgressDisplay {
 public:
  ProgressDisplay(int fd, int files_total);
  ~ProgressDisplay();  // finish(false) if not finished
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  bool enabled() const { return enabled_; }
  // Each file's share of the bar: by its size in bytes until its pixels are
  // known, and then by its pixels (other files' sizes weighed at the pixels a
  // byte has given so far). Without this, the files weigh the same.
  void set_file_sizes(const std::vector<uint64_t>& bytes);
  void set_pixels(size_t file, uint64_t pixels);
  // `file` numbers the files from 0 to files_total - 1. Without an activity
  // a stage is called "reading", "filtering" or "writing".
  void begin_file(size_t file, const std::string& name);
  void update(size_t file, Stage stage, double stage_fraction, const std::string& activity = "");
  void end_file(size_t file, bool ok);
  // A whole line (an error, a note) shown above the bar, which is drawn again under it.
  void print_line(const std::string& line);
  // Ends the bar: drawn complete on its own line when `completed`, else erased.
  void finish(bool completed);

 private:
  using Clock = std::chrono::steady_clock;
  struct FileState {
    std::string name;
    std::string activity;
    double fraction = 0;
    bool active = false;
    Stage stage = Stage::Reading;
    uint64_t bytes = 1;   // the weight until the pixels are known
    uint64_t pixels = 0;  // 0: not known yet
  };
  double fraction_locked() const;
  void draw_locked();
  void erase_locked();
  void tick();
  int columns() const;

  int fd_;
  bool enabled_;
  int files_total_;
  Clock::time_point started_;
  std::mutex mutex_;
  std::vector<FileState> files_;
  int done_ = 0;
  int failed_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
  std::string last_line_;
  Clock::time_point last_draw_{};
  // The last time the fraction grew, and to what: an estimate is given only while it moves.
  double last_fraction_ = 0;
  Clock::time_point last_growth_{};
  std::condition_variable wake_;
  std::thread ticker_;
};

}  // namespace cli
