/*
 * Draws a progress bar as one terminal line rewritten in place. Events reach start or update
 * through show; both store their value and call draw, which renders the line and writes it only if
 * it differs from the one already shown. finish ends the line, and the next draw opens a new one.
 */
#include "host/cli/progress_bar.h"

#include <algorithm>
#include <cmath>

namespace cli {
namespace {

constexpr size_t kMaxLabelLength = 40;

}  // namespace

std::string render_progress_line(const std::string& label, double fraction, int bar_width) {
  if (!(fraction >= 0)) fraction = 0;  // NaN too
  fraction = std::min(fraction, 1.0);
  // Rounding down keeps 0.999 at 29 of 30 cells and 99%.
  const int filled = static_cast<int>(std::floor(fraction * bar_width));
  const int percent = static_cast<int>(std::floor(fraction * 100));

  // A label of 50 bytes keeps 37 and gets three dots, 40 in all.
  std::string line = label.size() > kMaxLabelLength ? label.substr(0, kMaxLabelLength - 3) + "..." : label;
  if (!line.empty()) line += ' ';
  line += '[';
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(bar_width - filled), '.');
  line += "] ";
  std::string number = std::to_string(percent);
  line.append(3 - std::min<size_t>(3, number.size()), ' ');
  line += number + '%';
  return line;
}

void ProgressBar::show(const host::ProgressEvent& event) {
  if (event.kind == host::ProgressEvent::Kind::Init) {
    start(event.label);
  } else {
    update(event.fraction);
  }
}

void ProgressBar::start(const std::string& label) {
  label_ = label;
  fraction_ = 0;
  draw();
}

void ProgressBar::update(double fraction) {
  fraction_ = fraction;
  draw();
}

// Does nothing when no line is open, so the destructor may call it again.
void ProgressBar::finish() {
  if (!line_open_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  line_open_ = false;
  drawn_.clear();
}

void ProgressBar::draw() {
  std::string line = render_progress_line(label_, fraction_, bar_width_);
  if (line_open_ && line == drawn_) return;
  // Blank out whatever is left of a longer line drawn before.
  std::string padding(drawn_.size() > line.size() ? drawn_.size() - line.size() : 0, ' ');
  std::fprintf(out_, "\r%s%s", line.c_str(), padding.c_str());
  std::fflush(out_);
  drawn_ = line;
  line_open_ = true;
}

}  // namespace cli
