// nivrel-run: runs the Nivrel plug-in on image files through the headless host.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <vector>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/batch.h"
#include "cli/file_report.h"
#include "files/image_io.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/plugin_search.h"
#include "cli/progress_bar.h"
#include "host/elf.h"
#include "files/printable.h"
#include "host/report.h"
#include "host/session.h"

namespace {

constexpr const char* kProgram = "nivrel-run";
using cli::kExitFailure;
using cli::kExitUsage;

// One line on stderr: an error, a note or the run's summary.
void tell(const std::string& line) { std::cerr << kProgram << ": " << line << '\n'; }

int fail(int status, const std::string& message) {
  tell(message);
  return status;
}

bool is_elf(const std::string& path) {
  try {
    host::read_elf_facts(path);
    return true;
  } catch (const host::ElfError&) {
    return false;
  }
}

// For a plug-in named beside --gimp: "" when it links that series' libgimp
// alone, or is no ELF file (a script standing in for a plug-in starts as it
// is); else why it is refused.
std::string series_mismatch(const std::string& plugin, host::Protocol wanted) {
  host::ElfFacts facts;
  try {
    facts = host::read_elf_facts(plugin);
  } catch (const host::ElfError&) {
    return "";
  }
  const host::Protocol other = wanted == host::Protocol::Gimp3 ? host::Protocol::Gimp2 : host::Protocol::Gimp3;
  auto links = [&facts](host::Protocol series) {
    return std::find(facts.needed.begin(), facts.needed.end(), host::libgimp_of(series)) != facts.needed.end();
  };
  const bool links_wanted = links(wanted), links_other = links(other);
  if (links_wanted && !links_other) return "";
  const std::string gimp = std::to_string(static_cast<int>(wanted));
  if (links_other && !links_wanted)
    return host::printable(plugin) + " is a " + host::name_of(other) + " plug-in, not one for --gimp " + gimp +
           " (use --gimp " + std::to_string(static_cast<int>(other)) + ", or name a " + host::name_of(wanted) +
           " plug-in)";
  return host::printable(plugin) + " is not a " + host::name_of(wanted) + " plug-in: it links " +
         (links_wanted ? "both libgimp-2.0.so.0 and libgimp-3.0.so.0" : std::string("no ") + host::libgimp_of(wanted)) +
         " (name a " + host::name_of(wanted) + " plug-in with --plugin PATH)";
}

// Each file at work holds about a dozen descriptors (the plug-in's pipes,
// its stderr file and pidfd, shared memory, the input, the output and its
// folder, and the four of the plug-in its worker starts ahead for the next
// file); the soft limit is raised to the hard one first.
int workers_the_descriptors_allow() {
  constexpr rlim_t kEachWorker = 16, kReserved = 32;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1 << 20;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(1 << 20, limit.rlim_cur > kReserved + kEachWorker
                                                        ? (limit.rlim_cur - kReserved) / kEachWorker
                                                        : 1));
}

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

host::Settings settings_from(const cli::Options& options, int cancel_fd) {
  host::Settings settings;
  settings.tile_width = options.tile_width;
  settings.tile_height = options.tile_height;
  settings.time_limit = std::chrono::seconds(options.timeout_seconds);
  settings.run_limit = std::chrono::seconds(options.run_limit_seconds);
  settings.cancel_fd = cancel_fd;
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
  std::cout.clear();
  return false;
}

void note_lost_report() {
  std::cerr << kProgram << ": note: the report could not be written to the standard output\n";
}

int query(const cli::Options& options, const std::string& plugin, host::Protocol protocol) {
  cli::InterruptGuard guard;
  host::Host host(settings_from(options, guard.fd()));
  host::QueryReport report = protocol == host::Protocol::Gimp3 ? host.query3(plugin) : host.query(plugin);
  if (guard.interrupted()) {
    tell("interrupted by " + cli::signal_name(guard.signal_number()) + "; nothing was written");
    return 128 + guard.signal_number();
  }
  const bool reported = print_report(options.report == cli::ReportFormat::Json ? host::format_json(report)
                                                                               : host::format_text(report));
  if (!reported) note_lost_report();
  if (!report.succeeded())
    return fail(kExitFailure, "query of " + host::printable(plugin) + " failed: " + report.failure +
                                  cli::limit_hint(report.limit_reached));
  return 0;
}

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Notes that many files share are shown once each, then summed up at the end.
class NoteSummary {
 public:
  // True when this note is to be shown now.
  bool first(const cli::Note& note) {
    auto [at, fresh] = counts_.emplace(note.kind_text(), 0);
    if (fresh && !note.once_a_run) order_.push_back(note.kind_text());
    return at->second++ == 0;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    for (const std::string& kind : order_)
      if (size_t more = counts_.at(kind) - 1; more > 0)
        lines.push_back("note: " + plural(more, "more file", "more files") + " the same: " + kind);
    return lines;
  }

