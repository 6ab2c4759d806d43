/*
 * Writes one FileResult as a line of JSON for tools or as text for people. Both forms take the
 * host's own run report when there is one and add what the host does not know: file names,
 * outcome, times and notes.
 */
#include "host/cli/file_report.h"

#include <cstdio>

#include "host/printable.h"
#include "host/report.h"

namespace cli {
namespace {

using host::json_string;

const char* name_of(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::Written: return "written";
    case FileOutcome::Failed: return "failed";
    case FileOutcome::Interrupted: return "interrupted";
  }
  // Reached only by a value outside the enumeration.
  return "failed";
}

// The comparison is false for NaN as well, so negative values and NaN are both written as
// 0.000000, keeping the JSON valid.
std::string json_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value >= 0 ? value : 0.0);
  return text;
}

std::string json_list(const std::vector<std::string>& texts) {
  std::string list = "[";
  for (size_t i = 0; i < texts.size(); ++i) list += (i ? "," : "") + json_string(texts[i]);
  return list + "]";
}

// The host's report on one line: raw newlines only ever stand between tokens.
std::string one_line(std::string json) {
  std::string line;
  line.reserve(json.size());
  for (char c : json)
    if (c != '\n') line += c;
  return line;
}

}  // namespace

// The only raw newline is the one added at the end, so a reader can split the output by lines.
std::string format_json(const FileResult& r) {
  std::string json = "{\"input\":" + json_string(r.input) + ",\"output\":" + json_string(r.output) +
                     ",\"outcome\":\"" + name_of(r.outcome) + "\",\"error\":" +
                     (r.outcome == FileOutcome::Written ? "null" : json_string(r.error)) +
                     ",\"seconds\":{\"read\":" + json_number(r.read_seconds) + ",\"run\":" +
                     json_number(r.run_seconds) + ",\"write\":" + json_number(r.write_seconds) +
                     "},\"notes\":" + json_list(r.notes) + ",\"messages\":" + json_list(r.messages) +
                     ",\"run\":" + (r.report ? one_line(host::format_json(*r.report)) : "null") + "}";
  return json + "\n";
}

// A single file without a report gives an empty text; its error is not repeated here.
std::string format_text(const FileResult& r, bool many) {
  std::string text;
  if (many) text = "== " + host::printable(r.input) + " -> " + host::printable(r.output) + "\n";
  if (r.report) text += host::format_text(*r.report);
  else if (many) text += "not run: " + r.error + "\n";
  return text;
}

}  // namespace cli
