// The command line of nivrel-run, parsed without side effects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/cli/image_io.h"
#include "host/image.h"
#include "host/limits.h"

namespace cli {

enum class Action { Run, Query, Help, Version };
enum class ReportFormat { None, Text, Json };

// Run modes as the procedure numbers them.
constexpr int32_t kRunInteractive = 0;
constexpr int32_t kRunNonInteractive = 1;
constexpr int32_t kRunWithLastValues = 2;

constexpr int kMaxTileSide = 4096;
constexpr int kMaxTimeoutSeconds = 24 * 60 * 60;
constexpr int kMaxJobs = 1024;
constexpr int kMaxPage = 1 << 20;

struct Options {
  Action action = Action::Run;
  std::vector<std::string> inputs;  // Run only; "-" is standard input
  std::string output;               // Run with one IN OUT pair; "-" is standard output
  std::optional<std::string> output_dir;  // -o DIR
  std::optional<std::string> suffix;      // --suffix TEXT
  std::optional<FileFormat> format;       // --format; nullopt: by the output's name
  std::optional<int> page;                // 0-based; nullopt: the first
  int jobs = 0;                           // 0: one per core
  std::optional<int> gimp;                // 2 or 3; nullopt: the build at hand
  std::optional<host::Rect> selection;  // image pixels; nullopt: nothing selected
  int32_t run_mode = kRunInteractive;
  std::array<uint8_t, 3> color{255, 255, 255};
  int tile_width = 512;  // any size gives the same pixels; large tiles need far fewer round trips
  int tile_height = 512;
  std::optional<std::string> plugin;  // nullopt: look for the installed one
  int timeout_seconds = 60;  // each wait
  // The whole run on one file, however busy the plug-in keeps it.
  int run_limit_seconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(host::limits::kDefaultRunLimit).count());
  ReportFormat report = ReportFormat::None;

  // Inputs named on the command line each get an output of their own name.
  bool many() const { return output_dir || suffix; }
};

struct ParseResult {
  std::optional<Options> options;  // set on success
  std::string error;               // one line, without the program name, on failure
};

ParseResult parse_options(int argc, const char* const* argv);

// The --help text.
std::string usage_text();

}  // namespace cli
