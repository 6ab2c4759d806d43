// A text progress bar on a terminal, following the plug-in's progress calls.
#pragma once

#include <cstdio>
#include <string>

#include "host/session.h"

namespace cli {

// One line of the bar, e.g. "Removing color... [#######.............]  35%".
// The fraction is clamped to 0..1.
std::string render_progress_line(const std::string& label, double fraction, int bar_width);

// Redraws its line in place with a carriage return; the line is ended with
// a newline once, by finish() or at the latest when the bar goes away.
class ProgressBar {
 public:
  explicit ProgressBar(std::FILE* out, int bar_width = 30) : out_(out), bar_width_(bar_width) {}
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar() { finish(); }

  void show(const host::ProgressEvent& event);
  void start(const std::string& label);
  void update(double fraction);
  void finish();

 private:
  void draw();

  std::FILE* out_;
  int bar_width_;
  std::string label_;
  double fraction_ = 0;
  std::string drawn_;  // the line as it stands on the terminal
  bool line_open_ = false;
};

}  // namespace cli
