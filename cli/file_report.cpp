/*
 * Turns the result of one file into a report: a JSON object on one line for tools, or a line for
 * people, either with the host's run report added on request. Small helpers render single values
 * and the formatting functions join them in a fixed order. A size, count or format that is zero or
 * empty counts as not known: JSON shows null, the line for people leaves it out. No state is kept
 * between calls.
 */
#include "cli/file_report.h"

#include <cstdio>

#include "files/printable.h"
#include "host/report.h"

namespace cli {
namespace {

using host::json_string;

const char* name_of(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::Written: return "written";
    case FileOutcome::Skipped: return "skipped";
    case FileOutcome::Failed: return "failed";
    case FileOutcome::Interrupted: return "interrupted";
  }
  return "failed";
}

// A negative value or a NaN fails the comparison and is written as 0.000000, since JSON has no
// NaN.
std::string json_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value >= 0 ? value : 0.0);
  return text;
}

// Zero means not known here, so an empty file's size is null too. The index must not come through
// here, as 0 is a real index.
std::string json_count(uint64_t value) { return value ? std::to_string(value) : "null"; }
std::string json_text(const std::string& text) { return text.empty() ? "null" : json_string(text); }

template <typename T, typename Text>
std::string json_list(const std::vector<T>& items, Text text) {
  std::string list = "[";
  for (size_t i = 0; i < items.size(); ++i) list += (i ? "," : "") + json_string(text(items[i]));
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

// The steps are binary but the units decimal: 1048576 bytes give "1.0 MB", while 1000000 still
// give "1000 kB" and 9999 give "9999 B".
std::string bytes_text(uint64_t bytes) {
  char text[32];
  if (bytes >= 10 << 20)
    std::snprintf(text, sizeof text, "%.0f MB", bytes / 1e6);
  else if (bytes >= 1 << 20)
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  else if (bytes >= 10000)
    std::snprintf(text, sizeof text, "%.0f kB", bytes / 1e3);
  else
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  return text;
}

// "JPEG, 1.2 MB" with what is known.
std::string file_text(const std::string& format, uint64_t bytes) {
  // The result brings its own leading space, so callers append it directly; with neither part
  // known it is empty and leaves no stray parentheses.
  std::string text = format;
  if (bytes) text += (text.empty() ? "" : ", ") + bytes_text(bytes);
  return text.empty() ? "" : " (" + text + ")";
}

}  // namespace

std::string shown_name(const std::string& path, const char* dash) {
  if (path.empty()) return "\"\"";
  return path == "-" ? std::string(dash) : host::printable(path);
}

std::string format_json(const FileResult& r, bool trace) {
  // The error is null by outcome, not by emptiness: a file that was not written has a string here
  // even when no reason was set.
  std::string json = "{\"index\":" + std::to_string(r.index) + ",\"input\":" + json_string(r.input) +
                     ",\"output\":" + json_string(r.output) + ",\"outcome\":\"" + name_of(r.outcome) +
                     "\",\"error\":" + (r.outcome == FileOutcome::Written ? "null" : json_string(r.error)) +
                     ",\"width\":" + json_count(r.width) + ",\"height\":" + json_count(r.height) +
                     ",\"bands\":" + json_count(r.bands) + ",\"depth\":" + json_count(r.depth) +
                     ",\"input_format\":" + json_text(r.input_format) + ",\"input_bytes\":" +
                     json_count(r.input_bytes) + ",\"output_format\":" + json_text(r.output_format) +
                     ",\"output_bytes\":" + json_count(r.output_bytes) + ",\"seconds\":{\"read\":" +
                     json_number(r.read_seconds) + ",\"run\":" + json_number(r.run_seconds) + ",\"write\":" +
                     json_number(r.write_seconds) + "},\"notes\":" +
                     json_list(r.notes, [](const Note& n) { return n.line(); }) +
                     ",\"messages\":" + json_list(r.messages, [](const std::string& m) { return m; });
  // With trace the key is there even without a run, so readers can rely on it. The host's JSON may
  // span lines and would break the rule of one object per line.
  if (trace) json += ",\"run\":" + (r.report ? one_line(host::format_json(*r.report)) : std::string("null"));
  return json + "}\n";
}

std::string format_line(const FileResult& r) {
  std::string line = shown_name(r.input, "standard input") + file_text(r.input_format, r.input_bytes);
  // The width stays 0 until the picture is read, so a file that failed earlier shows no size.
  if (r.width > 0) {
    line += " " + std::to_string(r.width) + "x" + std::to_string(r.height) + " " +
            (r.bands == 4 ? "RGBA" : "RGB") + " " + std::to_string(r.depth) + "-bit";
  }
  switch (r.outcome) {
    case FileOutcome::Written: {
      char times[96];
      // The total is the sum of the three phases, not the time elapsed: 0.10, 1.50 and 0.25 give
      // 1.85.
      std::snprintf(times, sizeof times, " in %.2f s (read %.2f, run %.2f, write %.2f)",
                    r.read_seconds + r.run_seconds + r.write_seconds, r.read_seconds, r.run_seconds,
                    r.write_seconds);
      line += " -> " + shown_name(r.output, "standard output") + file_text(r.output_format, r.output_bytes) + times;
      break;
    }
    case FileOutcome::Skipped: line += ": skipped, " + r.error; break;
    case FileOutcome::Failed: line += ": failed: " + r.error; break;
    case FileOutcome::Interrupted: line += ": interrupted"; break;
  }
  return line;
}

std::string format_text(const FileResult& r, bool trace) {
  std::string text = format_line(r) + "\n";
  if (trace && r.report) text += host::format_text(*r.report);
  return text;
}

}  // namespace cli
