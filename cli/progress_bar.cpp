/*
 * Turns the progress of one or more files into a single text line and keeps that line current on a
 * terminal. Callers on any thread change per-file state under one mutex; the stage and its
 * progress become a fraction of the file, the files' weighted fractions become one total, and the
 * line is composed to fit the terminal's width. A ticker thread redraws between reports so that
 * the elapsed time moves. Methods whose names end in _locked expect the mutex to be held already.
 * Once finish() has run, nothing draws the bar again.
 */
#include "cli/progress_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/ioctl.h>
#include <unistd.h>

#include "files/printable.h"

namespace cli {
namespace {

// Counts the two brackets; with less room than this render_bar shows the percentage alone.
constexpr int kMinBarCells = 10;
constexpr int kFallbackColumns = 80;
constexpr auto kTick = std::chrono::milliseconds(250);
// Redraws no more often than this, except when a file begins or ends.
constexpr auto kMinRedraw = std::chrono::milliseconds(50);
// Progress that has not moved for this long gives no estimate.
constexpr auto kStalled = std::chrono::seconds(2);
// Columns left free at the line's end: some terminals wrap when the last is
// written, and the terminal echoes Ctrl-C as "^C" after the bar, which must
// not wrap the line either, or erasing it would leave the bar above.
constexpr int kFreeColumns = 3;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" is one
// column.
size_t columns_of(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xc0) != 0x80;
  return count;
}

// The first `columns` code points of safe text.
std::string first_columns(const std::string& text, size_t columns) {
  size_t count = 0;
  // The cut falls on the first byte of the code point after the last one kept, so no sequence is
  // split.
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80 && count++ == columns) return text.substr(0, i);
  }
  return text;
}

// `text` cut to `columns`, with "..." where something was left out.
std::string fit(const std::string& text, size_t columns) {
  if (columns_of(text) <= columns) return text;
  if (columns <= 3) return first_columns(text, columns);
  return first_columns(text, columns - 3) + "...";
}

// Rounded down, so 100% appears only when the fraction reaches 1, and padded to three digits so
// that the line keeps its length: 0.5 gives " 50%".
std::string percent_text(double fraction) {
  std::string number = std::to_string(static_cast<int>(std::floor(fraction * 100)));
  return std::string(3 - std::min<size_t>(3, number.size()), ' ') + number + "%";
}

// `cells` includes the brackets: 0.5 of 12 cells fills 5 of the inner 10. The fraction must lie in
// 0..1, as a negative count of filled or empty cells would become a huge string length; render_bar
// clamps it first.
std::string bar_cells(double fraction, int cells) {
  const int inner = std::max(0, cells - 2);
  const int filled = static_cast<int>(std::floor(fraction * inner));
  return "[" + std::string(filled, '#') + std::string(inner - filled, '.') + "]";
}

}  // namespace

std::string terminal_safe(std::string_view text) { return host::printable(text); }

// Each stage starts where the one before ends, so a change of stage leaves no gap: filtering half
// done is 0.25 + 0.45 * 0.5 = 0.475.
double file_fraction(Stage stage, double stage_fraction) {
  if (!(stage_fraction >= 0)) stage_fraction = 0;  // NaN too
  stage_fraction = std::min(stage_fraction, 1.0);
  // Shares of a typical run: decoding, the plug-in's pass over the tiles, encoding.
  switch (stage) {
    case Stage::Reading: return 0.25 * stage_fraction;
    case Stage::Filtering: return 0.25 + 0.45 * stage_fraction;
    case Stage::Writing: return 0.70 + 0.30 * stage_fraction;
  }
  return 0;
}

