// nivrel-run's work: which file goes where, and the files worked on at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/file_report.h"
#include "cli/filter_run.h"
#include "files/image_io.h"
#include "cli/interrupt.h"
#include "cli/memory_budget.h"
#include "cli/options.h"
#include "cli/progress_bar.h"
#include "host/process.h"

namespace cli {

struct Job {
  std::string input;   // "-": standard input
  std::string output;  // "-": standard output
  FileFormat format = FileFormat::Png;
  std::string refusal;  // set: this file cannot be done (the run goes on); why, in one line
};

// Exit statuses: how the command was written, or what happened to a file.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Plan {
  std::vector<Job> jobs;
  std::vector<std::string> skipped;  // folders named without -r, files named as outputs: one line each
  std::string error;                 // one line: why the command line cannot be carried out
  int status = 0;                    // with an error: kExitUsage or kExitFailure
};

// Decides every output before any work: names (the input's base name, with
// --suffix, the input's extension where its format holds alpha, else .png;
// under -o DIR with -r the tree below each folder named), formats, and the
// refusals: a format without alpha, two inputs meeting in one output, an
// output that would replace an input among many (but with --in-place), an
// unwritable folder, an image bound for or read from a terminal. Makes DIR
// when it is missing.
Plan plan_jobs(const Options& options);

// What each file's work needs besides its names.
struct WorkContext {
  const Options& options;
  FilterSettings filter;
  const InterruptGuard* guard = nullptr;
  ProgressDisplay* display = nullptr;
  unsigned encoder_threads = 0;  // 0: one per core
  MemoryBudget* budget = nullptr;  // shared by the workers; nullptr: none
};

// What the worker doing a file adds to its work.
struct FileHooks {
  // Before the file's memory is asked for: what the worker holds while it
  // waits for that memory is taken here, never after the grant.
  std::function<void()> before_read;
  std::function<void(host::Settings&)> before_run;  // on the run's host settings, before the plug-in starts
  std::function<void()> after_run;                  // once the plug-in's run has ended, before the write
};

// Reads, filters and writes one file; never throws for a bad file.
FileResult process_file(const Job& job, size_t index, const WorkContext& context, const FileHooks& hooks = {});

// process_file, with anything thrown made the file's failure.
FileResult process_file_safely(const Job& job, size_t index, const WorkContext& context,
                               const FileHooks& hooks = {}) noexcept;

// The order in which `workers` begin the jobs, as indices into `jobs`: the
// longest first (by their headers), so that none begins last and holds up
// the end while the others have nothing left to do; the order given for one
// worker, or for no more jobs than workers. Files are told in the order given
// all the same.
std::vector<size_t> work_order(const std::vector<Job>& jobs, int workers);

// Whether a plug-in started ahead with `started_with` may serve a run that
// asks for `asked`: only when every launch option is the same, so that the
// plug-in sees what it would have seen had it been started for that run.
bool may_hand_over(const host::LaunchOptions& started_with, const host::LaunchOptions& asked);

// Works on `workers` files at once, in the order given, and calls `on_done`
// (one call at a time) for each file in that order, as soon as it and the
// files before it have ended. After an interrupt no file is begun.
// Each worker starts the plug-in for its next file while it writes the one
// before (each process still serves one run, as started for it).
std::vector<FileResult> run_jobs(const std::vector<Job>& jobs, int workers, const WorkContext& context,
                                 const std::function<void(const FileResult&)>& on_done);

}  // namespace cli
