#include "cli/batch.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/input_kind.h"
#include "cli/output_file.h"
#include "cli/png_ahead.h"
#include "files/png/png_encoder.h"
#include "host/row_feed.h"
#include "files/printable.h"
#include "host/conversion_cache.h"
#include "host/process.h"
#include "host/shared_memory.h"
#include "host/temp_directory.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A path as the file system will resolve it, for telling whether two name the same file.
// A link is followed even when it dangles: writing through it creates the
// file it points to, so that is where the output lands.
std::string identity_of(const std::string& path) {
  std::error_code error;
  fs::path where = fs::absolute(path, error);
  if (error) return fs::path(path).lexically_normal().string();
  for (int hops = 0; hops < 40; ++hops) {  // the kernel's own bound on links in a row
    if (!fs::is_symlink(fs::symlink_status(where, error))) break;
    const fs::path target = fs::read_symlink(where, error);
    if (error) break;
    where = target.is_absolute() ? target : where.parent_path() / target;
  }
  fs::path resolved = fs::weakly_canonical(where, error);
  return error ? where.lexically_normal().string() : resolved.string();
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "photo.tif" -> {"photo", ".tif"}; a leading dot is part of the name.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string check_folder(const std::string& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return "the output folder " + host::printable(folder) + " does not exist";
  if (!fs::is_directory(folder, error)) return host::printable(folder) + " is not a folder";
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return "cannot write into the folder " + host::printable(folder) + ": " + std::strerror(errno);
  return "";
}

Plan refused(std::string error, int status = kExitUsage) {
  Plan plan;
  plan.error = std::move(error);
  plan.status = status;
  return plan;
}

// The extensions of image files, for picking them out of a folder walked with -r.
bool is_image_name(const std::string& name) {
  static constexpr const char* kImageExtensions[] = {
      ".png", ".jpg", ".jpeg", ".jpe", ".jfif", ".tif", ".tiff", ".webp", ".gif", ".heic", ".heif", ".avif",
      ".jxl", ".bmp", ".ppm", ".pgm", ".pbm", ".pnm", ".pfm", ".svg", ".tga", ".exr", ".hdr", ".jp2", ".j2k"};
  std::string extension = split_extension(name).second;
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* known : kImageExtensions)
    if (extension == known) return true;
  return false;
}

// One file to work on, and the folder under -o DIR its output goes into.
struct Source {
  std::string path;
  std::string subfolder;  // "" for a file named on the command line
};

