// What became of each file, for people (stderr lines) and tools (JSON).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/session.h"

namespace cli {

enum class FileOutcome { Written, Failed, Interrupted };

struct FileResult {
  std::string input;   // as named on the command line; "-" for standard input
  std::string output;  // "-" for standard output
  FileOutcome outcome = FileOutcome::Failed;
  std::string error;               // one line, without the program name; empty when written
  std::vector<std::string> notes;  // what changed on the way, without the program name
  std::vector<std::string> messages;  // gimp-message texts of the plug-in
  double read_seconds = 0, run_seconds = 0, write_seconds = 0;
  std::optional<host::RunReport> report;  // set once the plug-in was run
};

// One JSON object on one line (ending in '\n'): input, output, outcome
// ("written", "failed", "interrupted"), error (null when written), seconds
// {read, run, write}, notes, messages, and the host's run report (null when
// the plug-in was not run).
std::string format_json(const FileResult& result);

// The host's run report, headed by the file's name when there are many.
std::string format_text(const FileResult& result, bool many);

}  // namespace cli