std::string format_duration(double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  // Capped at 99:59:59 before the cast, since converting a double too large for long is undefined.
  // 3725 seconds come out as "1:02:05".
  const long total = static_cast<long>(std::min(seconds, 359999.0));
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

std::string render_bar(const BarState& state, int columns) {
  double fraction = state.fraction >= 0 ? std::min(state.fraction, 1.0) : 0;
  const size_t width = static_cast<size_t>(std::max(1, columns - kFreeColumns));

  std::string head;
  std::string detail;
  if (state.files_total > 1) {
    head = std::to_string(state.files_done) + "/" + std::to_string(state.files_total) + " files";
    if (state.files_failed > 0) head += ", " + std::to_string(state.files_failed) + " failed";
    if (state.elapsed_seconds > 0 && state.files_done > 0) {
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.1f images/s", state.files_done / state.elapsed_seconds);
      detail = rate;
    }
  } else {
    head = terminal_safe(state.name);
    detail = terminal_safe(state.activity);
  }
  const std::string percent = " " + percent_text(fraction);
  std::string times = "  " + format_duration(state.elapsed_seconds);
  if (state.remaining_seconds) times += "  ~" + format_duration(*state.remaining_seconds) + " left";

  // Drop what matters least until the line fits: the estimate, the detail,
  // then the head is cut short.
  auto text_width = [&](const std::string& h, const std::string& d, const std::string& t) {
    // Two spaces set off the detail and one separates the text from the bar. The percentage and
    // times are plain ASCII, so their byte sizes are their widths.
    return columns_of(h) + (d.empty() ? 0 : 2 + columns_of(d)) + (h.empty() && d.empty() ? 0 : 1) +
           kMinBarCells + percent.size() + t.size();
  };
  if (text_width(head, detail, times) > width) times = "  " + format_duration(state.elapsed_seconds);
  if (text_width(head, detail, times) > width) detail.clear();
  if (text_width(head, detail, times) > width) times.clear();
  if (text_width(head, detail, times) > width) {
    // The times are already empty here, so this is 10 bar cells plus 5 for the percentage. At 40
    // columns the width is 37, which leaves the head 37 - 15 - 1 = 21.
    const size_t fixed = text_width("", "", times);
    head = width > fixed + 1 ? fit(head, width - fixed - 1) : "";
  }
  std::string prefix = head;
  if (!detail.empty()) prefix += "  " + detail;
  if (!prefix.empty()) prefix += ' ';
  const size_t used = columns_of(prefix) + percent.size() + times.size();
  if (used + kMinBarCells > width) return fit(percent_text(fraction), width);
  const int cells = static_cast<int>(std::min<size_t>(width - used, 60));
  return prefix + bar_cells(fraction, cells) + percent + times;
}

ProgressDisplay::ProgressDisplay(int fd, int files_total)
    : fd_(fd),
      enabled_(isatty(fd) == 1),
      files_total_(std::max(1, files_total)),
      started_(Clock::now()),
      files_(static_cast<size_t>(std::max(1, files_total))) {
  // Started in the body, when every member is initialized, because tick() uses the mutex and the
  // flags at once.
  if (enabled_) ticker_ = std::thread([this] { tick(); });
}

ProgressDisplay::~ProgressDisplay() { finish(false); }

int ProgressDisplay::columns() const {
  winsize size{};
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kFallbackColumns;
}

// A weight of at least 1 lets an empty file count too; files beyond the end of `bytes` keep their
// default of 1.
void ProgressDisplay::set_file_sizes(const std::vector<uint64_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < files_.size() && i < bytes.size(); ++i) files_[i].bytes = std::max<uint64_t>(1, bytes[i]);
}

