// The command line of nivrel-run, parsed without side effects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/image_io.h"
#include "host/image.h"
#include "host/limits.h"

namespace cli {

enum class Action { Run, Query, Help, Version };
enum class ReportFormat { None, Text, Json };
enum class Verbosity { Quiet, Normal, Verbose };
// What --strip leaves out: nothing, all metadata but the colour profile, everything.
enum class Strip { None, AllButProfile, All };

// Run modes as the procedure numbers them.
constexpr int32_t kRunInteractive = 0;
constexpr int32_t kRunNonInteractive = 1;
constexpr int32_t kRunWithLastValues = 2;

constexpr int kMaxTileSide = 4096;
constexpr int kMaxTimeoutSeconds = 24 * 60 * 60;
constexpr int kMaxJobs = 1024;
constexpr int kMaxPage = 1 << 20;
constexpr int kDefaultPngEffort = 6;

struct Options {
  Action action = Action::Run;
  std::vector<std::string> inputs;  // Run only; "-" is standard input
  std::string output;               // Run with one IN OUT pair; "-" is standard output
  std::optional<std::string> output_dir;  // -o DIR
  std::optional<std::string> suffix;      // --suffix TEXT
  std::optional<FileFormat> format;       // --format; nullopt: by the output's name
  std::optional<int> page;                // 0-based; nullopt: the first
  int jobs = 0;                           // 0: one per core
  std::optional<uint64_t> memory_bytes;   // --memory; nullopt: from the machine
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
  bool trace = false;  // the report carries every call the plug-in made
  Verbosity verbosity = Verbosity::Normal;
  bool in_place = false;     // each input is replaced by its result
  bool no_clobber = false;   // an existing output is left alone and the file skipped
  bool force = false;        // -f: an existing OUT (other than IN) may be replaced
  bool recursive = false;    // folders among the inputs are walked
  Strip strip = Strip::None;
  std::optional<int> quality;  // 1..100 for the lossy formats; nullopt: lossless, or as the input was
  bool lossless = false;       // --lossless: never lossy, whatever the input was
  int png_effort = kDefaultPngEffort;  // 1..9
  bool untrusted_loaders = false;      // --allow-untrusted: libvips' loaders for trusted files too

  // Inputs named on the command line each get an output of their own name.
  bool many() const { return output_dir || suffix || in_place; }
};

struct ParseResult {
  std::optional<Options> options;  // set on success
  std::string error;               // one line, without the program name, on failure
};

ParseResult parse_options(int argc, const char* const* argv);

// The --help text.
std::string usage_text();

}  // namespace cli