 private:
  std::map<std::string, size_t> counts_;
  std::vector<std::string> order_;
};

struct Tally {
  size_t written = 0, skipped = 0, failed = 0;
};

// The run's last line, if any, and its exit status.
int finish(const cli::Options& options, const cli::Plan& plan, const Tally& tally, const cli::InterruptGuard& guard,
           double seconds) {
  if (guard.interrupted()) {
    const std::string signal = cli::signal_name(guard.signal_number());
    if (!options.many()) {
      const std::string& output = plan.jobs[0].output;
      const std::string name = cli::shown_name(output, "the standard output");
      tell("interrupted by " + signal +
           (tally.written ? " after " + name + " was written" : "; " + name + " was not written"));
    } else {
      tell("interrupted by " + signal + "; " + plural(tally.written, "file was", "files were") + " written, " +
           std::to_string(plan.jobs.size() - tally.written) + " not");
    }
    return 128 + guard.signal_number();
  }
  if (options.many() && options.verbosity != cli::Verbosity::Quiet) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    std::string summary = std::to_string(tally.written) + " of " + plural(plan.jobs.size(), "file", "files") +
                          " written in " + time;
    if (tally.skipped) summary += "; " + std::to_string(tally.skipped) + " skipped, their outputs existing (-n)";
    if (tally.failed) summary += "; " + std::to_string(tally.failed) + " failed";
    tell(summary);
  }
  return tally.failed ? kExitFailure : 0;
}

int run(const cli::Options& options, const std::string& plugin, host::Protocol protocol) {
  cli::Plan plan = cli::plan_jobs(options);
  if (!plan.error.empty()) return fail(plan.status ? plan.status : kExitUsage, plan.error);
  const bool quiet = options.verbosity == cli::Verbosity::Quiet;
  const bool verbose = options.verbosity == cli::Verbosity::Verbose;
  if (!quiet)
    for (const std::string& line : plan.skipped) tell(line);

  cli::InterruptGuard guard;
  if (!guard.ok()) return fail(kExitFailure, "cannot set up signal handling: " + std::string(std::strerror(errno)));

  const int cores = usable_cores();
  const int jobs = static_cast<int>(plan.jobs.size());
  const int workers =
      std::max(1, std::min({options.jobs > 0 ? options.jobs : cores, jobs, workers_the_descriptors_allow()}));
  // Each file's decoding and encoding gets its share of the cores.
  const int threads_each = std::max(1, cores / workers);
  cli::set_image_threads(threads_each);

  const auto started = std::chrono::steady_clock::now();
  cli::ProgressDisplay display(quiet ? -1 : STDERR_FILENO, jobs);
  std::vector<uint64_t> sizes;
  for (const auto& job : plan.jobs) {
    struct stat st {};
    sizes.push_back(job.input != "-" && stat(job.input.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
  }
  display.set_file_sizes(sizes);
  cli::MemoryBudget budget(options.memory_bytes.value_or(cli::default_memory_budget()));
  cli::WorkContext context{options, {}, &guard, &display, static_cast<unsigned>(threads_each), nullptr};
  context.budget = &budget;
  context.filter.plugin = plugin;
  context.filter.protocol = protocol;
  context.filter.host = settings_from(options, guard.fd());
  context.filter.selection = options.selection;
  context.filter.run_mode = options.run_mode;
  context.filter.color = options.color;

  bool reported = true;
  NoteSummary notes;
  auto say = [&display](const std::string& line) { display.print_line(std::string(kProgram) + ": " + line); };
  auto on_done = [&](const cli::FileResult& result) {
    if (!quiet) {
      for (const auto& message : result.messages) say("message from the plug-in: " + host::printable(message));
      for (const auto& note : result.notes)
        if (verbose || !options.many() || notes.first(note)) say("note: " + note.line());
    }
    if (result.outcome == cli::FileOutcome::Failed) say(result.error);
    if (result.outcome == cli::FileOutcome::Skipped && !options.many() && !quiet) say("skipped: " + result.error);
    if (verbose && result.outcome != cli::FileOutcome::Failed) say(cli::format_line(result));  // a failure has its line
    if (options.report == cli::ReportFormat::Json)
      reported = print_report(cli::format_json(result, options.trace)) && reported;
    else if (options.report == cli::ReportFormat::Text)
      reported = print_report(cli::format_text(result, options.trace)) && reported;
  };
  std::vector<cli::FileResult> results = cli::run_jobs(plan.jobs, workers, context, on_done);

  Tally tally;
  for (const auto& result : results) {
    tally.written += result.outcome == cli::FileOutcome::Written;
    tally.skipped += result.outcome == cli::FileOutcome::Skipped;
    tally.failed += result.outcome == cli::FileOutcome::Failed;
  }
  display.finish(!guard.interrupted() && tally.failed == 0);
  if (!reported) note_lost_report();
  for (const std::string& line : notes.lines()) tell(line);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return finish(options, plan, tally, guard, seconds);
}

// Files of a few megabytes come and go by the hundred, on as many threads as
// there are cores. Left to itself, malloc hands each buffer of 128 KiB and up
// fresh pages from the kernel and gives them back when it is freed, and every
// return (munmap, madvise) and every first write after a read of such a page
// stops all the cores this process runs on to flush their TLBs: for a folder
// of small files that cost about as much CPU time as compressing them.
// Buffers below 4 MiB are kept for reuse instead, up to 32 MiB free at the
// top of each arena; bigger ones still come from the kernel and go back at once.
void keep_small_buffers_for_reuse() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

// Opens /dev/null on any of descriptors 0 to 2 that is closed, so that no
// descriptor this program opens (a pipe, an output) takes that number and
// gets what was meant for the standard streams. True when stdout was closed.
bool open_closed_standard_descriptors() {
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    stdout_closed |= fd == STDOUT_FILENO;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) _exit(kExitFailure);  // nothing else can hold it; no stream to tell of it
  }
  return stdout_closed;
}

