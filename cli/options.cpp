/*
 * Turns the command line into an Options value or a one-line error text. parse_options walks the
 * words once, putting plain words in ParseState::files and handing those that begin with '-' to
 * parse_option, which may also consume the following word as a value. Values are checked and
 * stored as they are met, and the first bad one ends the parse. Rules that depend on several
 * options or on the number of files wait for finish_parse, because options and files may come in
 * any order. Throughout, an empty error string means success.
 */
#include "cli/options.h"

#include "cli/usage_text.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <limits>
#include <string_view>
#include <vector>

namespace cli {
namespace {

// The largest selection corner or side accepted; keeps x + width within int.
constexpr long long kMaxSelectionValue = 1LL << 30;

// A whole token of decimal digits (and a leading '-' where negatives are
// allowed), within [min, max]; anything else is nullopt.
std::optional<long long> parse_integer(std::string_view text, long long min, long long max) {
  long long value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading space or '+', and reports a number too large for long long through
  // ec. Comparing ptr with end refuses trailing text, so "12x" fails instead of giving 12.
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// Empty fields are kept: "1,,2" gives "1", "" and "2", and an empty text gives one empty field.
// parse_list relies on this, since the empty field then fails in parse_integer instead of
// vanishing from the count. The views point into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    fields.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return fields;
    start = at + 1;
  }
}

// Integers separated by `separator`, exactly `count` of them, each in range.
std::optional<std::vector<long long>> parse_list(std::string_view text, char separator, size_t count,
                                                 long long min, long long max) {
  auto fields = split(text, separator);
  if (fields.size() != count) return std::nullopt;
  std::vector<long long> values;
  for (auto field : fields) {
    auto value = parse_integer(field, min, max);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

std::string bad_value(std::string_view option, std::string_view value, std::string_view expected) {
  return "bad " + std::string(option) + " value '" + std::string(value) + "': expected " +
         std::string(expected);
}

// "800M", "6G", "1.5G" (binary units K, M, G, T; a plain number counts bytes).
std::optional<uint64_t> parse_memory_size(std::string_view text) {
  size_t digits = 0;
  // A sign is not counted as a digit, so "-1G" leaves `digits` at 0 and is refused below.
  while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
    ++digits;
  if (digits == 0 || digits > 18) return std::nullopt;
  std::string_view unit = text.substr(digits);
  // "G", "GB" and "GiB" all come down to "G" and mean the same binary unit. A bare "B" has size 1,
  // so it stays and is refused as an unknown unit.
  if (unit.size() > 1 && (unit.substr(1) == "B" || unit.substr(1) == "iB")) unit = unit.substr(0, 1);
  int shift = 0;
  if (unit == "K" || unit == "k") shift = 10;
  else if (unit == "M" || unit == "m") shift = 20;
  else if (unit == "G" || unit == "g") shift = 30;
  else if (unit == "T" || unit == "t") shift = 40;
  else if (!unit.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod needs a terminated string, which a string_view does not promise, hence the copy. The
  // scan above lets several dots through; for "1.2.3" strtod stops at the second dot, so `end`
  // falls short and the text is refused.
  const std::string number(text.substr(0, digits));
  const double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !(value >= 0)) return std::nullopt;
  // "1.5G" becomes 1.5 * 2^30 = 1610612736 bytes. The bounds below are 64 MiB and 1e18, the upper
  // one keeping the cast to uint64_t in range.
  const double bytes = value * double(uint64_t{1} << shift);
  if (bytes < double(64 << 20) || bytes > 1e18) return std::nullopt;
  return static_cast<uint64_t>(bytes);
}

// The values the plug-in is given: its selection, run mode, colour and tiles; nullopt for another option.
std::optional<std::string> apply_plugin_value(std::string_view name, std::string_view value, Options& options) {
  if (name == "--select") {
    // The list is parsed twice to choose the message. "1,2,3" fails here for its shape, while
    // "0,0,0,5" passes here and fails below because its width is under 1.
    if (!parse_list(value, ',', 4, std::numeric_limits<long long>::min(),
                    std::numeric_limits<long long>::max()))
      return bad_value(name, value, "X,Y,W,H");
    auto v = parse_list(value, ',', 4, 0, kMaxSelectionValue);
    if (!v || (*v)[2] < 1 || (*v)[3] < 1)
      return bad_value(name, value, "X,Y,W,H with X,Y >= 0 and W,H >= 1");
    options.selection = host::Rect{static_cast<int>((*v)[0]), static_cast<int>((*v)[1]),
                                   static_cast<int>((*v)[2]), static_cast<int>((*v)[3])};
  } else if (name == "--mode") {
    if (value == "interactive") {
      options.run_mode = kRunInteractive;
    } else if (value == "noninteractive" || value == "non-interactive") {
      options.run_mode = kRunNonInteractive;
    } else if (value == "last-values") {
      // The named modes are tried first; any other value must be a whole number that fits int32_t,
      // so the cast loses nothing.
      options.run_mode = kRunWithLastValues;
    } else if (auto n = parse_integer(value, std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max())) {
      options.run_mode = static_cast<int32_t>(*n);
    } else {
      return bad_value(name, value, "interactive, noninteractive, last-values or an integer");
    }
  } else if (name == "--color") {
    auto v = parse_list(value, ',', 3, 0, 255);
    if (!v) return bad_value(name, value, "R,G,B, each 0 to 255");
    options.color = {static_cast<uint8_t>((*v)[0]), static_cast<uint8_t>((*v)[1]),
                     static_cast<uint8_t>((*v)[2])};
  } else if (name == "--tile") {
    // The separator is a lower-case 'x': "256x128" gives width 256 and height 128, and "256X128"
    // is refused.
    auto v = parse_list(value, 'x', 2, 1, kMaxTileSide);
    if (!v) return bad_value(name, value, "WxH, each 1 to " + std::to_string(kMaxTileSide));
    options.tile_width = static_cast<int>((*v)[0]);
    options.tile_height = static_cast<int>((*v)[1]);
  } else {
    return std::nullopt;
  }
  return "";
}

// Where things are: the plug-in, the outputs and their format; nullopt for another option.
std::optional<std::string> apply_place_value(std::string_view name, std::string_view value, Options& options) {
  if (name == "--plugin") {
    if (value.empty()) return bad_value(name, value, "the path of the plug-in");
    options.plugin = std::string(value);
  } else if (name == "--output-dir" || name == "-o") {
    if (value.empty()) return bad_value(name, value, "a folder");
    options.output_dir = std::string(value);
  } else if (name == "--suffix") {
    // A slash would make the name reach another folder than the input's.
    if (value.find('/') != std::string_view::npos) return bad_value(name, value, "text without '/'");
    options.suffix = std::string(value);
  } else if (name == "--format") {
    auto format = format_named(value);
    if (!format) return bad_value(name, value, "png, webp, tiff, avif, heif or jxl");
    options.format = format;
  } else {
    return std::nullopt;
  }
  return "";
}

// The counts and limits: jobs, memory, page, series, quality, effort, waits; nullopt for another option.
std::optional<std::string> apply_number_value(std::string_view name, std::string_view value, Options& options) {
  if (name == "--jobs" || name == "-j") {
    auto v = parse_integer(value, 1, kMaxJobs);
    if (!v) return bad_value(name, value, "a number of files, 1 to " + std::to_string(kMaxJobs));
    options.jobs = static_cast<int>(*v);
  } else if (name == "--memory") {
    auto v = parse_memory_size(value);
    if (!v) return bad_value(name, value, "a size such as 6G or 800M, at least 64M");
    options.memory_bytes = *v;
  } else if (name == "--page") {
    auto v = parse_integer(value, 1, kMaxPage);
    if (!v) return bad_value(name, value, "a page number from 1");
    // Pages count from 1 on the command line and from 0 in Options, so "--page 1" stores 0.
    options.page = static_cast<int>(*v - 1);
  } else if (name == "--gimp") {
    if (value != "2" && value != "3") return bad_value(name, value, "2 or 3");
    options.gimp = value == "2" ? 2 : 3;
  } else if (name == "--quality" || name == "-Q") {
    auto v = parse_integer(value, 1, 100);
    if (!v) return bad_value(name, value, "a quality from 1 to 100");
    options.quality = static_cast<int>(*v);
  } else if (name == "--png-effort") {
    auto v = parse_integer(value, 1, 9);
    if (!v) return bad_value(name, value, "1 (fastest) to 9 (smallest)");
    options.png_effort = static_cast<int>(*v);
  } else if (name == "--timeout") {
    auto v = parse_integer(value, 1, kMaxTimeoutSeconds);
    if (!v) return bad_value(name, value, "whole seconds, 1 to " + std::to_string(kMaxTimeoutSeconds));
    options.timeout_seconds = static_cast<int>(*v);
  } else if (name == "--run-limit") {
    auto v = parse_integer(value, 1, kMaxTimeoutSeconds);
    if (!v) return bad_value(name, value, "whole seconds, 1 to " + std::to_string(kMaxTimeoutSeconds));
    options.run_limit_seconds = static_cast<int>(*v);
  } else {
    return std::nullopt;
  }
  return "";
}

// Applies one option that takes a value; returns an error text or "".
std::string apply_valued_option(std::string_view name, std::string_view value, Options& options) {
  // Each function answers nullopt for a name it does not know, which moves the search on, and ""
  // for a value it has stored. The first non-null answer is final, so a bad value is never offered
  // to the next function.
  for (auto apply : {apply_plugin_value, apply_place_value, apply_number_value})
    if (std::optional<std::string> error = apply(name, value, options)) return *error;
  return "";
}

bool takes_value(std::string_view name) {
  // parse_option asks this list before it looks for a value. A new valued option must be added
  // both here and to one of the apply functions: missing here it is reported as unknown, missing
  // there its value is dropped without an error.
  for (std::string_view known : {"--select", "--mode", "--color", "--tile", "--plugin", "--timeout", "--run-limit",
                                 "-o", "--output-dir", "--suffix", "--format", "-j", "--jobs", "--memory", "--page",
                                 "--gimp", "-Q", "--quality", "--png-effort"})
    if (name == known) return true;
  return false;
}

// Options that only make sense when running the filter on an image.
bool is_run_only(std::string_view name) {
  // Names are matched exactly as typed, so both the short and the long spelling of an option must
  // be listed. Options left out, such as --plugin, --timeout and --report, stay usable with
  // --query.
  for (std::string_view known : {"--select", "--mode", "--color", "--tile", "-o", "--output-dir", "--suffix",
                                 "--format", "-j", "--jobs", "--memory", "--page", "-Q", "--quality", "--png-effort", "--lossless",
                                 "--strip", "--in-place", "-n", "--no-clobber", "-f", "--force", "-r", "--recursive", "--allow-untrusted"})
    if (name == known) return true;
  return false;
}

// Applies an option that takes no value; false when `name` is none of them.
bool apply_flag(std::string_view name, Options& options) {
  if (name == "-q" || name == "--quiet") {
    options.verbosity = Verbosity::Quiet;
  } else if (name == "-v" || name == "--verbose") {
    options.verbosity = Verbosity::Verbose;
  } else if (name == "-n" || name == "--no-clobber") {
    options.no_clobber = true;
  } else if (name == "-f" || name == "--force") {
    options.force = true;
  } else if (name == "-r" || name == "--recursive") {
    options.recursive = true;
  } else if (name == "--in-place") {
    options.in_place = true;
  } else if (name == "--lossless") {
    options.lossless = true;
  } else if (name == "--trace") {
    options.trace = true;
  } else if (name == "--allow-untrusted") {
    options.untrusted_loaders = true;
  } else {
    return false;
  }
  return true;
}

// "-qr": short options without values, given together.
bool is_flag_cluster(std::string_view arg) {
  // Two-character words such as "-q" are left to apply_flag. Each letter listed here must be a
  // flag that apply_flag knows, because parse_option ignores its result for clusters. One foreign
  // letter disqualifies the whole word, so "-qj4" is not a cluster.
  if (arg.size() < 3 || arg[0] != '-' || arg[1] == '-') return false;
  return arg.substr(1).find_first_not_of("qvnrf") == std::string_view::npos;
}

// Options that cannot be given together; "" or why not.
std::string conflict_of(const Options& options, bool quiet_given, bool verbose_given) {
  // These two come from ParseState because Options::verbosity holds only the last one given and
  // cannot show that both were.
  if (quiet_given && verbose_given) return "-q and -v cannot be given together";
  if (options.quality && options.lossless) return "-Q and --lossless cannot be given together";
  if (options.force && options.no_clobber) return "-f and -n cannot be given together";
  if (options.in_place) {
    if (options.output_dir) return "--in-place and -o cannot be given together (-o writes elsewhere)";
    if (options.suffix) return "--in-place and --suffix cannot be given together (--suffix writes beside)";
    if (options.format) return "--in-place keeps each file's format; to change it, use -o DIR --format FORMAT";
    if (options.no_clobber) return "--in-place and -n cannot be given together (every output exists)";
  }
  return "";
}

ParseResult failure(std::string error) { return {std::nullopt, std::move(error)}; }

// What the words so far have said.
struct ParseState {
  Options options;
  // Plain words in the order given; with exactly two and no option that names outputs, the first
  // is the input and the second the output.
  std::vector<std::string> files;
  std::string run_only_option;  // the first one given, to name it when --query refuses it
  bool options_ended = false;
  bool quiet_given = false, verbose_given = false;

  // What an option given says beyond its own effect.
  void record(std::string_view name) {
    // The |= keeps an earlier true when later options are recorded.
    quiet_given |= name == "-q" || name == "--quiet";
    verbose_given |= name == "-v" || name == "--verbose";
    if (is_run_only(name) && run_only_option.empty()) run_only_option = std::string(name);
  }
};

// --report[=FORMAT] and --strip[=all], whose values come only after '='.
// Sets `handled` when `name` is one of them; "" or why the value is bad.
std::string apply_optional_value(std::string_view name, std::optional<std::string_view> value, ParseState& state,
                                 bool& handled) {
  // Set before the value is checked, so that the caller stops here for a bad value as well as for
  // a good one. With no '=' the next word is left alone: in "--report json", "json" is read as a
  // file name.
  handled = name == "--report" || name == "--strip";
  if (name == "--report") {
    if (!value || *value == "text")
      state.options.report = ReportFormat::Text;
    else if (*value == "json")
      state.options.report = ReportFormat::Json;
    else
      return bad_value(name, *value, "text or json");
  } else if (name == "--strip") {
    if (!value)
      state.options.strip = Strip::AllButProfile;
    else if (*value == "all")
      state.options.strip = Strip::All;
    else
      return bad_value(name, *value, "all (or --strip alone to keep the colour profile)");
    state.record(name);
  }
  return "";
}

// One word that begins with '-' (and the next, when it is the option's
// value); "" or why it cannot be taken.
std::string parse_option(std::string_view arg, int& i, int argc, const char* const* argv, ParseState& state) {
  // Only the bare word matches; "--query=x" goes on and ends as an unknown option.
  if (arg == "--query") {
    state.options.action = Action::Query;
    return "";
  }
  if (is_flag_cluster(arg)) {
    for (char c : arg.substr(1)) {
      // The closing 0 is needed because the array is turned into a string_view by its length up to
      // the terminator.
      const char flag[3] = {'-', c, 0};
      apply_flag(flag, state.options);
      state.record(flag);
    }
    return "";
  }
  std::string_view name = arg;
  std::optional<std::string_view> inline_value;
  // Only long options split at '=', and only at the first one, so "--suffix=a=b" has the value
  // "a=b". In "-o=dir" the value is "=dir", since the short form takes everything after the
  // letter.
  if (auto eq = arg.find('='); eq != std::string_view::npos && arg.substr(0, 2) == "--") {
    name = arg.substr(0, eq);
    // Reading arg[1] relies on parse_options, which passes on only words of at least two
    // characters.
    inline_value = arg.substr(eq + 1);
  } else if (arg[1] != '-' && arg.size() > 2 && (arg[1] == 'j' || arg[1] == 'o' || arg[1] == 'Q')) {
    name = arg.substr(0, 2);  // -j4, -oDIR, -Q90
    inline_value = arg.substr(2);
  }
  bool handled = false;
  // `handled`, not the error text, decides the return, because an accepted --report or --strip
  // also yields "".
  if (std::string error = apply_optional_value(name, inline_value, state, handled); handled) return error;
  // A flag with a value attached is not applied: "--force=yes" skips this branch and is reported
  // as unknown below.
  if (!inline_value && apply_flag(name, state.options)) {
    state.record(name);
    return "";
  }
  if (!takes_value(name)) return "unknown option '" + std::string(arg) + "'";
  std::string_view value;
  // An attached value counts even when empty, so "--suffix=" does not consume the next word.
  if (inline_value)
    value = *inline_value;
  else if (i + 1 < argc)
    value = argv[++i];
  else
    return "option " + std::string(name) + " needs a value";
  if (auto error = apply_valued_option(name, value, state.options); !error.empty()) return error;
  // Recorded under the bare name, without its value, so that "-j4" matches "-j" in is_run_only.
  state.record(name);
  return "";
}

// The files named, as inputs and output, checked against the options.
ParseResult finish_parse(ParseState& state) {
  Options& options = state.options;
  std::vector<std::string>& files = state.files;
  // A query takes no files and no run-only options, and it returns before the file rules below,
  // which would demand an input.
  if (options.action == Action::Query) {
    if (!state.run_only_option.empty()) return failure(state.run_only_option + " cannot be used with --query");
    if (!files.empty()) return failure("unexpected argument '" + files.front() + "' with --query");
    return {options, ""};
  }
  if (std::string conflict = conflict_of(options, state.quiet_given, state.verbose_given); !conflict.empty())
    return failure(conflict);
  // Tracing needs some report, so text is the default; a format chosen with --report is kept.
  if (options.trace && options.report == ReportFormat::None) options.report = ReportFormat::Text;
  // Here every plain word is an input and none is an output. "-" is refused because it has no file
  // name to derive an output name from.
  if (options.many()) {
    if (files.empty()) return failure("missing input files");
    for (const auto& file : files)
      if (file == "-")
        return failure(files.size() == 1 ? "standard input ('-') has no name to give its output; use - OUT, or - - "
                                           "for the standard output"
                                         : "standard input ('-') cannot be one of several inputs; give it alone as "
                                           "- OUT");
    // The move empties state.files, which is not read again before the return.
    options.inputs = std::move(files);
    return {options, ""};
  }
  // From here exactly two files are wanted. The checks run from none to too many, so files[0] and
  // files[1] both exist once they have passed. "-" is let through in either place.
  if (files.empty()) return failure("missing input and output files (IN OUT, or IN... -o DIR)");
  if (options.recursive) return failure("-r needs -o DIR, --suffix TEXT or --in-place to name its outputs");
  if (files.size() == 1) return failure("missing output file after '" + files[0] + "' (or -o DIR)");
  if (files.size() > 2)
    return failure("unexpected argument '" + files[2] + "' (several inputs need -o DIR, --suffix TEXT or --in-place)");
  options.inputs = {files[0]};
  options.output = files[1];
  return {options, ""};
}

}  // namespace

ParseResult parse_options(int argc, const char* const* argv) {
  ParseState state;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" is shorter than two characters and so counts as a file, as does an empty word.
    // After "--" every word is a file, even one such as "-q".
    if (state.options_ended || arg.size() < 2 || arg[0] != '-') {
      state.files.emplace_back(arg);
    } else if (arg == "--") {
      state.options_ended = true;
    } else if (arg == "-h" || arg == "--help" || arg == "--version" || arg == "-V") {
      // Help and version return at once, so later words are not checked: "-h --bogus" shows the
      // help, while "--bogus -h" fails on the first word.
      state.options.action = arg == "-h" || arg == "--help" ? Action::Help : Action::Version;
      return {state.options, ""};
    } else if (std::string error = parse_option(arg, i, argc, argv, state); !error.empty()) {
      return failure(error);
    }
  }
  return finish_parse(state);
}

std::string usage_text() { return kUsageText; }

}  // namespace cli