void ProgressDisplay::set_pixels(size_t file, uint64_t pixels) {
  // Read without the mutex: neither the flag nor the number of files changes after construction.
  if (!enabled_ || file >= files_.size()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  files_[file].pixels = std::max<uint64_t>(1, pixels);
}

// With one file of 100 bytes and 1000 pixels, and another of 50 bytes whose pixels are unknown,
// the second weighs 50 * 10 = 500. The first alone being done then gives 1000 / 1500, about 0.67.
double ProgressDisplay::fraction_locked() const {
  double known_pixels = 0, known_bytes = 0;
  for (const auto& f : files_)
    if (f.pixels) {
      known_pixels += static_cast<double>(f.pixels);
      known_bytes += static_cast<double>(f.bytes);
    }
  const double pixels_a_byte = known_bytes > 0 ? known_pixels / known_bytes : 1;
  double done = 0, total = 0;
  for (const auto& f : files_) {
    const double weight = f.pixels ? static_cast<double>(f.pixels) : static_cast<double>(f.bytes) * pixels_a_byte;
    done += weight * f.fraction;
    total += weight;
  }
  return total > 0 ? done / total : 0;
}

void ProgressDisplay::begin_file(size_t file, const std::string& name) {
  if (!enabled_ || file >= files_.size()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  FileState& f = files_[file];
  f.name = name;
  f.activity = "reading";
  f.fraction = 0;
  f.active = true;
  last_draw_ = {};
  draw_locked();
}

void ProgressDisplay::update(size_t file, Stage stage, double stage_fraction, const std::string& activity) {
  if (!enabled_ || file >= files_.size()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  FileState& f = files_[file];
  // A report lower than an earlier one does not move the file back.
  f.fraction = std::max(f.fraction, file_fraction(stage, stage_fraction));
  const std::string before = f.activity;
  // An empty activity within the same stage keeps the label last given.
  if (!activity.empty())
    f.activity = activity;
  else if (stage != f.stage)
    f.activity = stage == Stage::Filtering ? "filtering" : "writing";
  f.stage = stage;
  // A new stage is always shown; progress within one at most every kMinRedraw.
  if (f.activity != before || Clock::now() - last_draw_ >= kMinRedraw) draw_locked();
}

// A failed file counts as done as well, so the bar can still reach its end. Call this once for
// each file, as every call raises the count.
void ProgressDisplay::end_file(size_t file, bool ok) {
  if (!enabled_ || file >= files_.size()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  files_[file].active = false;
  files_[file].fraction = 1;
  files_[file].activity = ok ? "done" : "failed";
  ++done_;
  if (!ok) ++failed_;
  last_draw_ = {};
  draw_locked();
}

void ProgressDisplay::print_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (enabled_ && drawn_) erase_locked();
  // One write under the mutex, so that no redraw falls between the text and its newline. It goes
  // to standard error even when the bar is disabled.
  const std::string text = line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  if (enabled_ && !finished_ && drawn_) {
    last_draw_ = {};
    draw_locked();
  }
}

void ProgressDisplay::finish(bool completed) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes a second call harmless, such as the destructor's after an explicit finish.
    if (finished_) return;
    if (enabled_ && drawn_) {
      if (completed) {
        for (auto& f : files_) f.fraction = 1;
        // Must come before finished_ is set, since draw_locked does nothing after that.
        draw_locked();
        ssize_t ignored = ::write(fd_, "\n", 1);
        (void)ignored;
      } else {
        erase_locked();
      }
    }
    finished_ = true;
  }
  // Outside the lock: the ticker needs the mutex to leave its wait, so joining while holding it
  // would deadlock. The notification spares waiting out the tick.
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void ProgressDisplay::erase_locked() {
  ssize_t ignored = ::write(fd_, "\r\x1b[K", 4);
  (void)ignored;
  drawn_ = false;
  last_line_.clear();
}

void ProgressDisplay::draw_locked() {
  if (finished_) return;
  const auto now = Clock::now();
  BarState state;
  state.files_total = files_total_;
  state.files_done = done_;
  state.files_failed = failed_;
  state.fraction = fraction_locked();
  state.elapsed_seconds = std::chrono::duration<double>(now - started_).count();
  if (files_total_ == 1) {
    state.name = files_[0].name;
    state.activity = files_[0].activity;
  }
  // Compared with the highest fraction yet, since newly known pixel counts can shift the weights
  // and lower the total; regaining lost ground is not growth.
  if (state.fraction > last_fraction_) {
    last_fraction_ = state.fraction;
    last_growth_ = now;
  }
  // An estimate only once there is something to go by, and only while the
  // work moves: a stage that reports nothing gives no rate to go by.
  if (state.fraction >= 0.05 && state.fraction < 1 && state.elapsed_seconds >= 2 &&
      now - last_growth_ < kStalled)
    state.remaining_seconds = state.elapsed_seconds * (1 - state.fraction) / state.fraction;
  std::string line = render_bar(state, columns());
  last_draw_ = now;
  if (drawn_ && line == last_line_) return;
  // Clearing to the end of the line also removes what a wider terminal left.
  const std::string text = "\r" + line + "\x1b[K";
  ssize_t ignored = ::write(fd_, text.data(), text.size());
  (void)ignored;
  last_line_ = line;
  drawn_ = true;
}

void ProgressDisplay::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!finished_) {
    // Releases the mutex while waiting, so reports get through. An early wake-up costs at most one
    // extra redraw, and nothing is drawn here until a report has drawn the bar first.
    wake_.wait_for(lock, kTick);
    if (!finished_ && drawn_) draw_locked();
  }
}

}  // namespace cli
