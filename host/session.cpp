/*
 * Starts a plug-in as a process of its own, talks to it over GIMP's wire protocol and turns
 * whatever happens into a report. Host's methods choose the protocol and fill a Launch;
 * run_session() and query_session(), templates over a codec for GIMP 2.10 or GIMP 3, prepare
 * folders and shared memory, start the process and hand it to a serving loop. That loop answers
 * calls and tile requests until the plug-in returns or quits. Failures travel as exceptions and
 * end as text in `failure`. A run that fails after its setup has its images and private GIMP 3
 * folder put back from the journal and the folder snapshot.
 */
#include "host/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <sched.h>

#include "files/printable.h"
#include "host/procedures.h"
#include "host/procedures3.h"
#include "host/shared_memory.h"
#include "host/temp_directory.h"

namespace host {

// An answer that is empty or does not begin with a status reads as ExecutionError, so a caller
// that tests for success need not check the shape of the answer first.
wire2::Status ProcedureCall::status() const {
  if (answer.empty() || answer.front().type != wire2::ParamType::Status) return wire2::Status::ExecutionError;
  return static_cast<wire2::Status>(answer.front().integer);
}

// Names the fields one by one, so a counter added to Omitted must be added here too, or two
// reports that differ in it would compare equal.
bool Omitted::operator==(const Omitted& o) const {
  return calls == o.calls && progress == o.progress && messages == o.messages && updates == o.updates &&
         tiles_read == o.tiles_read && shadow_tiles_read == o.shadow_tiles_read && tiles_written == o.tiles_written &&
         shadow_tiles_written == o.shadow_tiles_written;
}

namespace {

// The processors this process may run on, as GIMP tells its plug-ins (what
// the affinity mask allows, not every core of the machine).
int32_t usable_processors() {
  cpu_set_t set;
  // The call fails when the kernel's mask is larger than cpu_set_t. The fallback may report 0 for
  // an unknown count, which the max turns into 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

// The kind alone is not enough: run modes and other enums also travel as Int, and the type name
// tells a status from them.
bool is_status(const wire3::Value& v) {
  return v.kind == wire3::ValueKind::Int && v.type_name == std::string("GimpPDBStatusType");
}
}  // namespace

wire3::Status ProcedureCall3::status() const {
  if (answer.empty() || !is_status(answer.front())) return wire3::Status::ExecutionError;
  return static_cast<wire3::Status>(answer.front().integer);
}

std::optional<wire2::Status> RunReport::status() const {
  // GIMP 3 values are looked at first, and their status number is cast to the GIMP 2.10 enum so
  // that callers handle one type for both protocols. A return without a leading status gives
  // nullopt, just as no return at all does.
  if (return_values3) {
    if (return_values3->empty() || !is_status(return_values3->front())) return std::nullopt;
    return static_cast<wire2::Status>(return_values3->front().integer);
  }
  if (!return_values || return_values->empty() || return_values->front().type != wire2::ParamType::Status)
    return std::nullopt;
  return static_cast<wire2::Status>(return_values->front().integer);
}

std::string RunReport::returned_message() const {
  // The message is the value right after the status: a failed status followed by "no layer" gives
  // "no layer", and the same pair with Success gives "". A null string also becomes "".
  if (!return_values3 || return_values3->size() < 2) return "";
  const wire3::Value& second = (*return_values3)[1];
  return second.kind == wire3::ValueKind::String && status() != wire2::Status::Success ? second.text.value_or("") : "";
}

std::vector<ProcedureCall3> RunReport::calls3_to(const std::string& name) const {
  std::vector<ProcedureCall3> matching;
  for (const ProcedureCall3& call : calls3)
    if (call.name == name) matching.push_back(call);
  return matching;
}

size_t RunReport::call_count(const std::string& name) const {
  // Goes through the lists of both protocols and adds 1 for a matching name. It sees the calls
  // that were kept; those counted in `omitted` have no name there and are not part of the result.
  size_t n = 0;
  for (const ProcedureCall& call : calls) n += call.name == name;
  for (const ProcedureCall3& call : calls3) n += call.name == name;
  return n;
}

std::vector<ProcedureCall> RunReport::calls_to(const std::string& name) const {
  std::vector<ProcedureCall> matching;
  for (const ProcedureCall& call : calls)
    if (call.name == name) matching.push_back(call);
  return matching;
}

Host::Host(Settings settings) : settings_(std::move(settings)) {}

namespace {

std::string start_failure(const std::string& program, const StartError& error) {
  // An error text may already begin with the words this function puts in front; they are cut so
  // that the path is not told twice. The comparison uses the raw path, so it has to come before
  // printable() escapes anything.
  std::string reason = error.what();
  const std::string own_prefix = "cannot start " + program + ": ";
  if (reason.rfind(own_prefix, 0) == 0) reason.erase(0, own_prefix.size());
  return "cannot start plug-in " + printable(program) + ": " + printable(reason);
}

std::string ended_without_returning(const ExitStatus& exit) {
  // "Exited" fits a process that ended by itself with a code; the other kinds get the neutral
  // "ended", and describe() gives the details.
  const char* verb = exit.kind == ExitStatus::Kind::Exited ? "exited" : "ended";
  return std::string("the plug-in ") + verb + " without returning (" + exit.describe() + ")";
}

// The plug-in reads its own per-user directory; point it at a private one
// unless the caller chose, so that no run touches the user's real GIMP folder.
// Its cache folder is the run's own too: babl reads a conversion cache from
// there at startup, and one that other programs filled with 8-bit entries
// makes it measure lookup tables first (a third of a second and 350 MB).
struct PluginEnvironment {
  // The entries added by plugin_environment() can hold the paths of the two folders below, so the
  // whole struct has to be kept for as long as the plug-in runs.
  std::vector<std::pair<std::string, std::string>> variables;
  TempDirectory gimp_directory;
  TempDirectory cache_directory;
};

bool sets(const Settings& settings, const char* variable) {
  // Looks at the caller's own variables alone. One that comes from the plug-in's build root does
  // not count as the caller's choice and does not stop a private folder from being made.
  for (const auto& entry : settings.environment)
    if (entry.first == variable) return true;
  return false;
}

// The files of a session's private GIMP folder, kept before a run so that a
// failed run leaves them as they were: settings a run wrote must not reach
// the next last-values run. Files past the bounds are not kept, and then
// not touched either.
class FolderSnapshot {
 public:
  static FolderSnapshot take(const std::string& folder) {
    FolderSnapshot snapshot;
    // With no folder the snapshot stays empty and restore() returns at once, which is how
    // run_session() turns it off for GIMP 2.10 and for a folder the caller chose.
    if (folder.empty()) return snapshot;
    snapshot.folder_ = folder;
    std::error_code error;
    size_t total = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
      const uintmax_t size = it->file_size(error);
      // The total is checked before the file is read: with 15.5 MiB kept, a file of 0.6 MiB is
      // refused although it is below the bound for a single file.
      if (error || size > kMaxFileBytes || snapshot.files_.size() >= kMaxFiles || total + size > kMaxTotalBytes) {
        // One file left out turns restore() off for the whole folder. restore() takes a path
        // missing from `files_` for one the run added, so it would otherwise delete a file that
        // was there before.
        snapshot.complete_ = false;
        continue;
      }
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      total += bytes.size();
      snapshot.files_.emplace(it->path().string(), std::move(bytes));
    }
    return snapshot;
  }