// A file named as this command's outputs are, with `suffix` (never empty)
// before an extension of a format that holds alpha: a run before this one wrote it.
bool is_named_as_output(const std::string& name, const std::string& suffix) {
  const std::string stem = split_extension(name).first;
  return has_alpha_extension(name) && stem.size() > suffix.size() &&
         stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What a folder walk leaves out besides hidden files.
struct WalkExclusions {
  std::string output_identity;  // the output folder; "" for none
  std::string output_suffix;    // outputs are written beside their inputs with this; "" for none
  size_t outputs_left_out = 0;  // files left out as named like outputs
};

// The image files below `folder`, in name order, each with the folder its
// output keeps under DIR: the named folder's own name and the path below
// it. Hidden files and folders are left out, and so are the output folder
// and files named as the outputs written beside their inputs.
std::string walk_folder(const std::string& folder, WalkExclusions& exclusions, std::vector<Source>& sources) {
  const fs::path top(folder);
  std::string own_name = top.lexically_normal().filename().string();
  if (own_name.empty()) own_name = top.lexically_normal().parent_path().filename().string();
  if (own_name == "." || own_name == "..") own_name.clear();
  std::vector<Source> found;
  std::error_code error;
  fs::recursive_directory_iterator it(top, fs::directory_options::none, error), end;
  for (; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code ignored;
    const bool is_folder = entry.is_directory(ignored);
    if (name.empty() || name[0] == '.' ||
        (is_folder && identity_of(entry.path().string()) == exclusions.output_identity)) {
      if (is_folder) it.disable_recursion_pending();
      continue;
    }
    if (is_folder || !entry.is_regular_file(ignored) || !is_image_name(name)) continue;
    if (!exclusions.output_suffix.empty() && is_named_as_output(name, exclusions.output_suffix)) {
      ++exclusions.outputs_left_out;
      continue;
    }
    fs::path below = entry.path().lexically_relative(top).parent_path();
    fs::path subfolder = fs::path(own_name) / below;
    found.push_back({entry.path().string(), subfolder.lexically_normal().string()});
  }
  if (error) return "cannot read the folder " + host::printable(folder) + ": " + error.message();
  std::sort(found.begin(), found.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
  for (auto& source : found) {
    if (source.subfolder == ".") source.subfolder.clear();
    sources.push_back(std::move(source));
  }
  return "";
}

// A named file that is a terminal (/dev/tty, /dev/pts/N): it holds no image and takes none.
bool names_terminal(const std::string& path) {
  struct stat st {};
  if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) fd = host::UniqueFd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return fd && isatty(fd.get());
}

std::string terminal_input_refusal(const std::string& path) {
  return "refusing to read an image from the terminal " + host::printable(path) + " (name an image file)";
}

bool is_folder(const std::string& path) {
  std::error_code error;
  return path != "-" && fs::is_directory(path, error);
}

// "out/" and "a.png" -> "out/a.png": one slash between, whatever ends the folder.
std::string join_path(std::string folder, const std::string& name) {
  if (folder.empty()) return name;
  if (name.empty()) return folder;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + "/" + name;
}

// Whether writing `output` would replace an existing file other than `input`.
bool replaces_another_file(const std::string& input, const std::string& output) {
  struct stat out {}, in {};
  if (output == "-" || stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return false;
  return input == "-" || stat(input.c_str(), &in) != 0 || in.st_dev != out.st_dev || in.st_ino != out.st_ino;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// IN OUT: the one job, or why the command cannot be carried out.
Plan plan_single_job(const Options& options) {
  Plan plan;
  const std::string& input = options.inputs.at(0);
  const std::string& output = options.output;
  Job job{input, output, FileFormat::Png, ""};
  if (is_folder(input))
    return refused(host::printable(input) + " is a folder; to work on its files: nivrel-run -r -o DIR " +
                   host::printable(input));
  if (is_folder(output))
    return refused(host::printable(output) + " is a folder; to write into it: nivrel-run -o " +
                   host::printable(output) + " " + host::printable(input));
  if (options.format) {
    job.format = *options.format;
  } else if (output != "-") {
    FormatChoice choice = format_for_path(output);
    if (!choice.format) return refused(host::printable(output) + ": " + choice.error);
    job.format = *choice.format;
  }
  if (input == "-" && isatty(STDIN_FILENO))
    return refused("refusing to read an image from a terminal (redirect the standard input)");
  if (output == "-" && isatty(STDOUT_FILENO))
    return refused("refusing to write an image to a terminal (redirect the standard output)");
  if (names_terminal(input)) return refused(terminal_input_refusal(input));
  if (names_terminal(output))
    return refused("refusing to write an image to the terminal " + host::printable(output) +
                   " (name a file to write)");
  if (output == "-" && options.report != ReportFormat::None)
    return refused("--report cannot share the standard output with the image (write the image to a file, or leave out "
                   "--report)");
  if (!options.force && !options.no_clobber && replaces_another_file(input, output))
    return refused("refusing to replace the existing file " + host::printable(output) +
                   " (-f replaces it; for several files, -o DIR writes new ones and --in-place replaces each)");
  if (std::string why = replacement_refusal(output); !why.empty() && !options.no_clobber)
    return refused("cannot write " + host::printable(output) + ": " + why, kExitFailure);
  plan.jobs.push_back(job);
  return plan;
}

// The files named and those in the folders walked with -r, in order; the
// lines of what was skipped go into `plan`. "" or why the walk failed.
std::string gather_sources(const Options& options, WalkExclusions& exclusions, std::vector<Source>& sources,
                           Plan& plan) {
  for (const auto& input : options.inputs) {
    if (names_terminal(input)) return terminal_input_refusal(input);
    if (!is_folder(input)) {
      sources.push_back({input, ""});
    } else if (!options.recursive) {
      plan.skipped.push_back("skipping the folder " + host::printable(input) + " (-r works on the files in it)");
    } else if (std::string error = walk_folder(input, exclusions, sources); !error.empty()) {
      plan.status = kExitFailure;
      return error;
    }
  }
  return "";
}

// The line that tells of the files left out as named like outputs.
std::string outputs_left_out_line(const WalkExclusions& exclusions) {
  const size_t left_out = exclusions.outputs_left_out;
  const bool one = left_out == 1;
  return "skipping " + std::to_string(left_out) + (one ? " file whose name ends" : " files whose names end") + " in " +
         host::printable(exclusions.output_suffix) + " before the extension, as this command's outputs do (rename " +
         (one ? "it" : "them") + " to work on " + (one ? "it" : "them") + ")";
}

// One source's job: its output's name and format (or its refusal, in place).
Job job_for(const Options& options, const Source& source) {
  const std::string& input = source.path;
  auto [stem, extension] = split_extension(base_name(input));
  Job job{input, "", FileFormat::Png, ""};
  if (options.in_place) {
    job.output = input;
    const FormatChoice choice = format_for_path(input);
    // The error's first clause names a format without alpha; an unknown extension has none to name.
    const size_t clause = choice.error.find(';');
    if (choice.format && has_alpha_extension(input))
      job.format = *choice.format;
    else
      job.refusal = "cannot replace " + host::printable(input) + " in place: " +
                    (choice.format || clause == std::string::npos
                         ? std::string("its name has no extension of a format that holds alpha")
                         : choice.error.substr(0, clause)) +
                    " (use -o DIR to write PNG files elsewhere)";
    return job;
  }
  if (options.format) {
    job.format = *options.format;
    extension = extension_of(job.format);
  } else if (has_alpha_extension(input)) {
    job.format = *format_for_path(input).format;
  } else {
    extension = ".png";
  }
  const std::string folder = options.output_dir ? join_path(*options.output_dir, source.subfolder) : folder_of(input);
  job.output = join_path(folder, stem + options.suffix.value_or("") + extension);
  return job;
}

// Each source's job, refused where an output would replace an input (but
// in place) or two inputs would meet in one output.
Plan name_outputs(const Options& options, const std::vector<Source>& sources, Plan plan) {
  std::map<std::string, std::string> inputs_by_identity;
  for (const auto& source : sources) inputs_by_identity.emplace(identity_of(source.path), source.path);
  std::map<std::string, std::string> claimed;  // output identity -> the input that claimed it
  for (const Source& source : sources) {
    const std::string& input = source.path;
    Job job = job_for(options, source);
    const std::string identity = identity_of(job.output);
    if (!options.in_place)
      if (auto same = inputs_by_identity.find(identity); same != inputs_by_identity.end())
        return refused(host::printable(input) + " would be written to " + host::printable(job.output) +
                       ", replacing the input " + host::printable(same->second) +
                       " (--in-place replaces inputs; --suffix TEXT or -o DIR writes new files)");
    auto [at, fresh] = claimed.emplace(identity, input);
    if (!fresh)
      return refused(host::printable(at->second) + " and " + host::printable(input) + " would both be written to " +
                     host::printable(job.output) + (options.recursive || !options.output_dir
                                                        ? ""
                                                        : " (-r keeps each folder's tree under DIR)"));
    plan.jobs.push_back(job);
  }
  return plan;
}

// "" when every output can be written where it goes (DIR made if missing), or why not.
std::string check_output_places(const Options& options, const std::vector<Job>& jobs) {
  if (options.output_dir) {
    std::error_code error;
    if (fs::exists(*options.output_dir, error) && !fs::is_directory(*options.output_dir, error))
      return host::printable(*options.output_dir) + " is not a folder (-o names the folder to write into)";
    fs::create_directories(*options.output_dir, error);
    if (error) return "cannot make the output folder " + host::printable(*options.output_dir) + ": " + error.message();
    if (std::string error = check_folder(*options.output_dir); !error.empty()) return error;
  } else {
    for (const auto& job : jobs)
      if (std::string error = check_folder(folder_of(job.output)); !error.empty()) return error;
  }
  if (!options.no_clobber)
    for (const auto& job : jobs)
      if (std::string why = replacement_refusal(job.output); !why.empty())
        return "cannot write " + host::printable(job.output) + ": " + why;
  return "";
}

}  // namespace

Plan plan_jobs(const Options& options) {
  if (!options.many()) return plan_single_job(options);
  Plan plan;
  WalkExclusions exclusions;
  if (options.output_dir)
    exclusions.output_identity = identity_of(*options.output_dir);
  else
    exclusions.output_suffix = options.suffix.value_or("");
  std::vector<Source> sources;
  if (std::string error = gather_sources(options, exclusions, sources, plan); !error.empty())
    return refused(error, plan.status ? plan.status : kExitUsage);
  if (sources.empty() && !plan.skipped.empty())
    return refused(plan.skipped.size() == 1 ? plan.skipped[0] + "; there is no file left to work on"
                                            : "every input is a folder; -r works on the files in them");
  if (exclusions.outputs_left_out > 0) plan.skipped.push_back(outputs_left_out_line(exclusions));
  plan = name_outputs(options, sources, std::move(plan));
  if (!plan.error.empty()) return plan;
  if (std::string error = check_output_places(options, plan.jobs); !error.empty())
    return refused(error, kExitFailure);
  return plan;
}

namespace {

// The quality a lossy WebP input is written again at, when nothing says.
constexpr int kKeptLossyQuality = 90;
// An output this many times its input's size is noted, from this size up.
constexpr uint64_t kGrowthNoted = 4;
constexpr uint64_t kGrowthNotedFrom = 64 << 10;

void strip_metadata(Metadata& metadata, Strip strip) {
  Metadata kept;
  if (strip == Strip::AllButProfile) kept.icc = std::move(metadata.icc);
  metadata = std::move(kept);
}

int depth_of(SampleFormat format) { return 8 * bytes_per_sample(format); }

// What a file's encoding is asked for: the quality given, or the lossy
// coding of a lossy WebP input kept; lossless otherwise.
std::optional<int> quality_for(const Options& options, FileFormat format, const InputKind& kind) {
  if (options.lossless || !is_lossy_capable(format)) return std::nullopt;
  if (options.quality) return options.quality;
  if (format == FileFormat::Webp && kind.format == "WebP" && kind.lossy) return kKeptLossyQuality;
  return std::nullopt;
}

// What replacing a file by its result would lose of what the file holds:
// the note that says so (pages past the one filtered, samples' precision
// or range), or "" for nothing. `picture`: the picture read, if it was.
std::string loss_in(const std::vector<std::string>& notes, const Picture* picture) {
  for (const std::string& note : notes)
    if ((note.rfind("it has ", 0) == 0 && note.find(" pages; the first is used") != std::string::npos) ||
        note.find("; they were reduced to ") != std::string::npos ||
        note.find("; the picture was reduced to ") != std::string::npos)
      return note.substr(0, note.find(" ("));  // without its hint
  if (picture && picture->format == SampleFormat::F32)
    return "its float samples would be stored as 16 bits, held to 0 to 1";
  return "";
}

// Whether the job's output is its input itself (IN IN, or a link to it):
// replacing it is replacing in place.
bool same_file_as_input(const Job& job) {
  struct stat in {}, out {};
  return job.input != "-" && job.output != "-" && stat(job.input.c_str(), &in) == 0 &&
         stat(job.output.c_str(), &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

std::string in_place_refusal(const std::string& name, const std::string& loss) {
  return "cannot replace " + name + " in place, as its result would lose what the file holds (" + loss +
         "); it is left as it was (-o DIR writes the result elsewhere)";
}

std::string times_text(uint64_t big, uint64_t small) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", static_cast<double>(big) / static_cast<double>(small));
  return text;
}

}  // namespace

namespace {

// Which files have their rows decoded while the plug-in runs.
enum class EarlyRead { Never, Always, UnlessPng };

// One go at a file. With `early` taking it, its rows are decoded while the
// plug-in runs; should they fail to decode, `read_again` is set and the
// result is of no use: the file is to be done again without.
class FileWork {
 public:
  FileWork(const Job& job, size_t index, const WorkContext& context, const FileHooks& hooks, EarlyRead early,
           bool& read_again)
      : job_(job),
        context_(context),
        options_(context.options),
        hooks_(hooks),
        early_(early),
        read_again_(read_again),
        timeout_(options_.timeout_seconds),
        cancel_fd_(context.guard ? context.guard->fd() : -1),
        in_name_(shown_name(job.input, "standard input")),
        out_name_(shown_name(job.output, "standard output")),
        display_(context.display),
        index_(index) {
    result_.index = index;
    result_.input = job.input;
    result_.output = job.output;
  }

  FileResult run() {
    if (display_) display_->begin_file(index_, job_.input == "-" ? "standard input" : job_.input);
    if (!job_.refusal.empty()) return fail(job_.refusal);
    result_.output_format = name_of(job_.format);
    if (skipped_by_no_clobber()) return std::move(result_);
    kind_ = inspect_input(job_.input);
    result_.input_format = kind_.format;
    result_.input_bytes = kind_.bytes;
    if (std::string error = read(); !error.empty()) return fail(error);
    replaces_input_ = options_.in_place || same_file_as_input(job_);
    if (replaces_input_)
      if (const std::string loss = loss_in(read_.notes, &*read_.picture); !loss.empty())
        return fail(in_place_refusal(in_name_, loss));
    // Opened before the run, so that an output that cannot be written costs no run.
    if (std::string error = open_output(); !error.empty()) return fail(error);
    if (std::string error = run_plugin(); !error.empty()) return fail(error);
    if (std::string error = write(); !error.empty()) return fail(error);
    result_.outcome = FileOutcome::Written;
    note_growth();
    return std::move(result_);
  }

 private:
  bool interrupted() const { return context_.guard && context_.guard->interrupted(); }

  FileResult fail(std::string error) {
    // After an interrupt the file is done with, whatever its rows.
    if (decoding_ && !interrupted() && !decoding_->wait_all()) read_again_ = true;
    result_.outcome = interrupted() ? FileOutcome::Interrupted : FileOutcome::Failed;
    result_.error = std::move(error);
    return std::move(result_);
  }

  bool skipped_by_no_clobber() {
    struct stat existing {};
    if (!options_.no_clobber || job_.output == "-" || lstat(job_.output.c_str(), &existing) != 0) return false;
    result_.outcome = FileOutcome::Skipped;
    result_.error = out_name_ + " exists (-n)";
    return true;
  }

  // Reads the picture, its memory admitted first; "" or why it failed.
  std::string read() {
    if (hooks_.before_read) hooks_.before_read();
    const auto started = Clock::now();
    ReadOptions read_options;
    read_options.page = options_.page;
    read_options.high_precision = true;  // both builds take 16-bit and float pictures as they are
    read_options.deadline = started + timeout_;
    read_options.cancel_fd = cancel_fd_;
    read_options.untrusted_loaders = options_.untrusted_loaders;
    if (early_ == EarlyRead::Always || (early_ == EarlyRead::UnlessPng && kind_.format != "PNG"))
      read_options.early = make_row_feed;
    if (context_.budget)
      read_options.admit = [this](uint64_t pixels, int bytes_per_sample) -> std::string {
        if (memory_) return "";
        std::string error;
        // The input's bytes too: a reader may hold the whole file beside its pixels.
        std::optional<MemoryBudget::Grant> granted =
            context_.budget->admit(memory_needed(pixels, bytes_per_sample) + kind_.bytes, cancel_fd_, error);
        if (!granted) return error;
        memory_.emplace(std::move(*granted));
        return "";
      };
    ProgressDisplay* display = display_;
    const size_t index = index_;
    read_ = read_picture(job_.input, read_options, [display, index](double f) {
      if (display) display->update(index, Stage::Reading, f);
    });
    result_.read_seconds = seconds_since(started);
    read_started_ = started;
    rows_ = std::static_pointer_cast<RowFeed>(std::move(read_.rows));  // the sink make_row_feed made
    decoding_ = rows_.get();
    for (const auto& note : read_.notes) result_.notes.push_back({in_name_, note});
    if (!read_.picture) return "cannot read " + in_name_ + ": " + read_.error;
    Picture& picture = *read_.picture;
    result_.width = picture.width;
    result_.height = picture.height;
    result_.bands = picture.bands;
    result_.depth = depth_of(picture.format);
    if (display_) display_->set_pixels(index_, uint64_t(picture.width) * uint64_t(picture.height));
    if (options_.strip != Strip::None) strip_metadata(picture.metadata, options_.strip);
    return "";
  }

  // The output opened, and a PNG's compression set up to start during the run.
  std::string open_output() {
    if (options_.output_dir && job_.output != "-") {
      std::error_code error;
      fs::create_directories(folder_of(job_.output), error);
      if (error) return "cannot make the folder " + host::printable(folder_of(job_.output)) + ": " + error.message();
    }
    const OutputOptions output_options{Clock::now() + timeout_, cancel_fd_};
    OutputOpenResult opened = job_.output == "-" ? OutputFile::standard_output(output_options)
                                                 : OutputFile::open(job_.output, output_options);
    if (!opened.file) return "cannot write " + out_name_ + ": " + opened.error;
    output_.emplace(std::move(*opened.file));
    png_options_.threads = context_.encoder_threads;
    png_options_.level = options_.png_effort;
    png_options_.search = options_.png_effort > 6 ? DeflateSearch::Full : DeflateSearch::RunLength;
    // A PNG's rows are compressed as the plug-in finishes them, holding until
    // the run ends at most a quarter of the RGBA layer's size of compressed data.
    // Into a temporary file, they are written as soon as they are in order.
    const Picture& picture = *read_.picture;
    if (job_.format == FileFormat::Png && picture.format != SampleFormat::F32) {
      png_ahead_.emplace(png_options_, picture.byte_size() / size_t(picture.bands));
      if (output_->can_cut_back()) png_ahead_->write_into(*output_, png_metadata_of(picture.metadata));
    }
    return "";
  }

  // The plug-in's run; "" or why it failed.
  std::string run_plugin() {
    const auto started = Clock::now();
    FilterSettings filter = context_.filter;
    filter.host.threads = int(png_threads(png_options_));  // this file's share of the cores
    if (hooks_.before_run) hooks_.before_run(filter.host);
    ProgressDisplay* display = display_;
    const size_t index = index_;
    FilterOutcome run = run_filter(
        *read_.picture, filter,
        [display, index](const host::ProgressEvent& event) {
          if (!display) return;
          if (event.kind == host::ProgressEvent::Kind::Init)
            display->update(index, Stage::Filtering, 0, event.label);
          else
            display->update(index, Stage::Filtering, event.fraction);
        },
        png_ahead_ ? &*png_ahead_ : nullptr, decoding_);
    result_.run_seconds = seconds_since(started);
    if (hooks_.after_run) hooks_.after_run();
    // The read's time runs to its last row, which the run overlapped.
    if (rows_ && rows_->wait_all()) {
      result_.read_seconds = std::chrono::duration<double>(rows_->decoded_at() - read_started_).count();
      if (std::string note = rows_->note(); !note.empty()) result_.notes.push_back({in_name_, std::move(note)});
    }
    result_.messages = run.messages;
    result_.report = std::move(run.report);
    if (!run.ok()) return options_.many() ? in_name_ + ": " + run.error : run.error;
    result_.bands = read_.picture->bands;
    return "";
  }

  // Encodes and commits the output; "" or why it failed.
  std::string write() {
    const auto started = Clock::now();
    OutputFile& output = *output_;
    Picture& picture = *read_.picture;
    output.set_deadline(Clock::now() + timeout_);
    std::string write_error;
    encoding_ = EncodeSettings{quality_for(options_, job_.format, kind_)};
    if (options_.quality && !is_lossy_capable(job_.format))
      result_.notes.push_back({out_name_, std::string(name_of(job_.format)) + " is lossless; -Q does not apply to it"});
    if (job_.format == FileFormat::Png) {
      write_error = write_png(output, picture);
    } else {
      EncodeOutcome encoded = encode_picture(picture, job_.format, encoding_, [this](double f) {
        if (display_) display_->update(index_, Stage::Writing, 0.9 * f);
      });
      for (const auto& note : encoded.notes) result_.notes.push_back({out_name_, note});
      written_ = encoded.bytes.size();
      if (const std::string loss = loss_in(encoded.notes, nullptr); replaces_input_ && !loss.empty())
        return in_place_refusal(in_name_, loss);
      if (!encoded.error.empty())
        write_error = encoded.error;
      else if (!output.write(encoded.bytes.data(), encoded.bytes.size()))
        write_error = output.error();
    }
    if (write_error.empty() && !output.commit()) write_error = output.error();
    result_.write_seconds = seconds_since(started);
    if (!write_error.empty()) return "cannot write " + out_name_ + ": " + write_error;
    result_.output_bytes = written_;
    return "";
  }

  // The PNG encoder's output into `output`, with the blocks compressed during the run; "" or why it failed.
  std::string write_png(OutputFile& output, Picture& picture) {
    if (reduce_float_to_16_bits(picture)) result_.notes.push_back({out_name_, "its float samples are stored as 16 bits"});
    const size_t expected = std::max<size_t>(1, picture.byte_size() / 2);
    PngEncodeResult encoded = encode_png(
        picture,
        [&](const uint8_t* data, size_t size) {
          const bool ok = output.write(data, size);
          written_ = size_t(output.size());  // with what went in while the plug-in ran
          // The bytes given so far, against about half the raw size a PNG of a photograph takes.
          if (display_) display_->update(index_, Stage::Writing, std::min(0.95, double(written_) / expected));
          return ok;
        },
        png_options_, png_ahead_ ? png_ahead_->take(picture) : std::vector<PngBlock>{});
    if (!encoded.ok()) return !output.error().empty() ? output.error() : encoded.error;
    return "";
  }

  void note_growth() {
    if (kind_.bytes == 0 || written_ < kGrowthNotedFrom || written_ / kind_.bytes < kGrowthNoted) return;
    std::string why = kind_.lossy && !encoding_.quality
                          ? "it is stored losslessly, its input lossy; -Q N gives a lossy WebP, AVIF, HEIF or JPEG XL"
                          : "-Q N or --png-effort 9 may make it smaller";
    // The commonest job (JPEG to PNG) gets it for every file: said once a run, and for each file only with -v.
    result_.notes.push_back({out_name_,
                             "it is " + times_text(written_, kind_.bytes) + " times its input's size (" + why + ")",
                             "it is " + std::to_string(kGrowthNoted) + " or more times its input's size (" + why + ")",
                             true});
  }

  const Job& job_;
  const WorkContext& context_;
  const Options& options_;
  const FileHooks& hooks_;
  const EarlyRead early_;
  bool replaces_input_ = false;  // the output is the input itself: nothing it holds may be lost
  bool& read_again_;
  const std::chrono::seconds timeout_;
  const int cancel_fd_;
  const std::string in_name_, out_name_;
  ProgressDisplay* const display_;
  const size_t index_;
  FileResult result_;
  InputKind kind_;
  // In the order they must go in: the output's compression before the
  // output, the output before the rows, the rows still being decoded into
  // the picture's canvas before the picture, the memory grant last.
  std::optional<MemoryBudget::Grant> memory_;  // held until the file is done: its share of the memory
  ReadOutcome read_;
  Clock::time_point read_started_;
  std::shared_ptr<RowFeed> rows_;
  RowFeed* decoding_ = nullptr;  // the rows still being decoded, if any
  std::optional<OutputFile> output_;
  PngEncodeOptions png_options_;
  std::optional<PngAhead> png_ahead_;
  EncodeSettings encoding_{};
  size_t written_ = 0;
};

FileResult process_file_once(const Job& job, size_t index, const WorkContext& context, const FileHooks& hooks,
                             EarlyRead early, bool& read_again) {
  return FileWork(job, index, context, hooks, early, read_again).run();
}

}  // namespace

FileResult process_file(const Job& job, size_t index, const WorkContext& context, const FileHooks& hooks) {
  // The decoder, the host and the plug-in each keep a core busy: on one core
  // to the file (many files at once) the early read only costs time. On two
  // it pays where it decodes as the whole read does; a PNG's streamed
  // inflate takes more time than its whole read's, which two cores do not
  // win back.
  const unsigned cores = context.encoder_threads;
  const EarlyRead early = cores == 0 || cores >= 3 ? EarlyRead::Always
                          : cores == 2            ? EarlyRead::UnlessPng
                                                  : EarlyRead::Never;
  bool read_again = false, run_ended = false;
  FileHooks once = hooks;
  once.after_run = [&] {
    run_ended = true;
    if (hooks.after_run) hooks.after_run();
  };
  FileResult result = process_file_once(job, index, context, once, early, read_again);
  // Rows that failed to decode once the run had begun: the file is done
  // again, read whole before the run, which words the failure as ever. The
  // end of its run has been told already.
  if (read_again) {
    if (run_ended) once.after_run = nullptr;
    result = process_file_once(job, index, context, once, EarlyRead::Never, read_again);
  }
  return result;
}

FileResult process_file_safely(const Job& job, size_t index, const WorkContext& context,
                               const FileHooks& hooks) noexcept {
  // Whatever is thrown (most likely memory that could not be had) unwinds
  // the file's work, its temporary file included, and is that file's failure.
  std::string error;
  try {
    return process_file(job, index, context, hooks);
  } catch (const std::bad_alloc&) {
    error = "not enough memory";
  } catch (const std::exception& e) {
    error = std::string("internal error: ") + e.what();
  } catch (...) {
    error = "internal error";
  }
  FileResult result;
  result.index = index;
  try {
    result.input = job.input;
    result.output = job.output;
    result.error = shown_name(job.input, "standard input") + ": " + error;
  } catch (...) {
  }
  result.outcome = context.guard && context.guard->interrupted() ? FileOutcome::Interrupted : FileOutcome::Failed;
  return result;
}

bool may_hand_over(const host::LaunchOptions& started_with, const host::LaunchOptions& asked) {
  return started_with == asked;
}

namespace {

// A worker's plug-in for its next file, started while the worker writes the
// file before it: the plug-in's own start (loading its libraries, setting up
// libgimp) then overlaps that write instead of holding up the next run. It
// is started with the options of the worker's last start, in folders of its
// own, and handed only to a run that asks for exactly those options, so the
// plug-in sees what it would have seen had it been started for that run; one
// that no run takes is killed before anything is said to it.
// The run's folders (the plug-in's GIMP folder, cache and swap folder) go to
// the worker's next run when the last one left them empty, as fresh ones
// would be; made anew in the shared temporary folder for every run, they
// cost more than the run's own calls, their parent's lock held by every
// worker in turn.
// Every plug-in process is exec'd, as the editor starts one: each has its own
// address layout and stack-protector seed, and nothing is loaded into it but
// what the plug-in links.
// The cache folder starts with the conversion paths earlier plug-ins
// measured (host/conversion_cache.h).
class PluginAhead {
 public:
  PluginAhead(host::Protocol protocol, host::ConversionCache& conversions)
      : kinds_{{protocol == host::Protocol::Gimp3 ? "GIMP3_DIRECTORY" : "GIMP2_DIRECTORY", "gimp-directory"},
               {"XDG_CACHE_HOME", "plugin-cache"},
               {nullptr, "swap"}},
        conversions_(conversions) {}

  // Gives the next run its folders, those of the process started ahead if
  // there is one, and the start that hands that process over.
  void prepare(host::Settings& settings) {
    folders_ = !next_folders_.empty() ? std::exchange(next_folders_, {}) : reuse_or_make(folders_);
    for (size_t i = 0; i < kinds_.size(); ++i) {
      if (kinds_[i].variable)
        settings.environment.emplace_back(kinds_[i].variable, folders_[i].path());
      else
        settings.swap_folder = folders_[i].path();
    }
    settings.start_plugin = [this](const host::LaunchOptions& options) { return start(options); };
    settings.kept_segment = &segment_;
  }

  // Once the run's plug-in has ended: keeps what it measured.
  void run_ended() {
    if (folders_.size() == kinds_.size()) conversions_.collect(folders_[kCacheFolder].path());
  }

  // Starts the next run's plug-in ahead, as the last one was started.
  void start_next() {
    if (!last_ || next_) return;
    try {
      host::LaunchOptions options = *last_;
      Folders made = reuse_or_make(folders_);  // the last run's plug-in has ended
      for (size_t i = 0; i < kinds_.size(); ++i) {
        if (!kinds_[i].variable) continue;
        auto entry = std::find_if(options.environment.begin(), options.environment.end(),
                                  [&](const auto& e) { return e.first == kinds_[i].variable; });
        if (entry == options.environment.end()) return;
        entry->second = made[i].path();
      }
      next_.emplace(host::PluginProcess::start(options));
      next_options_ = std::move(options);
      next_folders_ = std::move(made);
    } catch (const std::exception&) {
      // The run starts its own then, and says what went wrong.
    }
  }

 private:
  // A folder each run's plug-in has of its own, and the variable that names
  // it (none: the swap folder, named in the run's first message).
  struct FolderKind {
    const char* variable;
    const char* purpose;
  };
  using Folders = std::vector<host::TempDirectory>;  // one for each kind, in order

  // `used`, when every folder in it is still empty; else new folders, `used` removed.
  Folders reuse_or_make(Folders& used) const {
    Folders folders = std::exchange(used, {});
    bool empty = folders.size() == kinds_.size();
    for (const host::TempDirectory& folder : folders) {
      std::error_code error;
      empty = empty && fs::is_empty(folder.path(), error) && !error;
    }
    if (!empty) {
      folders.clear();
      for (const FolderKind& kind : kinds_) folders.push_back(host::TempDirectory::create(kind.purpose));
    }
    conversions_.seed(folders[kCacheFolder].path());
    return folders;
  }

  host::PluginProcess start(const host::LaunchOptions& options) {
    last_ = options;
    std::optional<host::PluginProcess> ahead = std::exchange(next_, std::nullopt);
    if (ahead && may_hand_over(next_options_, options)) {
      ahead->restart_run_limit();
      return std::move(*ahead);
    }
    ahead.reset();  // not the run's: ended before anything is said to it
    return host::PluginProcess::start(options);
  }

  static constexpr size_t kCacheFolder = 1;  // XDG_CACHE_HOME's, in kinds_
  const std::vector<FolderKind> kinds_;
  host::ConversionCache& conversions_;
  // The tiles' shared memory, kept from run to run: made anew, its pages cost
  // each run their faults and zeroing, and its teardown a flush on every core.
  std::optional<host::SharedMemorySegment> segment_;
  std::optional<host::LaunchOptions> last_;  // what the worker's last run started its plug-in with
  Folders folders_;                          // those of the run at work
  // Declared before the process, so that the process goes first.
  Folders next_folders_;
  std::optional<host::PluginProcess> next_;
  host::LaunchOptions next_options_;
};

// Whether a file's work is likely to come to a run: a plug-in started ahead
// for one that is refused, skipped or no image would only be killed again.
bool may_need_plugin(const Job& job, const Options& options) {
  struct stat existing {};
  if (!job.refusal.empty() || job.input == "-" || job.output == "-") return false;
  if (options.no_clobber && lstat(job.output.c_str(), &existing) == 0) return false;
  return !inspect_input(job.input).format.empty();
}

// What each file reports until it is done: one never begun (after an
// interrupt) was interrupted.
std::vector<FileResult> results_never_begun(const std::vector<Job>& jobs) {
  std::vector<FileResult> results(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    results[i].input = jobs[i].input;
    results[i].output = jobs[i].output;
    results[i].outcome = FileOutcome::Interrupted;
  }
  return results;
}

// About how much work a file is, in pixels: a deep PNG's plug-in also
// starts GEGL, as long as a few megapixels of 8-bit work take; a file that
// is no PNG counts a few pixels a byte.
uint64_t work_of(const Job& job) {
  constexpr uint64_t kGeglStart = uint64_t(4) << 20;
  if (!job.refusal.empty() || job.input == "-") return 0;
  const InputKind kind = inspect_input(job.input);
  if (kind.width == 0 || kind.height == 0) return kind.bytes * 4;
  const uint64_t pixels = uint64_t(kind.width) * kind.height;
  return kind.bit_depth > 8 ? 2 * pixels + kGeglStart : pixels;
}

}  // namespace

std::vector<size_t> work_order(const std::vector<Job>& jobs, int workers) {
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (workers < 2 || jobs.size() <= static_cast<size_t>(workers)) return order;
  std::vector<uint64_t> work(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) work[i] = work_of(jobs[i]);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return work[a] > work[b]; });
  return order;
}

namespace {

// `work` on `count` threads, this one among them; on fewer where no more
// threads are to be had, the ones there are doing the work.
void run_on_threads(int count, const std::function<void()>& work) {
  std::vector<std::thread> threads;
  for (int t = 1; t < count; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception&) {
      break;
    }
  }
  work();
  for (auto& thread : threads) thread.join();
}

}  // namespace

