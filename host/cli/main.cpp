// nivrel-run: runs the Nivrel plug-in on a PNG file through the headless host.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "host/cli/interrupt.h"
#include "host/cli/options.h"
#include "host/cli/output_file.h"
#include "host/cli/plugin_search.h"
#include "host/cli/png_io.h"
#include "host/cli/progress_bar.h"
#include "host/report.h"
#include "host/session.h"

namespace {

// Runs a plug-in procedure on one picture, or only queries the plug-in, and turns each outcome
// into an exit status. After main has parsed the options and settled on a plug-in path, control
// goes to query or to run. In run the decoded pixels become a layer held by the host, the plug-in
// works on that layer, and finish_run fetches it back by its id and writes it out. An
// InterruptGuard spans each path: its descriptor goes into the waits as the cancel signal, and it
// is asked after them whether a signal came.
constexpr const char* kProgram = "nivrel-run";
constexpr const char* kProcedure = "plug_in_nivrel";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Hands the status back so that a caller can report and leave in one statement.
int fail(int status, const std::string& message) {
  std::cerr << kProgram << ": " << message << '\n';
  return status;
}

// The switch has no default, so a value outside the five listed falls through to the last return.
const char* name_of(host::wire2::Status status) {
  switch (status) {
    case host::wire2::Status::ExecutionError: return "EXECUTION_ERROR";
    case host::wire2::Status::CallingError: return "CALLING_ERROR";
    case host::wire2::Status::PassThrough: return "PASS_THROUGH";
    case host::wire2::Status::Success: return "SUCCESS";
    case host::wire2::Status::Cancel: return "CANCEL";
  }
  return "an unknown status";
}

// Leaves cancel_fd alone: it comes from the caller's own InterruptGuard, so query and run each set
// it before they build the Host.
host::Settings settings_from(const cli::Options& options) {
  host::Settings settings;
  settings.tile_width = options.tile_width;
  settings.tile_height = options.tile_height;
  settings.time_limit = std::chrono::seconds(options.timeout_seconds);
  return settings;
}

// Writes a report to stdout. A reader that has gone (`| head`) costs the
// report only: the caller carries on, and says so once its work is done.
bool print_report(const std::string& text) {
  host::SigpipeBlock no_sigpipe;
  std::cout << text;
  std::cout.flush();
  if (std::cout) return true;
  if (errno == EPIPE) no_sigpipe.note_raised();
  // A stream that has failed refuses all further output until its error state is cleared.
  std::cout.clear();
  return false;
}

void note_lost_report() {
  std::cerr << kProgram << ": note: the report could not be written to the standard output\n";
}

// The status follows the shell's convention of 128 plus the signal number, so SIGINT (2) gives
// 130. An empty output means there was no file to write, as in a query.
int interrupted(const cli::InterruptGuard& guard, const std::string& output) {
  const int signal = guard.signal_number();
  std::cerr << kProgram << ": interrupted by " << cli::signal_name(signal) << "; "
            << (output.empty() ? std::string("nothing was written") : output + " was not written") << '\n';
  return 128 + signal;
}

int query(const cli::Options& options, const std::string& plugin) {
  cli::InterruptGuard guard;
  host::Settings settings = settings_from(options);
  settings.cancel_fd = guard.fd();
  host::Host host(settings);
  host::QueryReport report = host.query(plugin);
  // Asked before the report is looked at, so that a query cut short by a signal ends with the
  // signal's status and not as a failed query.
  if (guard.interrupted()) return interrupted(guard, "");
  // Printed for a failed query too; the failure is reported after it and decides the exit status.
  const bool reported = print_report(options.report == cli::ReportFormat::Json ? host::format_json(report)
                                                                               : host::format_text(report));
  if (!reported) note_lost_report();
  if (!report.succeeded()) return fail(kExitFailure, "query of " + plugin + " failed: " + report.failure);
  return 0;
}

int finish_run(const cli::Options& options, const host::RunReport& report, const host::Host& host,
               int32_t layer_id, host::PixelFormat input_format, cli::OutputFile& output,
               const cli::InterruptGuard& guard);

int run(const cli::Options& options, const std::string& plugin) {
  cli::InterruptGuard guard;
  if (!guard.ok()) return fail(kExitFailure, "cannot set up signal handling: " + std::string(std::strerror(errno)));
  // --timeout bounds every wait: for the input's writer, the plug-in, and the output's reader.
  const auto time_limit = std::chrono::seconds(options.timeout_seconds);
  // One fixed point in time shared by reading the input and opening the output: with a timeout of
  // 60 seconds, an input that took 45 to arrive leaves 15 for the opening.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;

  cli::ReadResult input = cli::read_png(options.input, {deadline, guard.fd()});
  // Must come before the check for an image: read_png also returns no image when a signal ends its
  // wait, and that would be reported as an unreadable input with status 1.
  if (guard.interrupted()) return interrupted(guard, options.output);
  if (!input.image) return fail(kExitFailure, "cannot read " + options.input + ": " + input.error);
  cli::DecodedPng& png = *input.image;
  if (png.reduced_from_16_bits)
    std::cerr << kProgram << ": note: " << options.input
              << " has 16-bit components; they are reduced to 8 bits\n";

  if (options.selection) {
    const host::Rect& s = *options.selection;
    // Only the corner is checked, so a rectangle that starts inside and reaches past the edge goes
    // through. In an image 100 pixels wide x = 99 passes and x = 100 is refused.
    if (s.x >= png.width || s.y >= png.height)
      return fail(kExitUsage, "--select " + std::to_string(s.x) + "," + std::to_string(s.y) + "," +
                                  std::to_string(s.width) + "," + std::to_string(s.height) +
                                  " lies outside the " + std::to_string(png.width) + "x" +
                                  std::to_string(png.height) + " image");
  }

  // Opened before the run, so that an output that cannot be written costs no run.
  cli::OutputOpenResult opened = cli::OutputFile::open(options.output, {deadline, guard.fd()});
  if (!opened.file) return fail(kExitFailure, "cannot write " + options.output + ": " + opened.error);
  cli::OutputFile& output = *opened.file;

  host::Settings settings = settings_from(options);
  settings.cancel_fd = guard.fd();  // a signal stops the plug-in and rolls the run back
  host::Host host(settings);
  const int32_t image_id = host.images().create_image(png.width, png.height);
  // The pixels are moved out here, so from now on only the other fields of png, such as its
  // format, may be used.
  const int32_t layer_id =
      host.images().add_drawable(image_id, png.format, png.width, png.height, 0, 0, std::move(png.pixels));
  if (layer_id == 0) return fail(kExitFailure, "cannot make a layer of " + options.input);
  if (options.selection) host.images().set_selection(image_id, options.selection);

  // Scales 0 to 255 onto 0.0 to 1.0, so 51 becomes 0.2 and 255 becomes 1.0; the alpha is fixed at
  // opaque.
  const host::wire2::Color color{options.color[0] / 255.0, options.color[1] / 255.0,
                                options.color[2] / 255.0, 1.0};
  const std::vector<host::wire2::Param> args{
      host::wire2::Param::int32(options.run_mode),
      host::wire2::Param::id(host::wire2::ParamType::Image, image_id),
      host::wire2::Param::id(host::wire2::ParamType::Drawable, layer_id),
      host::wire2::Param::color(color),
  };

  // Declared outside the block because it is needed after the bar is gone.
  host::RunReport report;
  {
    std::optional<cli::ProgressBar> bar;
    host::RunObserver observer;
    // With stderr sent to a file or pipe there is no bar and on_progress stays unset. The callback
    // holds bar by reference, which is sound because bar is declared before observer and so
    // outlives it.
    if (isatty(STDERR_FILENO)) {
      bar.emplace(stderr);
      observer.on_progress = [&bar](const host::ProgressEvent& event) { bar->show(event); };
    }
    report = host.run(plugin, kProcedure, args, observer);
    // Fills the bar only after a run that succeeded and had reported progress, so that an
    // interrupted or failed run is not shown as complete.
    if (bar && !guard.interrupted() && report.succeeded() && !report.progress.empty()) bar->update(1.0);
  }  // the bar ends its line before anything else reaches stderr

  if (guard.interrupted()) return interrupted(guard, options.output);
  for (const std::string& message : report.messages)
    std::cerr << kProgram << ": message from the plug-in: " << message << '\n';
  // With no report asked for, the first test already yields true, so nothing is printed and no
  // loss is noted later.
  const bool reported = options.report == cli::ReportFormat::None ||
                        print_report(options.report == cli::ReportFormat::Json ? host::format_json(report)
                                                                               : host::format_text(report));
  const int status = finish_run(options, report, host, layer_id, png.format, output, guard);
  if (!reported) note_lost_report();
  return status;
}

// Every check that can refuse the result comes before write_png, which alone commits the output,
// so an early return leaves it uncommitted.
int finish_run(const cli::Options& options, const host::RunReport& report, const host::Host& host,
               int32_t layer_id, host::PixelFormat input_format, cli::OutputFile& output,
               const cli::InterruptGuard& guard) {
  if (!report.succeeded()) return fail(kExitFailure, "the plug-in run failed: " + report.failure);
  // A run can succeed as a run and still bring back no status, or one other than Success; both end
  // as failures here.
  std::optional<host::wire2::Status> status = report.status();
  if (!status) return fail(kExitFailure, std::string(kProcedure) + " returned no status");
  if (*status != host::wire2::Status::Success)
    return fail(kExitFailure, std::string(kProcedure) + " returned " + name_of(*status));

  // Looked up again by id, and its own format and size are used below, since they describe the
  // pixels as they are after the run.
  const host::Drawable* layer = host.images().drawable(layer_id);
  if (!layer) return fail(kExitFailure, "the layer is gone after the run");
  if (!host::is_rgb(input_format))
    std::cerr << kProgram << ": note: " << options.input
              << " is grayscale; the filter works on RGB images, so only an alpha channel was added\n";
  // The run may have outlasted the first deadline: with a timeout of 60 seconds and a run of 90,
  // the write would start with its time already gone.
  output.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds));
  // to_rgba widens every format to four bytes a pixel, so a gray 90 becomes 90, 90, 90, 255;
  // write_png refuses a buffer that is not width x height x 4 bytes.
  cli::WriteResult written = cli::write_png(output, cli::to_rgba(layer->format, layer->pixels), layer->width,
                                            layer->height);
  // Asked before the write error, so that a write stopped by a signal counts as an interruption.
  if (guard.interrupted()) {
    if (written.ok()) {  // too late to undo: say what happened and when
      std::cerr << kProgram << ": interrupted by " << cli::signal_name(guard.signal_number()) << " after "
                << options.output << " was written\n";
      return 128 + guard.signal_number();
    }
    return interrupted(guard, options.output);
  }
  if (!written.ok()) return fail(kExitFailure, "cannot write " + options.output + ": " + written.error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The image is the job: a reader of stdout or stderr that has gone makes
  // those writes fail, never the run. (The plug-in gets the default back.)
  std::signal(SIGPIPE, SIG_IGN);
  cli::ParseResult parsed = cli::parse_options(argc, argv);
  if (!parsed.options) return fail(kExitUsage, parsed.error);
  const cli::Options& options = *parsed.options;

  // Help and version are answered before the search, so they work where no plug-in is installed.
  if (options.action == cli::Action::Help) {
    std::cout << cli::usage_text();
    return 0;
  }
  if (options.action == cli::Action::Version) {
    std::cout << kProgram << ' ' << NIVREL_VERSION << '\n';
    return 0;
  }

  std::string plugin;
  // A path given by the user is taken as it stands; only the searched candidates go through
  // find_plugin.
  if (options.plugin) {
    plugin = *options.plugin;
  } else {
    std::vector<std::string> candidates = cli::plugin_candidates(cli::compiled_plugin_search());
    std::optional<std::string> found = cli::find_plugin(candidates);
    if (!found) {
      std::string tried;
      for (const std::string& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate;
      return fail(kExitFailure, "no plug-in found (looked at " + tried + "; use --plugin PATH)");
    }
    plugin = *found;
  }

  try {
    // Help and Version have returned above, so whatever is not Query is Run. An exception unwinds
    // the chosen function first, destroying its guard and host before the message is printed.
    return options.action == cli::Action::Query ? query(options, plugin) : run(options, plugin);
  } catch (const std::exception& e) {
    return fail(kExitFailure, std::string("internal error: ") + e.what());
  }
}