  // Removes the regular files that were not there and rewrites those that changed.
  void restore() const {
    if (folder_.empty() || !complete_) return;
    std::error_code error;
    // Paths are gathered first and removed after the walk, because deleting entries while a
    // directory iterator is on them leaves open what it visits next.
    std::vector<std::filesystem::path> added;
    for (auto it = std::filesystem::recursive_directory_iterator(folder_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      if (it->is_regular_file(error) && !it->is_symlink(error) && !files_.count(it->path().string()))
        added.push_back(it->path());
    for (const auto& path : added) std::filesystem::remove(path, error);
    for (const auto& [path, bytes] : files_) {
      // A file the run deleted cannot be opened and reads as empty, so one that had content
      // differs from its kept bytes and is written again. Unchanged files are not rewritten.
      std::ifstream in(path, std::ios::binary);
      const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (now != bytes) std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
  }

 private:
  // At most 256 files, 1 MiB for one file and 16 MiB together, which bounds both the memory a
  // snapshot takes and the time spent before a run.
  static constexpr size_t kMaxFiles = 256;
  static constexpr uintmax_t kMaxFileBytes = 1u << 20;
  static constexpr size_t kMaxTotalBytes = 16u << 20;
  std::string folder_;
  bool complete_ = true;
  std::map<std::string, std::string> files_;
};

// How to start one plug-in, and the GIMP 3 session folder it is to see.
struct Launch {
  // For GIMP 2.10 just the path is filled in by Host::run() and Host::query(), and
  // `gimp_directory` stays empty; prepare_gimp3() fills both members.
  PluginBinary binary;
  std::string gimp_directory;
};

// GIMP 2.10: a folder of the run's own. GIMP 3: the session's, so that
// settings stored by one run reach the next.
PluginEnvironment plugin_environment(const Settings& settings, const Launch& launch) {
  PluginEnvironment environment;
  environment.variables = launch.binary.environment;  // the build root's, if any
  environment.variables.insert(environment.variables.end(), settings.environment.begin(), settings.environment.end());
  const bool gimp3 = launch.binary.protocol == Protocol::Gimp3;
  const char* variable = gimp3 ? "GIMP3_DIRECTORY" : "GIMP2_DIRECTORY";
  // A GIMP folder named by the caller is left alone. Otherwise GIMP 2.10 gets a new folder here
  // that belongs to the returned struct, while the GIMP 3 one was made by prepare_gimp3() and
  // belongs to the Host.
  if (!sets(settings, variable)) {
    if (gimp3) {
      environment.variables.emplace_back(variable, launch.gimp_directory);
    } else {
      environment.gimp_directory = TempDirectory::create("gimp-directory");
      environment.variables.emplace_back(variable, environment.gimp_directory.path());
    }
  }
  if (!sets(settings, "XDG_CACHE_HOME")) {
    environment.cache_directory = TempDirectory::create("plugin-cache");
    environment.variables.emplace_back("XDG_CACHE_HOME", environment.cache_directory.path());
  }
  return environment;
}

LaunchOptions launch_options(const Launch& plan, const char* mode, const Settings& settings,
                             const PluginEnvironment& environment) {
  LaunchOptions launch;
  launch.program = plan.binary.path;
  launch.launcher = plan.binary.launcher;
  // GIMP 3 plug-ins get the protocol version as an argument of its own; for GIMP 2.10 the field is
  // left unset.
  if (plan.binary.protocol == Protocol::Gimp3) launch.protocol_argument = std::to_string(wire3::kProtocolVersion);
  launch.mode = mode;
  launch.environment = environment.variables;
  launch.time_limit = settings.time_limit;
  launch.run_limit = settings.run_limit;
  launch.cancel_fd = settings.cancel_fd;
  return launch;
}

PluginProcess start_plugin(const Settings& settings, const LaunchOptions& options) {
  // A caller can put its own way of starting the process in the settings; it gets the same options
  // as the normal start.
  return settings.start_plugin ? settings.start_plugin(options) : PluginProcess::start(options);
}

// Both protocols throw the wire2 error, so the serving code needs one catch for a broken protocol
// whichever codec runs.
[[noreturn]] void protocol_failure(const std::string& what) { throw wire2::ProtocolError(what); }

// How much of a name the plug-in sent a failure text shows.
constexpr size_t kShownNameBytes = 200;

// close_report() recognises an interruption by comparing the failure with this very text, so code
// that reports one has to use this constant.
const char kInterrupted[] = "the run was interrupted";

// The memory one registration takes, about.
size_t install_bytes(const wire2::ProcInstall& p) {
  // The struct plus the bytes of its strings and parameters; allocator overhead is left out.
  // serve_registration() adds these up against the limit on registered bytes.
  size_t bytes = sizeof p;
  for (const std::string* s : {&p.name, &p.blurb, &p.help, &p.author, &p.copyright, &p.date, &p.menu_path,
                               &p.image_types})
    bytes += s->size();
  for (const auto* defs : {&p.params, &p.return_values})
    for (const wire2::ParamDef& d : *defs) bytes += sizeof d + d.name.size() + d.description.size();
  return bytes;
}

// The failure for a ChannelError that is not about the pipe closing, and the limit it reached.
std::string channel_failure(const ChannelError& error, const Settings& settings, LimitReached& limit) {
  // Sets `limit` for the two time limits and leaves it alone otherwise. serve_run() and
  // query_session() handle a closed pipe before calling this, since the exit status then tells
  // more than the error.
  switch (error.reason()) {
    case ChannelError::Reason::WaitLimit:
      limit = LimitReached::Wait;
      return "the plug-in did not answer within " + seconds_text(settings.time_limit);
    case ChannelError::Reason::RunLimit:
      limit = LimitReached::Run;
      return "the plug-in ran longer than the limit of " + seconds_text(settings.run_limit);
    case ChannelError::Reason::Cancelled:
      return kInterrupted;
    default:
      return std::string("host failure: ") + error.what();
  }
}

size_t install_bytes(const wire3::ParamDef& d) {
  // GIMP 3 parameters also carry choices and a default colour with its profile, whose sizes the
  // plug-in decides; they are counted so that a few parameters cannot hide a large amount of
  // memory.
  size_t bytes = sizeof d + d.choices.size() * sizeof(wire3::Choice) + d.color.pixel.size() + d.color.icc.size();
  for (const wire3::Text* t : {&d.param_class, &d.value_type, &d.name, &d.nick, &d.blurb, &d.text})
    bytes += t->value_or("").size();
  for (const wire3::Choice& c : d.choices)
    bytes += c.nick.value_or("").size() + c.label.value_or("").size() + c.help.value_or("").size();
  return bytes;
}

size_t install_bytes(const wire3::ProcInstall& p) {
  // Starts from the size of Gimp3Registration, since keep_install() stores the install record
  // inside one.
  size_t bytes = sizeof(Gimp3Registration) + p.name.size();
  for (const auto* defs : {&p.params, &p.return_values})
    for (const wire3::ParamDef& d : *defs) bytes += install_bytes(d);
  return bytes;
}

// What differs between the two protocols, for the shared run and
// registration loops. Tile messages are the same in both, and are written
// by wire2's encoder.
struct Gimp2Codec {
  using Message = wire2::Message;
  using ProcCall = wire2::ProcCall;
  using ProcInstall = wire2::ProcInstall;
  using Value = wire2::Param;
  // The two codecs offer the same static functions and type names, and the templates below reach
  // the protocol through them. A function that a template starts to use must therefore exist in
  // both.
  static constexpr Protocol kProtocol = Protocol::Gimp2;
  static constexpr size_t kMaxBytesPerPixel = 32;  // RGBA double, once the plug-in asks for its precision

  static Message receive(PluginProcess& process, const wire2::DecodeLimits& limits) { return process.receive(limits); }
  static void encode(const Message& message, std::vector<uint8_t>& out) { wire2::encode(message, out); }
  static std::vector<Value>& values(ProcCall& call) { return call.params; }
  static Message proc_run(const std::string& name, const std::vector<Value>& args) { return wire2::proc_run(name, args); }
  static Message proc_return(const std::string& name, std::vector<Value> values) {
    return wire2::proc_return(name, std::move(values));
  }
  static std::vector<Value> answer(HostCallContext& context, const std::string& name, const std::vector<Value>& args) {
    return call_host_procedure(context, name, args);
  }
  // `shm_id` is -1 when there is no segment, and pixels then travel in the pipe.
  static Message config(const Settings& settings, int32_t shm_id, const std::string& swap_path) {
    wire2::Config config;
    config.tile_width = static_cast<uint32_t>(settings.tile_width);
    config.tile_height = static_cast<uint32_t>(settings.tile_height);
    config.shm_id = shm_id;
    config.swap_path = swap_path;
    config.swap_compression = std::string("fast");
    config.num_processors = usable_processors();
    return wire2::config(config);
  }
  static void keep_return(RunReport& report, std::vector<Value> values) { report.return_values = std::move(values); }
  static size_t registrations(const QueryReport& report) { return report.procedures.size(); }
  static void keep_install(QueryReport& report, ProcInstall install) { report.procedures.push_back(std::move(install)); }
  // Registration-time calls (menu or locale registration) are not served;
  // answering keeps the plug-in from waiting forever.
  static std::vector<Value> registration_answer(QueryReport&, const ProcCall&) {
    return {wire2::Param::status(wire2::Status::CallingError)};
  }
};

struct Gimp3Codec {
  using Message = wire3::Message;
  using ProcCall = wire3::ProcCall;
  using ProcInstall = wire3::ProcInstall;
  using Value = wire3::Value;
  static constexpr Protocol kProtocol = Protocol::Gimp3;
  static constexpr size_t kMaxBytesPerPixel = 32;  // RGBA double

  static Message receive(PluginProcess& process, const wire2::DecodeLimits& limits) { return process.receive3(limits); }
  static void encode(const Message& message, std::vector<uint8_t>& out) { wire3::encode(message, out); }
  static std::vector<Value>& values(ProcCall& call) { return call.values; }
  static Message proc_run(const std::string& name, const std::vector<Value>& args) { return wire3::proc_run(name, args); }
  static Message proc_return(const std::string& name, std::vector<Value> values) {
    return wire3::proc_return(name, std::move(values));
  }
  static std::vector<Value> answer(HostCallContext& context, const std::string& name, const std::vector<Value>& args) {
    return call_gimp3_procedure(context, name, args);
  }
  // The check colours must carry pixel and profile bytes: libgimp reads an
  // unset length when the profile is empty. Any bytes do; it then assumes sRGB.
  static wire3::Color check_color(double grey) {
    wire3::Color color;
    const double rgba[4] = {grey, grey, grey, 1.0};
    // Four doubles, 32 bytes in the machine's own byte order, which is the layout the encoding
    // name below announces.
    color.pixel.resize(sizeof rgba);
    std::memcpy(color.pixel.data(), rgba, sizeof rgba);
    color.encoding = std::string("R'G'B'A double");
    constexpr std::string_view kPlaceholderProfile = "sRGB";
    color.icc.assign(kPlaceholderProfile.begin(), kPlaceholderProfile.end());
    return color;
  }
  static Message config(const Settings& settings, int32_t shm_id, const std::string& swap_path) {
    wire3::Config config;
    config.tile_width = static_cast<uint32_t>(settings.tile_width);
    config.tile_height = static_cast<uint32_t>(settings.tile_height);
    config.shm_id = shm_id;
    config.check_custom_color1 = check_color(0.4);
    config.check_custom_color2 = check_color(0.6);
    config.swap_path = swap_path;  // never NULL: libgimp complains
    config.swap_compression = std::string("fast");
    config.num_processors = usable_processors();
    return wire3::config(config);
  }
  static void keep_return(RunReport& report, std::vector<Value> values) { report.return_values3 = std::move(values); }
  static size_t registrations(const QueryReport& report) { return report.procedures3.size(); }
  static void keep_install(QueryReport& report, ProcInstall install) {
    // The menu paths, label and other attributes are still empty here. They come in later calls,
    // which registration_answer() applies to the list this record is added to.
    Gimp3Registration registration;
    registration.install = std::move(install);
    report.procedures3.push_back(std::move(registration));
  }
  // The attributes of a procedure arrive as calls right after its install.
  static std::vector<Value> registration_answer(QueryReport& report, const ProcCall& call) {
    return answer_registration_call(report.procedures3, call.name, call.values);
  }
};
// Serves one run of a plug-in: its calls into the host and its tile traffic,
// until it returns. Tile pixels travel through `shared` when there is one,
// in the pipe otherwise. Throws ProtocolError for anything a host must not
// accept and ChannelError when the plug-in goes away or stops answering.
template <class Codec>
class RunServer {
 public:
  RunServer(PluginProcess& process, const Settings& settings, HostCallContext& context,
            const SharedMemorySegment* shared)
      : process_(process),
        context_(context),
        tile_width_(settings.tile_width),
        tile_height_(settings.tile_height),
        shared_(shared),
        use_shm_(shared ? 1 : 0) {
    // Bounds what a single tile message may make the decoder allocate: tiles of 64x64 pixels at 32
    // bytes each give 131072 bytes.
    limits_.max_tile_bytes =
        static_cast<size_t>(tile_width_) * static_cast<size_t>(tile_height_) * Codec::kMaxBytesPerPixel;
    limits_.max_message_bytes = settings.limits.max_message_bytes;
    max_kept_tiles_ = settings.limits.max_kept_tiles;
    // tile_segment() sizes the segment with its own constant for bytes per pixel. Should that fall
    // below the codec's, this stops the run before a tile can reach past the segment;
    // run_session() reports it as a host failure.
    if (shared_ && shared_->size() < limits_.max_tile_bytes)
      throw std::invalid_argument("shared-memory segment too small for a tile");
    // A tile of drawable -1 is the host's invitation to send one. It and the acknowledgement are
    // the same bytes throughout the run, so they are encoded once here and written as they are.
    wire2::TileData blank;
    blank.drawable_id = -1;
    blank.use_shm = use_shm_;
    empty_tile_ = encoded(wire2::tile_data(blank));
    tile_ack_ = encoded(wire2::tile_ack());
  }

  void send(const typename Codec::Message& message) {
    // Clearing keeps the buffer's capacity, so after the first large message further ones seldom
    // allocate. The tile path fills the same buffer, so its content lasts just until the next
    // message.
    out_.clear();
    Codec::encode(message, out_);
    process_.write(out_);
  }

  // Returns the plug-in's return values once it has sent PROC_RETURN for `procedure`.
  std::vector<typename Codec::Value> serve_until_return(const std::string& procedure) {
    for (;;) {
      typename Codec::Message message = Codec::receive(process_, limits_);
      switch (message.type) {
        case wire2::MessageType::ProcRun: {
          sigpipe_block_.reset();  // host procedures may run the caller's code
          auto& call = std::get<typename Codec::ProcCall>(message.body);
          std::vector<typename Codec::Value> answer;
          // The observer decides when the answer is computed, for instance after rows have
          // arrived, and the time it reports is added to the run limit. It has to call the
          // function it is given, or an empty answer goes back to the plug-in. What it throws ends
          // the run.
          if (context_.observer.around_call)
            process_.extend_run_limit(context_.observer.around_call(
                call.name, [&] { answer = Codec::answer(context_, call.name, Codec::values(call)); }));
          else
            answer = Codec::answer(context_, call.name, Codec::values(call));
          send(Codec::proc_return(call.name, std::move(answer)));
          break;
        }
        case wire2::MessageType::TileReq: {
          const auto& request = std::get<wire2::TileReq>(message.body);
          // A request for tile 0 of drawable -1, not a shadow, is how a plug-in says that it wants
          // to write a tile; the real drawable and tile number follow in its TILE_DATA. Other
          // requests are reads.
          if (request.drawable_id == -1 && request.tile_num == 0 && request.shadow == 0)
            serve_tile_write();
          else
            serve_tile_read(request);
          break;
        }
        case wire2::MessageType::ProcReturn: {
          auto& result = std::get<typename Codec::ProcCall>(message.body);
          // The plug-in has been asked to run one procedure, so a return under another name means
          // the two sides no longer agree on where they are.
          if (result.name != procedure)
            protocol_failure("PROC_RETURN for " + quoted(result.name, kShownNameBytes) + " while running " +
                             quoted(procedure, kShownNameBytes));
          return std::move(Codec::values(result));
        }
        case wire2::MessageType::Quit:
          // A type of its own rather than a protocol error: the plug-in is already leaving, so
          // serve_run() collects its exit status instead of killing it.
          throw QuitBeforeReturn();
        default:
          protocol_failure(std::string("unexpected ") + wire2::name_of(message.type) + " during a run");
      }
    }
  }

  void expect_quit() {
    const typename Codec::Message message = Codec::receive(process_, limits_);
    if (message.type != wire2::MessageType::Quit)
      protocol_failure(std::string("expected QUIT after the return, got ") + wire2::name_of(message.type));
  }

  struct QuitBeforeReturn {};

 private:
  static std::vector<uint8_t> encoded(const wire2::Message& message) { return wire2::encode(message); }

  void note_tile(std::vector<TileTransfer>& list, TileTransfer tile, size_t& omitted, size_t& omitted_shadow) const {
    // The shadow count covers a part of the omitted tiles, not a separate group: it grows in
    // addition to `omitted` when a tile the list did not take belongs to a shadow.
    if (!keep_or_count(list, tile, omitted, max_kept_tiles_) && tile.shadow) ++omitted_shadow;
  }

  // Tile traffic is long stretches of small writes; one SIGPIPE block serves
  // a whole stretch.
  SigpipeBlock& sigpipe_blocked() {
    // Made at the first tile after a call and kept for the tiles that follow; the next call into
    // the host removes it in serve_until_return().
    if (!sigpipe_block_) sigpipe_block_.emplace();
    return *sigpipe_block_;
  }

  // A drawable of more than 8 bits is served in its own format only: one
  // that still sees it at 8 bits must not get its tiles.
  Drawable& known_drawable(int32_t id) {
    // The id comes from the plug-in, so it is looked up for each request and an unknown one ends
    // the run as a protocol failure.
    Drawable* d = context_.images.drawable(id);
    if (!d) protocol_failure("tile of unknown drawable " + std::to_string(id));
    if (context_.eight_bit_view && d->encoding != Encoding{})
      protocol_failure("tile of drawable " + std::to_string(id) + ", which is " + d->babl_format() +
                       ", asked for before the plug-in enabled its precision");
    return *d;
  }

  Rect known_tile(const Drawable& d, uint32_t tile_num) {
    // The grid gives no rectangle for a number past its last tile. Tiles at the right and lower
    // edges may be smaller than the nominal size, so callers use the returned width and height for
    // byte counts.
    const TileGrid grid{d.width, d.height, tile_width_, tile_height_};
    const std::optional<Rect> tile = grid.tile(tile_num);
    if (!tile)
      protocol_failure("tile " + std::to_string(tile_num) + " is outside drawable " + std::to_string(d.id) +
                       " (" + std::to_string(grid.count()) + " tiles)");
    return *tile;
  }

  // One read is three steps: the header with the pixels, the plug-in's acknowledgement, then the
  // entry in the report. Nothing else may come from the plug-in between them.
  void serve_tile_read(const wire2::TileReq& request) {
    Drawable& d = known_drawable(request.drawable_id);
    const Rect tile = known_tile(d, request.tile_num);
    wire2::TileData header;
    header.drawable_id = request.drawable_id;
    header.tile_num = request.tile_num;
    header.shadow = request.shadow;
    header.bpp = static_cast<uint32_t>(d.bpp());
    header.width = static_cast<uint32_t>(tile.width);
    header.height = static_cast<uint32_t>(tile.height);
    header.use_shm = use_shm_;
    out_.clear();
    wire2::encode_tile_header(header, out_);
    // Done before the first pixel is copied. A tile at y 64 that is 64 high needs rows [0, 128),
    // even though it lies in the lower half of them, because rows arrive from the top.
    if (context_.observer.before_rows)
      process_.extend_run_limit(context_.observer.before_rows(d, tile.y + tile.height));
    const auto copy_out = [&](uint8_t* to) {
      if (request.shadow)
        shadow_of(context_.observer, d).read(d, tile, to);
      else
        copy_tile_out(d.pixels.data(), d, tile, to);
    };
    // In shared memory the pixels must be in place before the header is written, since the header
    // is what tells the plug-in to read them. In the pipe they follow the header in the same
    // buffer.
    if (shared_) {
      copy_out(shared_->data());
    } else {
      const size_t header_bytes = out_.size();
      // The destination is taken after the resize, which may move the buffer. A 64x64 tile of 4
      // bytes a pixel adds 16384 bytes behind the header.
      out_.resize(header_bytes + static_cast<size_t>(tile.width) * tile.height * d.bpp());
      copy_out(out_.data() + header_bytes);
    }
    process_.write(out_, sigpipe_blocked());

    // The segment holds a single tile. Waiting for the acknowledgement keeps the next one from
    // overwriting pixels the plug-in has not yet taken.
    const typename Codec::Message ack = Codec::receive(process_, limits_);
    if (ack.type != wire2::MessageType::TileAck)
      protocol_failure(std::string("expected TILE_ACK for a tile read, got ") + wire2::name_of(ack.type));
    note_tile(context_.report.tiles_read, {request.drawable_id, request.tile_num, request.shadow != 0},
              context_.report.omitted.tiles_read, context_.report.omitted.shadow_tiles_read);
  }

  void serve_tile_write() {
    // The host has to speak first: the plug-in waits for this TILE_DATA, which also tells it
    // through `use_shm` where to put the pixels, before it sends its own.
    process_.write(empty_tile_, sigpipe_blocked());
    typename Codec::Message message = Codec::receive(process_, limits_);
    if (message.type != wire2::MessageType::TileData)
      protocol_failure(std::string("expected TILE_DATA for a tile write, got ") + wire2::name_of(message.type));
    const auto& data = std::get<wire2::TileData>(message.body);
    Drawable& d = known_drawable(data.drawable_id);
    const Rect tile = known_tile(d, data.tile_num);
    // Depth and size must equal what the host expects for this tile. The copies below go by the
    // drawable's layout, so a tile in another shape would be read wrongly or past its end.
    if (data.bpp != static_cast<uint32_t>(d.bpp()) || data.width != static_cast<uint32_t>(tile.width) ||
        data.height != static_cast<uint32_t>(tile.height))
      protocol_failure("tile " + std::to_string(data.tile_num) + " of drawable " + std::to_string(d.id) +
                       " written as " + std::to_string(data.width) + "x" + std::to_string(data.height) + "x" +
                       std::to_string(data.bpp) + ", expected " + std::to_string(tile.width) + "x" +
                       std::to_string(tile.height) + "x" + std::to_string(d.bpp()));
    if (data.use_shm != use_shm_)
      protocol_failure("TILE_DATA with use_shm " + std::to_string(data.use_shm) + " where the host offered " +
                       (shared_ ? "shared memory (use_shm 1)" : "the pipe (use_shm 0)"));
    // With shared memory the message carries just the header and the pixels are in the segment. In
    // the pipe their number is checked against the tile before use.
    const uint8_t* pixels = shared_ ? shared_->data() : data.pixels.data();
    if (!shared_ && data.pixels.size() != static_cast<size_t>(tile.width) * tile.height * d.bpp())
      protocol_failure("tile " + std::to_string(data.tile_num) + " written with " +
                       std::to_string(data.pixels.size()) + " bytes of pixels");

    // A shadow tile is kept against the pixels under it.
    if (context_.observer.before_rows)
      process_.extend_run_limit(context_.observer.before_rows(d, tile.y + tile.height));
    if (data.shadow) {
      Shadow& shadow = shadow_of(context_.observer, d);
      const auto write = [&] { shadow.write(d, tile_width_, tile_height_, tile, pixels); };
      if (context_.observer.around_shadow_write)
        context_.observer.around_shadow_write(d, tile, write);
      else
        write();
    } else {
      // The order matters: the journal needs the old pixels for a roll back, and the shadow, which
      // is kept against the pixels under it, has to be detached before they change. After that the
      // tile may be copied in.
      context_.journal.save_drawable(d.id);
      detach_shadow(context_.observer, d);
      copy_tile_in(d.pixels.data(), d, tile, pixels);
    }
    // Sent once the pixels have been copied, because the plug-in is then free to put its next tile
    // into the same segment.
    process_.write(tile_ack_, sigpipe_blocked());
    note_tile(context_.report.tiles_written, {data.drawable_id, data.tile_num, data.shadow != 0},
              context_.report.omitted.tiles_written, context_.report.omitted.shadow_tiles_written);
  }

  PluginProcess& process_;
  HostCallContext& context_;
  int tile_width_, tile_height_;
  const SharedMemorySegment* shared_;  // nullptr: pixels in the pipe
  uint32_t use_shm_;                   // what every TILE_DATA carries, both ways
  wire2::DecodeLimits limits_;
  size_t max_kept_tiles_;
  std::vector<uint8_t> empty_tile_;    // the host's TILE_DATA that opens a tile write
  std::vector<uint8_t> tile_ack_;
  std::vector<uint8_t> out_;  // reused for every message the host sends
  std::optional<SigpipeBlock> sigpipe_block_;
};

void drop_shadows(ImageModel& images) {
  // The walk gives constant drawables, so each is looked up again by id to get one whose shadow
  // can be cleared.
  for (const auto& [image_id, image] : images.images())
    for (const Drawable& d : image.drawables)
      if (Drawable* drawable = images.drawable(d.id)) drawable->shadow.clear();
}

// With 32 bytes a pixel, the largest tile of 4096x4096 takes 512 MiB, so the size products below
// stay far from overflowing a 64-bit size_t.
constexpr int kMaxTileSide = 4096;
// The segment's size per tile pixel, as GIMP makes it: RGBA double fits.
constexpr size_t kSharedBytesPerPixel = 32;

// Why the settings' tiles cannot be served, or "".
std::string tile_size_fault(const Settings& settings) {
  if (settings.tile_width <= 0 || settings.tile_height <= 0 || settings.tile_width > kMaxTileSide ||
      settings.tile_height > kMaxTileSide)
    return "invalid tile size " + std::to_string(settings.tile_width) + "x" + std::to_string(settings.tile_height);
  return "";
}

// The segment the run's tiles go through: the caller's kept one (made or
// grown to fit), else `shared`; nullptr: the tiles go through the pipe.
const SharedMemorySegment* tile_segment(Settings& settings, std::optional<SharedMemorySegment>& shared) {
  if (!settings.shared_memory) return nullptr;
  // Tiles of 64x64 need 131072 bytes and 128x128 need 524288, so a kept segment made for the
  // former is replaced for the latter. A larger one is reused as it is.
  const size_t bytes =
      static_cast<size_t>(settings.tile_width) * static_cast<size_t>(settings.tile_height) * kSharedBytesPerPixel;
  std::optional<SharedMemorySegment>& kept = settings.kept_segment ? *settings.kept_segment : shared;
  if (!kept || kept->size() < bytes) kept = SharedMemorySegment::create(bytes);
  // If no segment could be made, the run goes on through the pipe rather than failing.
  return kept ? &*kept : nullptr;
}

// Runs `procedure` in the started plug-in and serves its calls until it
// returns and quits; how it ended goes into the report.
template <class Codec>
void serve_run(PluginProcess& process, Settings& settings, HostCallContext& context,
               const SharedMemorySegment* segment, const std::string& swap_folder, const std::string& procedure,
               const std::vector<typename Codec::Value>& args, RunReport& report) {
  RunServer<Codec> server(process, settings, context, segment);
  // Tells two cases of a closed pipe apart: before the return the plug-in ended early, after it
  // just the QUIT is missing.
  bool returned = false;
  try {
    server.send(Codec::config(settings, segment ? segment->id() : -1, swap_folder));
    server.send(Codec::proc_run(procedure, args));
    // Kept before QUIT is awaited, so the values stay in the report even when the plug-in then
    // exits badly and the run counts as failed.
    Codec::keep_return(report, server.serve_until_return(procedure));
    returned = true;
    server.expect_quit();
    // finish() is used where the plug-in is ending by itself, here and after an early QUIT or a
    // closed pipe. Where it may still be running, after a protocol error or a limit, kill() ends
    // it. Exceptions not caught here go on to run_session(), which kills it as well.
    report.exit = process.finish();
    if (!report.exit.clean())
      report.failure = "the plug-in did not exit cleanly after returning (" + report.exit.describe() + ")";
  } catch (const typename RunServer<Codec>::QuitBeforeReturn&) {
    report.exit = process.finish();
    report.failure = "the plug-in quit without returning (" + report.exit.describe() + ")";
  } catch (const wire2::ProtocolError& error) {
    report.exit = process.kill();
    report.failure = std::string("protocol failure: ") + error.what();
  } catch (const LimitExceeded& error) {
    report.exit = process.kill();
    report.failure = error.what();
  } catch (const ChannelError& error) {
    if (error.reason() != ChannelError::Reason::Closed) {
      report.exit = process.kill();
      report.failure = channel_failure(error, settings, report.limit_reached);
    } else {
      report.exit = process.finish();
      report.failure = returned ? "protocol failure: the plug-in ended without QUIT after returning (" +
                                      report.exit.describe() + ")"
                                : ended_without_returning(report.exit);
    }
  }
}

// What every session's report ends with: the plug-in's stderr, and an
// interruption told as one whatever it broke.
template <class Report>
void close_report(Report& report, std::optional<PluginProcess>& process, const Settings& settings) {
  if (process) report.stderr_text = process->stderr_text();
  // Cancelling can first show up as another failure, such as a closed pipe, so the descriptor is
  // asked again and the text replaced. A run that succeeded stays a success even if the cancel
  // came at its end.
  if (!report.succeeded() && cancel_requested(settings.cancel_fd)) report.failure = kInterrupted;
  report.interrupted = report.failure == kInterrupted;
}

template <class Codec>
RunReport run_session(Settings& settings, ImageModel& images, DataStore& data_store, const Launch& launch,
                      const std::string& procedure, const std::vector<typename Codec::Value>& args,
                      const RunObserver& observer) {
  const std::string& plugin_path = launch.binary.path;
  RunReport report;
  report.protocol = Codec::kProtocol;
  report.procedure = procedure;
  // Checked before anything is set up, so this return needs no roll back; `on_run_end` is not
  // called for it.
  if (std::string fault = tile_size_fault(settings); !fault.empty()) {
    report.failure = std::move(fault);
    return report;
  }

  // The journal and the folder snapshot are taken before the plug-in starts, so that they describe
  // the state to which a failed run goes back.
  RunJournal journal(images, data_store, settings.keep_pixels_for_roll_back);
  // The session's own GIMP 3 folder (a folder the caller chose is the caller's).
  const FolderSnapshot folder = FolderSnapshot::take(
      Codec::kProtocol == Protocol::Gimp3 && !sets(settings, "GIMP3_DIRECTORY") ? launch.gimp_directory : "");
  HostCallContext context{images, data_store, journal, settings.faults, procedure, report, observer};
  context.tally.limits = settings.limits;
  // A GIMP 2.10 plug-in is taken to see 8 bits until it enables its precision, and
  // known_drawable() refuses it tiles of deeper drawables until then. GIMP 3 starts without that
  // restriction.
  context.eight_bit_view = Codec::kProtocol == Protocol::Gimp2;
  context.threads = settings.threads;
  // Declared before the process so that they outlive it.
  PluginEnvironment environment;
  TempDirectory swap;
  std::optional<SharedMemorySegment> shared;
  const SharedMemorySegment* segment = nullptr;  // `shared`, or the caller's
  std::optional<PluginProcess> process;
  try {
    // A cancel that is already pending ends the session here, before folders are made or a process
    // is started.
    if (cancel_requested(settings.cancel_fd)) throw ChannelError(kInterrupted, ChannelError::Reason::Cancelled);
    sweep_abandoned_directories(temp_base());
    environment = plugin_environment(settings, launch);
    if (settings.swap_folder.empty()) swap = TempDirectory::create("swap");
    segment = tile_segment(settings, shared);
    report.used_shared_memory = segment != nullptr;

    try {
      // A start error has its own catch for a text that names the plug-in. `process` then stays
      // empty, serving is skipped, and the steps after the outer try still run.
      process.emplace(start_plugin(settings, launch_options(launch, "-run", settings, environment)));
    } catch (const StartError& error) {
      report.failure = start_failure(plugin_path, error);
    }

    if (process)
      serve_run<Codec>(*process, settings, context, segment,
                       settings.swap_folder.empty() ? swap.path() : settings.swap_folder, procedure, args, report);
  } catch (const ChannelError& error) {
    // Reached by failures outside serve_run()'s own catches, for example an observer that throws
    // because its rows will not come. The plug-in is still waiting for an answer then, so it is
    // killed.
    if (process) report.exit = process->kill();
    report.failure = channel_failure(error, settings, report.limit_reached);
  } catch (const std::exception& error) {
    if (process) report.exit = process->kill();
    report.failure = std::string("host failure: ") + error.what();
  }
  close_report(report, process, settings);

  if (observer.on_run_end) observer.on_run_end(report.succeeded());
  if (!report.succeeded()) {
    // roll_back() comes before drop_shadows(), which runs for a successful run too: shadows belong
    // to one run and do not carry over to the next.
    journal.roll_back();
    folder.restore();
    report.undo_steps.clear();  // rolled back with the images
    // What a failed plug-in left attached to the segment must not reach the next run.
    if (settings.kept_segment) settings.kept_segment->reset();
  }
  drop_shadows(images);
  return report;
}

// Keeps what the plug-in registers and answers its calls until it quits;
// throws when it breaks the protocol or a limit.
template <class Codec>
void serve_registration(PluginProcess& process, const RunLimits& limits, QueryReport& report) {
  // Tiles have no place in a registration, so just the size of a message is limited here.
  wire2::DecodeLimits decode_limits;
  decode_limits.max_message_bytes = limits.max_message_bytes;
  std::vector<uint8_t> out;
  size_t registered_bytes = 0;
  size_t calls = 0;
  for (bool done = false; !done;) {
    typename Codec::Message message = Codec::receive(process, decode_limits);
    switch (message.type) {
      case wire2::MessageType::HasInit:
        report.has_init = true;
        break;
      case wire2::MessageType::ProcInstall: {
        auto& install = std::get<typename Codec::ProcInstall>(message.body);
        // Tested before the record is kept: with a limit of 2, the second procedure is accepted
        // and the third throws. The byte limit below works on the sum over the procedures so far,
        // including the one just received.
        if (Codec::registrations(report) >= limits.max_registrations)
          throw LimitExceeded("the plug-in registered more than " + std::to_string(limits.max_registrations) +
                              " procedures");
        registered_bytes += install_bytes(install);
        if (registered_bytes > limits.max_registration_bytes)
          throw LimitExceeded("the plug-in's registrations take more than " +
                              std::to_string(limits.max_registration_bytes) + " bytes");
        Codec::keep_install(report, std::move(install));
        break;
      }
      case wire2::MessageType::ProcRun: {
        // Counts calls however they are answered. A plug-in that keeps calling without quitting is
        // thus stopped by number, in addition to the time limits.
        if (++calls > limits.max_calls)
          throw LimitExceeded("the plug-in made more than " + std::to_string(limits.max_calls) +
                              " calls into the host");
        const auto& call = std::get<typename Codec::ProcCall>(message.body);
        out.clear();
        // The answer goes out even for a call that is not served, as the plug-in waits for it
        // before it sends anything more.
        Codec::encode(Codec::proc_return(call.name, Codec::registration_answer(report, call)), out);
        process.write(out);
        break;
      }
      case wire2::MessageType::Quit:
        done = true;
        break;
      default:
        protocol_failure(std::string("unexpected ") + wire2::name_of(message.type) + " during registration");
    }
  }
}

template <class Codec>
QueryReport query_session(const Settings& settings, const Launch& launch) {
  const std::string& plugin_path = launch.binary.path;
  QueryReport report;
  report.protocol = Codec::kProtocol;
  // Follows the same course as run_session() but needs neither journal nor tiles, since a plug-in
  // that is asked what it offers has no images to work on.
  PluginEnvironment environment;  // outlives the process
  std::optional<PluginProcess> process;
  try {
    if (cancel_requested(settings.cancel_fd)) throw ChannelError(kInterrupted, ChannelError::Reason::Cancelled);
    sweep_abandoned_directories(temp_base());
    environment = plugin_environment(settings, launch);
    try {
      process.emplace(start_plugin(settings, launch_options(launch, "-query", settings, environment)));
    } catch (const StartError& error) {
      report.failure = start_failure(plugin_path, error);
      // No process exists yet, so there is no stderr to collect and the report goes back without
      // close_report().
      return report;
    }

    try {
      serve_registration<Codec>(*process, settings.limits, report);
      report.exit = process->finish();
      if (!report.exit.clean())
        report.failure = "the plug-in did not exit cleanly after registering (" + report.exit.describe() + ")";
    } catch (const wire2::ProtocolError& error) {
      report.exit = process->kill();
      report.failure = std::string("protocol failure: ") + error.what();
    } catch (const LimitExceeded& error) {
      report.exit = process->kill();
      report.failure = error.what();
    } catch (const ChannelError& error) {
      // Anything but a closed pipe leaves the plug-in possibly running, so it is killed. After a
      // closed pipe it is ending, and its exit status explains the failure. What it registered up
      // to then stays in the report.
      if (error.reason() != ChannelError::Reason::Closed) {
        report.exit = process->kill();
        report.failure = channel_failure(error, settings, report.limit_reached);
      } else {
        report.exit = process->finish();
        const char* verb = report.exit.kind == ExitStatus::Kind::Exited ? "exited" : "ended";
        report.failure = std::string("the plug-in ") + verb + " before finishing its registration (" +
                         report.exit.describe() + ")";
      }
    }
  } catch (const ChannelError& error) {
    if (process) report.exit = process->kill();
    report.failure = channel_failure(error, settings, report.limit_reached);
  } catch (const std::exception& error) {
    if (process) report.exit = process->kill();
    report.failure = std::string("host failure: ") + error.what();
  }
  close_report(report, process, settings);
  return report;
}

}  // namespace

// The session's private GIMP 3 folder.
struct Gimp3State {
  // Held through a shared pointer in Host and made at the first GIMP 3 run or query; later ones
  // find the same folder and what earlier runs stored in it.
  TempDirectory directory;
};

// Empty until a GIMP 3 run or query has made the folder.
std::string Host::gimp3_directory() const { return gimp3_ ? gimp3_->directory.path() : std::string(); }

namespace {

// Finds how to start a GIMP 3 plug-in and makes the session's folder; false,
// with the failure in `failure`, when either cannot be done.
bool prepare_gimp3(std::shared_ptr<Gimp3State>& state, const std::string& plugin_path, Launch& launch,
                   std::string& failure) {
  try {
    // The plug-in is looked at before the folder is made, so a file that cannot be started leaves
    // no folder behind. The folder is made once and its path is handed out again afterwards.
    launch.binary = start_plan(plugin_path, Protocol::Gimp3);
    if (!state) state = std::make_shared<Gimp3State>(Gimp3State{TempDirectory::create("gimp3-directory")});
    launch.gimp_directory = state->directory.path();
    return true;
  } catch (const ElfError& error) {
    failure = "cannot start plug-in " + printable(plugin_path) + ": " + printable(error.what());
  } catch (const std::exception& error) {
    failure = std::string("host failure: ") + error.what();
  }
  return false;
}

}  // namespace

RunReport Host::run(const std::string& plugin_path, const std::string& procedure,
                    const std::vector<wire2::Param>& args, const RunObserver& observer) {
  Launch launch;
  // The path is all a GIMP 2.10 launch gets: no launcher, no build root variables and no session
  // folder are looked up for it.
  launch.binary.path = plugin_path;
  return run_session<Gimp2Codec>(settings_, images_, data_store_, launch, procedure, args, observer);
}

RunReport Host::run3(const std::string& plugin_path, const std::string& procedure,
                     const std::vector<wire3::Value>& args, const RunObserver& observer) {
  Launch launch;
  std::string failure;
  // On failure no session starts and the images stay untouched. Protocol and procedure are filled
  // in by hand, because run_session() normally does that.
  if (!prepare_gimp3(gimp3_, plugin_path, launch, failure)) {
    RunReport report;
    report.protocol = Protocol::Gimp3;
    report.procedure = procedure;
    report.failure = failure;
    return report;
  }
  return run_session<Gimp3Codec>(settings_, images_, data_store_, launch, procedure, args, observer);
}

QueryReport Host::query(const std::string& plugin_path) {
  Launch launch;
  launch.binary.path = plugin_path;
  return query_session<Gimp2Codec>(settings_, launch);
}

QueryReport Host::query3(const std::string& plugin_path) {
  Launch launch;
  std::string failure;
  if (!prepare_gimp3(gimp3_, plugin_path, launch, failure)) {
    QueryReport report;
    report.protocol = Protocol::Gimp3;
    report.failure = failure;
    return report;
  }
  return query_session<Gimp3Codec>(settings_, launch);
}

NivrelCall nivrel_call(Protocol protocol, const NivrelRequest& request) {
  NivrelCall call;
  // White stands in for a missing colour. It matters for GIMP 2.10, whose argument list below
  // includes the colour whether the caller chose one or not.
  const std::array<uint8_t, 3> color = request.color.value_or(std::array<uint8_t, 3>{255, 255, 255});
  if (protocol == Protocol::Gimp2) {
    call.procedure = "plug_in_nivrel";
    // Checked before front() is used below, which needs a non-empty list. The procedure name is
    // set already, so the refused call can still be reported under it.
    if (request.drawable_ids.size() != 1) {
      call.refusal = "a GIMP 2.10 plug-in takes exactly one drawable, not " + std::to_string(request.drawable_ids.size());
      return call;
    }
    // Colour channels go from bytes to fractions: 255 becomes 1.0 and 51 becomes 0.2, with alpha
    // at 1.0.
    call.args2 = {wire2::Param::int32(request.run_mode), wire2::Param::id(wire2::ParamType::Image, request.image_id),
                  wire2::Param::id(wire2::ParamType::Drawable, request.drawable_ids.front()),
                  wire2::Param::color({color[0] / 255.0, color[1] / 255.0, color[2] / 255.0, 1.0})};
    return call;
  }
  call.procedure = "plug-in-nivrel";
  // As GIMP itself sends them: the drawables' elements are named GimpItem.
  call.args3 = {wire3::Value::int_of("GimpRunMode", request.run_mode), wire3::Value::int_of("GimpImage", request.image_id),
                wire3::Value::id_array(std::string("GimpItem"), request.drawable_ids)};
  // Here a missing colour means one argument fewer, three instead of four, rather than white. A
  // given one is sent as the four bytes themselves, with alpha 255, as the encoding name says.
  if (request.color)
    call.args3.push_back(wire3::Value::color({{color[0], color[1], color[2], 255}, std::string("R'G'B'A u8"), {}}));
  return call;
}

RunReport Host::run_nivrel(const std::string& plugin_path, const NivrelRequest& request, const RunObserver& observer) {
  RunReport report;
  PluginBinary binary;
  try {
    // The file itself tells which protocol it speaks, and that decides the procedure's name, the
    // form of the arguments and the method that runs it.
    binary = inspect_plugin(plugin_path);
  } catch (const ElfError& error) {
    report.failure = "cannot start plug-in " + printable(plugin_path) + ": " + printable(error.what());
    return report;
  }
  const NivrelCall call = nivrel_call(binary.protocol, request);
  // A refused request ends here without starting the plug-in; its text becomes the failure of an
  // otherwise empty report.
  if (!call.refusal.empty()) {
    report.protocol = binary.protocol;
    report.procedure = call.procedure;
    report.failure = call.refusal;
    return report;
  }
  return binary.protocol == Protocol::Gimp3 ? run3(plugin_path, call.procedure, call.args3, observer)
                                            : run(plugin_path, call.procedure, call.args2, observer);
}

QueryReport Host::query_any(const std::string& plugin_path) {
  Protocol protocol;
  try {
    // As in run_nivrel(), the file decides the protocol. When it cannot be inspected, the report
    // keeps its default protocol and just the failure is set.
    protocol = inspect_plugin(plugin_path).protocol;
  } catch (const ElfError& error) {
    QueryReport report;
    report.failure = "cannot start plug-in " + printable(plugin_path) + ": " + printable(error.what());
    return report;
  }
  return protocol == Protocol::Gimp3 ? query3(plugin_path) : query(plugin_path);
}

}  // namespace host