std::vector<FileResult> run_jobs(const std::vector<Job>& jobs, int workers, const WorkContext& context,
                                 const std::function<void(const FileResult&)>& on_done) {
  std::vector<FileResult> results = results_never_begun(jobs);
  std::atomic<size_t> next{0};
  std::mutex done_mutex;
  // Files are told in the order given, each once it and every file before
  // it have ended; one that ends early waits for those before it.
  std::vector<bool> ended(jobs.size(), false);
  size_t told = 0;
  auto tell_ended_in_order = [&] {
    for (; told < jobs.size() && ended[told]; ++told) on_done(results[told]);
  };
  auto interrupted = [&] { return context.guard && context.guard->interrupted(); };
  // A worker works on two files at once where it has more than one to do:
  // one is read and run while the one before it is written, so the host's
  // encoding overlaps the plug-in's work instead of waiting for it. The
  // worker's runs still come one at a time, the turn held from a file's
  // start to the end of its run.
  const bool two_lanes = jobs.size() > static_cast<size_t>(std::max(1, workers));
  const std::vector<size_t> order = work_order(jobs, std::min<int>(workers, static_cast<int>(jobs.size())));
  // Conversion paths are kept only for the plug-in nivrel-run found itself:
  // one named with --plugin could leave paths that change later runs' pixels.
  host::ConversionCache conversions(context.options.plugin ? ""
                                    : context.filter.protocol == host::Protocol::Gimp3 ? "gimp3"
                                                                                       : "gimp2");
  auto work = [&] {
    PluginAhead ahead(context.filter.protocol, conversions);
    std::mutex turn;
    // The worker's next file, taken as soon as its run may start ahead.
    std::optional<size_t> taken;
    auto lane = [&] {
      std::unique_lock<std::mutex> holding(turn, std::defer_lock);
      FileHooks hooks;
      // The turn is always taken before the file's memory, never while the
      // memory is held: a file read again (its grant given back) takes the
      // turn again first, so no lane holds memory while it waits for the
      // turn that the other lane holds while it waits for memory.
      hooks.before_read = [&] {
        if (!holding.owns_lock()) holding.lock();
      };
      hooks.before_run = [&](host::Settings& settings) {
        if (!holding.owns_lock()) holding.lock();
        ahead.prepare(settings);
      };
      hooks.after_run = [&] {
        ahead.run_ended();
        if (!interrupted()) {
          taken = next.fetch_add(1);
          if (*taken < jobs.size() && may_need_plugin(jobs[order[*taken]], context.options)) ahead.start_next();
        }
        holding.unlock();
      };
      for (;;) {
        holding.lock();
        if (interrupted()) return;
        const size_t place = taken ? *std::exchange(taken, std::nullopt) : next.fetch_add(1);
        if (place >= jobs.size()) return;
        const size_t i = order[place];
        FileResult result = process_file_safely(jobs[i], i, context, hooks);
        if (holding.owns_lock()) holding.unlock();  // ended before its run, or ran twice
        std::lock_guard<std::mutex> lock(done_mutex);
        if (context.display) context.display->end_file(i, result.outcome == FileOutcome::Written || result.outcome == FileOutcome::Skipped);
        results[i] = std::move(result);
        ended[i] = true;
        tell_ended_in_order();
      }
    };
    std::optional<std::thread> second;
    if (two_lanes) {
      try {
        second.emplace(lane);
      } catch (const std::exception&) {  // one lane does it all
      }
    }
    lane();
    if (second) second->join();
  };
  run_on_threads(std::max(1, std::min<int>(workers, static_cast<int>(jobs.size()))), work);
  // After an interrupt, files never begun leave gaps; the ones after them are told still.
  for (; told < jobs.size(); ++told)
    if (ended[told]) on_done(results[told]);
  return results;
}

}  // namespace cli
