// What became of each file, for people (stderr lines) and tools (JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/session.h"

namespace cli {

enum class FileOutcome { Written, Skipped, Failed, Interrupted };

// Something that changed on the way, about one file ("photo.jpg") or its output.
struct Note {
  std::string subject;  // the file's name as shown
  std::string text;     // e.g. "it is grey; it was made RGB for the filter"
  // What notes of one kind share, where their texts differ (a number): the
  // text of the line that stands for many of them; "" when it is `text`.
  std::string kind = "";
  bool once_a_run = false;  // many files: shown for the first only (unless -v), and not counted
  std::string line() const { return subject + ": " + text; }
  const std::string& kind_text() const { return kind.empty() ? text : kind; }
};

struct FileResult {
  size_t index = 0;    // the file's place among the inputs, from 0
  std::string input;   // as named on the command line; "-" for standard input
  std::string output;  // "-" for standard output
  FileOutcome outcome = FileOutcome::Failed;
  std::string error;        // one line, without the program name; empty when written
  std::vector<Note> notes;  // what changed on the way
  std::vector<std::string> messages;  // gimp-message texts of the plug-in
  // The picture as read (0 until it was): its size, bands (3 RGB, 4 RGBA) and bits a sample.
  int width = 0, height = 0, bands = 0, depth = 0;
  std::string input_format, output_format;  // "PNG", "JPEG" ...; "" when not known
  uint64_t input_bytes = 0, output_bytes = 0;  // 0 when not known (a pipe) or not written
  double read_seconds = 0, run_seconds = 0, write_seconds = 0;
  std::optional<host::RunReport> report;  // set once the plug-in was run
};

// One JSON object on one line (ending in '\n'): index, input, output,
// outcome ("written", "skipped", "failed", "interrupted"), error (null when
// written), width, height, bands, depth, input_format, input_bytes,
// output_format, output_bytes (null where not known), seconds {read, run,
// write}, notes, messages; with `trace` also "run", the host's run report
// (null when the plug-in was not run).
std::string format_json(const FileResult& result, bool trace);

// One line for people: what was read and written, with sizes and times.
std::string format_line(const FileResult& result);

// A file's name as messages and reports show it: escaped for a terminal,
// `dash` for "-", and an empty name as the shell would show it ("").
std::string shown_name(const std::string& path, const char* dash);

// The report's text: format_line's line, and with `trace` the host's run report under it.
std::string format_text(const FileResult& result, bool trace);

}  // namespace cli
