// The command line of nivrel-run, parsed without side effects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "host/image.h"

namespace cli {

enum class Action { Run, Query, Help, Version };
enum class ReportFormat { None, Text, Json };

// Run modes as the procedure numbers them.
constexpr int32_t kRunInteractive = 0;
constexpr int32_t kRunNonInteractive = 1;
constexpr int32_t kRunWithLastValues = 2;

constexpr int kMaxTileSide = 4096;
constexpr int kMaxTimeoutSeconds = 24 * 60 * 60;

struct Options {
  Action action = Action::Run;
  std::string input;   // Run only
  std::string output;  // Run only
  std::optional<host::Rect> selection;  // image pixels; nullopt: nothing selected
  int32_t run_mode = kRunInteractive;
  std::array<uint8_t, 3> color{255, 255, 255};
  int tile_width = 512;  // any size gives the same pixels; large tiles need far fewer round trips
  int tile_height = 512;
  std::optional<std::string> plugin;  // nullopt: look for the installed one
  int timeout_seconds = 60;
  ReportFormat report = ReportFormat::None;
};

struct ParseResult {
  std::optional<Options> options;  // set on success
  std::string error;               // one line, without the program name, on failure
};

ParseResult parse_options(int argc, const char* const* argv);

// The --help text.
std::string usage_text();

}  // namespace cli
