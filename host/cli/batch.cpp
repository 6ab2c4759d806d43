/*
 * Turns the options into a list of jobs, one input and one output each, and carries them out on
 * several threads. plan_jobs settles the output names and refuses clashes before any picture is
 * read. The workers of run_jobs then draw indexes from a shared counter, and each job passes
 * through process_file_safely into process_file, which reads the picture, opens the output, runs
 * the filter, encodes and commits. Failures of a file travel as text in its FileResult, so one bad
 * file does not stop the others. An interrupt stops workers from taking further jobs.
 */
#include "host/cli/batch.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include <unistd.h>

#include "host/cli/output_file.h"
#include "host/cli/png_encoder.h"
#include "host/printable.h"
#include "host/process.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// `dash` is what to show for "-", which stands for the standard input or the standard output
// depending on the caller.
std::string shown(const std::string& path, const char* dash) {
  if (path.empty()) return "\"\"";  // an empty name, as the shell would show it
  return path == "-" ? std::string(dash) : host::printable(path);
}

// A path as the file system will resolve it, for telling whether two name the same file.
std::string identity_of(const std::string& path) {
  // weakly_canonical follows links in the part of the path that exists and accepts a missing rest,
  // so an output not made yet can be compared with an input.
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  // Without help from the file system the comparison is by text alone: "/a/x/../b.png" still
  // equals "/a/b.png", but links are not followed.
  return error ? fs::absolute(path).lexically_normal().string() : resolved.string();
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b.tif" gives "a", "b.tif" gives "." and "/b.tif" gives "/", so the result is never empty for
// a path without leading double slashes.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "photo.tif" -> {"photo", ".tif"}; a leading dot is part of the name.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  // The last dot counts: "a.b.tif" splits into "a.b" and ".tif", while ".tif" alone has no
  // extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Returns "" when the folder will do, else the reason it will not. Making a file in a folder takes
// both write and search permission on it, hence the two access bits.
std::string check_folder(const std::string& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return "the output folder " + host::printable(folder) + " does not exist";
  if (!fs::is_directory(folder, error)) return host::printable(folder) + " is not a folder";
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return "cannot write into the folder " + host::printable(folder) + ": " + std::strerror(errno);
  return "";
}

// The standard output, written into as it is: a pipe, or the file the shell
// opened (replacing that file by name would leave the shell's descriptor
// on the old one).
class StandardOutput {
 public:
  // Returns true only once all the bytes are taken: a pipe may accept part of them, so the loop
  // goes on from where the last write ended. With SIGPIPE held back, a reader that has gone shows
  // up as EPIPE instead of ending the process.
  bool write(const uint8_t* data, size_t size) {
    host::SigpipeBlock no_sigpipe;
    while (size > 0) {
      ssize_t n = ::write(STDOUT_FILENO, data, size);
      // A signal came before anything was written: the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno == EPIPE) no_sigpipe.note_raised();
        error_ = errno == EPIPE ? "the reader of the standard output has gone" : std::strerror(errno);
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// Where a file's bytes go: a named output, or the standard output.
struct Destination {
  // Exactly one of the two pointers must be set, and `file` wins. Neither is owned, so what they
  // point to must outlive the Destination.
  OutputFile* file = nullptr;
  StandardOutput* standard = nullptr;
  bool write(const uint8_t* data, size_t size) {
    return file ? file->write(data, size) : standard->write(data, size);
  }
  // Bytes sent to the standard output have already left, so there is nothing to commit.
  bool commit() { return file ? file->commit() : true; }
  std::string error() const { return file ? file->error() : standard->error(); }
};

// A refused plan carries no jobs, not even those already worked out.
Plan refused(std::string error) { return {{}, std::move(error)}; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// A single input keeps the output name it was given. With many, each name is built from the
// input's, and the whole plan is refused if an output would replace an input or another output.
Plan plan_jobs(const Options& options) {
  Plan plan;
  if (!options.many()) {
    const std::string& output = options.output;
    Job job{options.inputs.at(0), output, FileFormat::Png};
    // The explicit format wins, then the output's extension; the standard output has no extension
    // and stays PNG.
    if (options.format) {
      job.format = *options.format;
    } else if (output != "-") {
      FormatChoice choice = format_for_path(output);
      if (!choice.format) return refused(host::printable(output) + ": " + choice.error);
      job.format = *choice.format;
    }
    if (output == "-" && isatty(STDOUT_FILENO))
      return refused("refusing to write an image to a terminal (redirect the standard output)");
    if (output == "-" && options.report != ReportFormat::None)
      return refused("--report cannot share the standard output with the image");
    plan.jobs.push_back(job);
    return plan;
  }

  if (options.output_dir)
    if (std::string error = check_folder(*options.output_dir); !error.empty()) return refused(error);
  // Filled with all inputs before the first output is checked, so an output that would replace an
  // input later in the list is caught too.
  std::map<std::string, std::string> inputs_by_identity;
  for (const auto& input : options.inputs) inputs_by_identity.emplace(identity_of(input), input);

  std::map<std::string, std::string> claimed;  // output identity -> the input that claimed it
  for (const auto& input : options.inputs) {
    auto [stem, extension] = split_extension(base_name(input));
    Job job{input, "", FileFormat::Png};
    if (options.format) {
      job.format = *options.format;
      extension = extension_of(job.format);
    } else if (has_alpha_extension(input)) {
      // Dereferenced unchecked: format_for_path must know each extension that has_alpha_extension
      // accepts.
      job.format = *format_for_path(input).format;
    } else {
      extension = ".png";
    }
    const std::string folder = options.output_dir ? *options.output_dir : folder_of(input);
    // With the suffix "-x" and the extension ".png", "photo.jpg" becomes "./photo-x.png". The root
    // folder is dropped before the slash is added, giving "/photo-x.png" and not "//photo-x.png".
    job.output = (folder == "/" ? "" : folder) + "/" + stem + options.suffix.value_or("") + extension;

    const std::string identity = identity_of(job.output);
    if (auto same = inputs_by_identity.find(identity); same != inputs_by_identity.end())
      return refused(host::printable(input) + " would be written to " + host::printable(job.output) +
                     ", replacing the input " + host::printable(same->second) + " (use --suffix TEXT or -o DIR)");
    // emplace leaves an existing entry alone, so for "x/a.png" and "y/a.png" sent to one folder,
    // `at` still names "x/a.png" for the message.
    auto [at, fresh] = claimed.emplace(identity, input);
    if (!fresh)
      return refused(host::printable(at->second) + " and " + host::printable(input) + " would both be written to " +
                     host::printable(job.output));
    plan.jobs.push_back(job);
  }
  // Without an output folder each file lands beside its input, so the folders are as many as the
  // inputs' and are checked one by one.
  if (!options.output_dir)
    for (const auto& job : plan.jobs)
      if (std::string error = check_folder(folder_of(job.output)); !error.empty()) return refused(error);
  return plan;
}

// Does one file's work in order and times reading, running and writing separately. It may throw;
// process_file_safely is the caller that catches.
FileResult process_file(const Job& job, size_t index, const WorkContext& context) {
  const Options& options = context.options;
  FileResult result;
  result.input = job.input;
  result.output = job.output;
  const int cancel_fd = context.guard ? context.guard->fd() : -1;
  const auto timeout = std::chrono::seconds(options.timeout_seconds);
  const std::string in_name = shown(job.input, "standard input");
  const std::string out_name = shown(job.output, "standard output");
  auto interrupted = [&] { return context.guard && context.guard->interrupted(); };
  // Moves `result` out, so it may only be called as the function returns. After an interrupt any
  // failure counts as Interrupted, whatever its own cause.
  auto fail = [&](std::string error) {
    result.outcome = interrupted() ? FileOutcome::Interrupted : FileOutcome::Failed;
    result.error = std::move(error);
    return std::move(result);
  };
  ProgressDisplay* display = context.display;
  if (display) display->begin_file(index, job.input == "-" ? "standard input" : job.input);

  // Reading.
  auto started = Clock::now();
  ReadOptions read_options;
  read_options.page = options.page;
  read_options.high_precision = context.high_precision;
  read_options.deadline = started + timeout;
  read_options.cancel_fd = cancel_fd;
  ReadOutcome read = read_picture(job.input, read_options, [display, index](double f) {
    if (display) display->update(index, Stage::Reading, f);
  });
  result.read_seconds = seconds_since(started);
  // Kept before the check for a picture, so a failed read still reports its notes.
  for (const auto& note : read.notes) result.notes.push_back(in_name + ": " + note);
  if (!read.picture) return fail("cannot read " + in_name + ": " + read.error);
  Picture& picture = *read.picture;

  // Opened before the run, so that an output that cannot be written costs no run.
  StandardOutput standard;
  // Borrows `standard` or the file inside `opened`; both live until the function returns.
  Destination output;
  OutputOpenResult opened = job.output == "-" ? OutputOpenResult{}
                                              : OutputFile::open(job.output, {Clock::now() + timeout, cancel_fd});
  if (job.output == "-") {
    output.standard = &standard;
  } else {
    if (!opened.file) return fail("cannot write " + out_name + ": " + opened.error);
    output.file = &*opened.file;
  }

  // The plug-in's run.
  started = Clock::now();
  FilterSettings filter = context.filter;
  FilterOutcome run = run_filter(picture, filter, [display, index](const host::ProgressEvent& event) {
    if (!display) return;
    if (event.kind == host::ProgressEvent::Kind::Init)
      display->update(index, Stage::Filtering, 0, event.label);
    else
      display->update(index, Stage::Filtering, event.fraction);
  });
  result.run_seconds = seconds_since(started);
  // Messages and report are taken before the check, so a failed run still delivers them.
  result.messages = run.messages;
  result.report = std::move(run.report);
  if (!run.ok()) return fail(options.many() ? in_name + ": " + run.error : run.error);

  // Writing.
  started = Clock::now();
  // The deadline set at opening has been running during the filter; writing gets a full timeout of
  // its own.
  if (output.file) output.file->set_deadline(Clock::now() + timeout);
  std::string write_error;
  if (job.format == FileFormat::Png) {
    if (reduce_float_to_16_bits(picture)) result.notes.push_back(out_name + ": its float samples are stored as 16 bits");
    PngEncodeOptions png_options;
    png_options.threads = context.encoder_threads;
    // A raw size of 30000 bytes gives 15000 expected, so 7500 written shows as 0.5. At least 1
    // keeps the division defined, and the 0.95 cap holds when the file outgrows the estimate.
    const size_t expected = std::max<size_t>(1, picture.byte_size() / 2);
    size_t written = 0;
    PngEncodeResult encoded = encode_png(
        picture,
        [&](const uint8_t* data, size_t size) {
          written += size;
          // The bytes given so far, against about half the raw size a PNG of a photograph takes.
          if (display) display->update(index, Stage::Writing, std::min(0.95, double(written) / expected));
          return output.write(data, size);
        },
        png_options);
    // When a write failed, the output's own message names the cause, so it goes before the
    // encoder's.
    if (!encoded.ok()) write_error = !output.error().empty() ? output.error() : encoded.error;
  } else {
    // These formats are encoded whole in memory and then written at once; the last tenth of the
    // progress is left for that write.
    EncodeOutcome encoded = encode_picture(picture, job.format, [display, index](double f) {
      if (display) display->update(index, Stage::Writing, 0.9 * f);
    });
    for (const auto& note : encoded.notes) result.notes.push_back(out_name + ": " + note);
    if (!encoded.error.empty())
      write_error = encoded.error;
    else if (!output.write(encoded.bytes.data(), encoded.bytes.size()))
      write_error = output.error();
  }
  // Commit comes only after an error-free write, and can itself fail.
  if (write_error.empty() && !output.commit()) write_error = output.error();
  result.write_seconds = seconds_since(started);
  if (!write_error.empty()) return fail("cannot write " + out_name + ": " + write_error);
  result.outcome = FileOutcome::Written;
  return result;
}

// noexcept matters here: an exception leaving a worker thread would end the whole process.
FileResult process_file_safely(const Job& job, size_t index, const WorkContext& context) noexcept {
  // Whatever is thrown (most likely memory that could not be had) unwinds
  // the file's work, its temporary file included, and is that file's failure.
  std::string error;
  try {
    return process_file(job, index, context);
  } catch (const std::bad_alloc&) {
    error = "not enough memory";
  } catch (const std::exception& e) {
    error = std::string("internal error: ") + e.what();
  } catch (...) {
    error = "internal error";
  }
  // Built afresh, since the result process_file was filling is lost in the unwinding. Copying the
  // strings can throw again; the outcome is set regardless.
  FileResult result;
  try {
    result.input = job.input;
    result.output = job.output;
    result.error = shown(job.input, "standard input") + ": " + error;
  } catch (...) {
  }
  result.outcome = context.guard && context.guard->interrupted() ? FileOutcome::Interrupted : FileOutcome::Failed;
  return result;
}

// Results keep the order of `jobs`, while on_done is called as files finish, from whichever thread
// did the work.
std::vector<FileResult> run_jobs(const std::vector<Job>& jobs, int workers, const WorkContext& context,
                                 const std::function<void(const FileResult&)>& on_done) {
  std::vector<FileResult> results(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {  // what a file never begun (after an interrupt) reports
    results[i].input = jobs[i].input;
    results[i].output = jobs[i].output;
    results[i].outcome = FileOutcome::Interrupted;
  }
  std::atomic<size_t> next{0};
  std::mutex done_mutex;
  auto work = [&] {
    for (;;) {
      if (context.guard && context.guard->interrupted()) return;
      // Hands each index to one worker only. The counter runs past the end, once for each worker
      // that finds no job left.
      const size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      FileResult result = process_file_safely(jobs[i], i, context);
      // One lock for the display, on_done and the store, so on_done is never entered by two
      // workers at once. It must see the result before the move empties it.
      std::lock_guard<std::mutex> lock(done_mutex);
      if (context.display) context.display->end_file(i, result.outcome == FileOutcome::Written);
      on_done(result);
      results[i] = std::move(result);
    }
  };
  // Eight workers for three jobs make 3; zero workers or no jobs still make 1.
  const int count = std::max(1, std::min<int>(workers, static_cast<int>(jobs.size())));
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread is a worker too, which also gets the work done when
  // no thread can be started.
  for (int t = 1; t < count; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception&) {
      break;  // no more threads to be had: the ones there are do the work
    }
  }
  work();
  // The workers use this function's locals by reference, so all must end before it returns.
  for (auto& thread : threads) thread.join();
  return results;
}

}  // namespace cli