// Whether the command writes the image or a report to the standard output.
bool writes_standard_output(const cli::Options& options) {
  if (options.action == cli::Action::Query) return true;
  return options.action == cli::Action::Run &&
         (options.report != cli::ReportFormat::None || (!options.many() && options.output == "-"));
}

}  // namespace

int main(int argc, char** argv) {
  const bool stdout_closed = open_closed_standard_descriptors();
  keep_small_buffers_for_reuse();
  // The image is the job: a reader of stdout or stderr that has gone makes
  // those writes fail, never the run. (The plug-in gets the default back.)
  std::signal(SIGPIPE, SIG_IGN);
  cli::ParseResult parsed = cli::parse_options(argc, argv);
  if (!parsed.options) return fail(kExitUsage, parsed.error + "; nivrel-run --help shows the usage");
  const cli::Options& options = *parsed.options;

  if (stdout_closed && writes_standard_output(options))
    return fail(kExitFailure, "standard output is closed; nothing was written");
  if (options.action == cli::Action::Help) {
    std::cout << cli::usage_text();
    return 0;
  }
  if (options.action == cli::Action::Version) {
    std::cout << kProgram << ' ' << NIVREL_VERSION << '\n';
    return 0;
  }

  const host::Protocol wanted = options.gimp == 3 ? host::Protocol::Gimp3 : host::Protocol::Gimp2;
  std::string plugin;
  host::Protocol protocol = wanted;
  if (options.plugin) {
    plugin = *options.plugin;
    protocol = cli::protocol_of(plugin, wanted);
    if (options.gimp)
      if (std::string why = series_mismatch(plugin, wanted); !why.empty()) return fail(kExitUsage, why);
  } else {
    // The build at hand; where both are, 2.10 first (the candidates' order).
    std::vector<std::string> candidates = cli::plugin_candidates(cli::compiled_plugin_search(), options.gimp);
    std::string unusable;  // the first plug-in there that cannot start, and why
    for (const std::string& candidate : candidates) {
      if (!cli::find_plugin({candidate})) continue;
      host::Protocol found = host::Protocol::Gimp2;
      // A script (standing in for a plug-in) starts as it is; an ELF file that cannot start is passed over.
      if (is_elf(candidate)) {
        try {
          found = host::inspect_plugin(candidate).protocol;
        } catch (const host::ElfError& e) {
          if (unusable.empty()) unusable = e.what();
          continue;
        }
      }
      if (options.gimp && found != wanted) continue;
      plugin = candidate;
      protocol = found;
      break;
    }
    if (plugin.empty() && !unusable.empty())
      return fail(kExitFailure, "the installed plug-in cannot run: " + host::printable(unusable) +
                                    " (reinstall it, or name one with --plugin PATH)");
    if (plugin.empty()) {
      std::string tried;
      for (const std::string& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate;
      return fail(kExitFailure, std::string("no ") + (options.gimp ? host::name_of(wanted) + std::string(" ") : "") +
                                    "plug-in found (looked at " + tried + "; use --plugin PATH)");
    }
  }

  if (options.action == cli::Action::Run) cli::start_image_library_when_needed(argv[0]);
  try {
    return options.action == cli::Action::Query ? query(options, plugin, protocol) : run(options, plugin, protocol);
  } catch (const std::exception& e) {
    return fail(kExitFailure, std::string("internal error: ") + e.what());
  }
}
