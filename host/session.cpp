#include "host/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "host/printable.h"
#include "host/procedures.h"
#include "host/shared_memory.h"
#include "host/temp_directory.h"

namespace host {

wire2::Status ProcedureCall::status() const {
  if (answer.empty() || answer.front().type != wire2::ParamType::Status) return wire2::Status::ExecutionError;
  return static_cast<wire2::Status>(answer.front().integer);
}

bool Omitted::operator==(const Omitted& o) const {
  return calls == o.calls && progress == o.progress && messages == o.messages && updates == o.updates &&
         tiles_read == o.tiles_read && shadow_tiles_read == o.shadow_tiles_read && tiles_written == o.tiles_written &&
         shadow_tiles_written == o.shadow_tiles_written;
}

std::optional<wire2::Status> RunReport::status() const {
  if (!return_values || return_values->empty() || return_values->front().type != wire2::ParamType::Status)
    return std::nullopt;
  return static_cast<wire2::Status>(return_values->front().integer);
}

std::vector<ProcedureCall> RunReport::calls_to(const std::string& name) const {
  std::vector<ProcedureCall> matching;
  for (const ProcedureCall& call : calls)
    if (call.name == name) matching.push_back(call);
  return matching;
}

Host::Host(Settings settings) : settings_(std::move(settings)) {}

namespace {

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string start_failure(const std::string& program, const StartError& error) {
  std::string reason = error.what();
  const std::string own_prefix = "cannot start " + program + ": ";
  if (reason.rfind(own_prefix, 0) == 0) reason.erase(0, own_prefix.size());
  return "cannot start plug-in " + printable(program) + ": " + printable(reason);
}

std::string ended_without_returning(const ExitStatus& exit) {
  const char* verb = exit.kind == ExitStatus::Kind::Exited ? "exited" : "ended";
  return std::string("the plug-in ") + verb + " without returning (" + exit.describe() + ")";
}

// The plug-in reads its own per-user directory; point it at a private one
// unless the caller chose, so that no run touches the user's real GIMP folder.
struct PluginEnvironment {
  std::vector<std::pair<std::string, std::string>> variables;
  TempDirectory gimp_directory;
};

PluginEnvironment plugin_environment(const Settings& settings) {
  PluginEnvironment environment;
  environment.variables = settings.environment;
  bool has_gimp_directory = false;
  for (const auto& [name, value] : settings.environment) has_gimp_directory |= name == "GIMP2_DIRECTORY";
  if (!has_gimp_directory) {
    environment.gimp_directory = TempDirectory::create("gimp-directory");
    environment.variables.emplace_back("GIMP2_DIRECTORY", environment.gimp_directory.path());
  }
  return environment;
}

LaunchOptions launch_options(const std::string& program, const char* mode, const Settings& settings,
                             const PluginEnvironment& environment) {
  LaunchOptions launch;
  launch.program = program;
  launch.mode = mode;
  launch.environment = environment.variables;
  launch.time_limit = settings.time_limit;
  launch.run_limit = settings.run_limit;
  launch.cancel_fd = settings.cancel_fd;
  return launch;
}

[[noreturn]] void protocol_failure(const std::string& what) { throw wire2::ProtocolError(what); }

// How much of a name the plug-in sent a failure text shows.
constexpr size_t kShownNameBytes = 200;

const char kInterrupted[] = "the run was interrupted";

// The memory one registration takes, about.
size_t install_bytes(const wire2::ProcInstall& p) {
  size_t bytes = sizeof p;
  for (const std::string* s : {&p.name, &p.blurb, &p.help, &p.author, &p.copyright, &p.date, &p.menu_path,
                               &p.image_types})
    bytes += s->size();
  for (const auto* defs : {&p.params, &p.return_values})
    for (const wire2::ParamDef& d : *defs) bytes += sizeof d + d.name.size() + d.description.size();
  return bytes;
}

// The failure for a ChannelError that is not about the pipe closing.
std::string channel_failure(const ChannelError& error, const Settings& settings) {
  switch (error.reason()) {
    case ChannelError::Reason::WaitLimit:
      return "the plug-in did not answer within " + seconds_text(settings.time_limit);
    case ChannelError::Reason::RunLimit:
      return "the plug-in ran longer than the limit of " + seconds_text(settings.run_limit);
    case ChannelError::Reason::Cancelled:
      return kInterrupted;
    default:
      return std::string("host failure: ") + error.what();
  }
}

// Serves one run of a plug-in: its calls into the host and its tile traffic,
// until it returns. Tile pixels travel through `shared` when there is one,
// in the pipe otherwise. Throws ProtocolError for anything a host must not
// accept and ChannelError when the plug-in goes away or stops answering.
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
    limits_.max_tile_bytes = static_cast<size_t>(tile_width_) * static_cast<size_t>(tile_height_) * 4;
    limits_.max_message_bytes = settings.limits.max_message_bytes;
    max_kept_tiles_ = settings.limits.max_kept_tiles;
    if (shared_ && shared_->size() < limits_.max_tile_bytes)
      throw std::invalid_argument("shared-memory segment too small for a tile");
    wire2::TileData blank;
    blank.drawable_id = -1;
    blank.use_shm = use_shm_;
    empty_tile_ = encoded(wire2::tile_data(blank));
    tile_ack_ = encoded(wire2::tile_ack());
  }

  void send(const wire2::Message& message) {
    out_.clear();
    wire2::encode(message, out_);
    process_.write(out_);
  }

  // Returns the plug-in's return values once it has sent PROC_RETURN for `procedure`.
  std::vector<wire2::Param> serve_until_return(const std::string& procedure) {
    for (;;) {
      wire2::Message message = process_.receive(limits_);
      switch (message.type) {
        case wire2::MessageType::ProcRun: {
          sigpipe_block_.reset();  // host procedures may run the caller's code
          auto& call = std::get<wire2::ProcCall>(message.body);
          send(wire2::proc_return(call.name, call_host_procedure(context_, call.name, call.params)));
          break;
        }
        case wire2::MessageType::TileReq: {
          const auto& request = std::get<wire2::TileReq>(message.body);
          if (request.drawable_id == -1 && request.tile_num == 0 && request.shadow == 0)
            serve_tile_write();
          else
            serve_tile_read(request);
          break;
        }
        case wire2::MessageType::ProcReturn: {
          auto& result = std::get<wire2::ProcCall>(message.body);
          if (result.name != procedure)
            protocol_failure("PROC_RETURN for " + quoted(result.name, kShownNameBytes) + " while running " +
                             quoted(procedure, kShownNameBytes));
          return std::move(result.params);
        }
        case wire2::MessageType::Quit:
          throw QuitBeforeReturn();
        default:
          protocol_failure(std::string("unexpected ") + wire2::name_of(message.type) + " during a run");
      }
    }
  }

  void expect_quit() {
    const wire2::Message message = process_.receive(limits_);
    if (message.type != wire2::MessageType::Quit)
      protocol_failure(std::string("expected QUIT after the return, got ") + wire2::name_of(message.type));
  }

  struct QuitBeforeReturn {};

 private:
  static std::vector<uint8_t> encoded(const wire2::Message& message) { return wire2::encode(message); }

  void note_tile(std::vector<TileTransfer>& list, TileTransfer tile, size_t& omitted, size_t& omitted_shadow) const {
    if (!keep_or_count(list, tile, omitted, max_kept_tiles_) && tile.shadow) ++omitted_shadow;
  }

  // Tile traffic is long stretches of small writes; one SIGPIPE block serves
  // a whole stretch.
  SigpipeBlock& sigpipe_blocked() {
    if (!sigpipe_block_) sigpipe_block_.emplace();
    return *sigpipe_block_;
  }

  Drawable& known_drawable(int32_t id) {
    Drawable* d = context_.images.drawable(id);
    if (!d) protocol_failure("tile of unknown drawable " + std::to_string(id));
    return *d;
  }

  Rect known_tile(const Drawable& d, uint32_t tile_num) {
    const TileGrid grid{d.width, d.height, tile_width_, tile_height_};
    const std::optional<Rect> tile = grid.tile(tile_num);
    if (!tile)
      protocol_failure("tile " + std::to_string(tile_num) + " is outside drawable " + std::to_string(d.id) +
                       " (" + std::to_string(grid.count()) + " tiles)");
    return *tile;
  }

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
    const std::vector<uint8_t>& source = request.shadow ? d.shadow_buffer() : d.pixels;
    if (shared_) {
      copy_tile_out(source, d, tile, shared_->data());
    } else {
      const size_t header_bytes = out_.size();
      out_.resize(header_bytes + static_cast<size_t>(tile.width) * tile.height * d.bpp());
      copy_tile_out(source, d, tile, out_.data() + header_bytes);
    }
    process_.write(out_, sigpipe_blocked());

    const wire2::Message ack = process_.receive(limits_);
    if (ack.type != wire2::MessageType::TileAck)
      protocol_failure(std::string("expected TILE_ACK for a tile read, got ") + wire2::name_of(ack.type));
    note_tile(context_.report.tiles_read, {request.drawable_id, request.tile_num, request.shadow != 0},
              context_.report.omitted.tiles_read, context_.report.omitted.shadow_tiles_read);
  }

  void serve_tile_write() {
    process_.write(empty_tile_, sigpipe_blocked());
    wire2::Message message = process_.receive(limits_);
    if (message.type != wire2::MessageType::TileData)
      protocol_failure(std::string("expected TILE_DATA for a tile write, got ") + wire2::name_of(message.type));
    const auto& data = std::get<wire2::TileData>(message.body);
    Drawable& d = known_drawable(data.drawable_id);
    const Rect tile = known_tile(d, data.tile_num);
    if (data.bpp != static_cast<uint32_t>(d.bpp()) || data.width != static_cast<uint32_t>(tile.width) ||
        data.height != static_cast<uint32_t>(tile.height))
      protocol_failure("tile " + std::to_string(data.tile_num) + " of drawable " + std::to_string(d.id) +
                       " written as " + std::to_string(data.width) + "x" + std::to_string(data.height) + "x" +
                       std::to_string(data.bpp) + ", expected " + std::to_string(tile.width) + "x" +
                       std::to_string(tile.height) + "x" + std::to_string(d.bpp()));
    if (data.use_shm != use_shm_)
      protocol_failure("TILE_DATA with use_shm " + std::to_string(data.use_shm) + " where the host offered " +
                       (shared_ ? "shared memory (use_shm 1)" : "the pipe (use_shm 0)"));
    const uint8_t* pixels = shared_ ? shared_->data() : data.pixels.data();
    if (!shared_ && data.pixels.size() != static_cast<size_t>(tile.width) * tile.height * d.bpp())
      protocol_failure("tile " + std::to_string(data.tile_num) + " written with " +
                       std::to_string(data.pixels.size()) + " bytes of pixels");

    if (data.shadow) {
      copy_tile_in(d.shadow_buffer(), d, tile, pixels);
    } else {
      context_.journal.save_drawable(d.id);
      copy_tile_in(d.pixels, d, tile, pixels);
    }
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
  for (const auto& [image_id, image] : images.images())
    for (const Drawable& d : image.drawables)
      if (Drawable* drawable = images.drawable(d.id)) std::vector<uint8_t>().swap(drawable->shadow);
}

constexpr int kMaxTileSide = 4096;
// The segment's size per tile pixel, as GIMP makes it; a legacy tile needs at most 4.
constexpr size_t kSharedBytesPerPixel = 32;

}  // namespace

RunReport Host::run(const std::string& plugin_path, const std::string& procedure,
                    const std::vector<wire2::Param>& args, const RunObserver& observer) {
  RunReport report;
  report.procedure = procedure;
  if (settings_.tile_width <= 0 || settings_.tile_height <= 0 || settings_.tile_width > kMaxTileSide ||
      settings_.tile_height > kMaxTileSide) {
    report.failure = "invalid tile size " + std::to_string(settings_.tile_width) + "x" +
                     std::to_string(settings_.tile_height);
    return report;
  }

  RunJournal journal(images_, data_store_);
  HostCallContext context{images_, data_store_, journal, settings_.faults, procedure, report, observer};
  context.tally.limits = settings_.limits;
  // Declared before the process so that they outlive it.
  PluginEnvironment environment;
  TempDirectory swap;
  std::optional<SharedMemorySegment> shared;
  std::optional<PluginProcess> process;
  bool returned = false;
  try {
    if (cancel_requested(settings_.cancel_fd)) throw ChannelError(kInterrupted, ChannelError::Reason::Cancelled);
    sweep_abandoned_directories(temp_base());
    environment = plugin_environment(settings_);
    swap = TempDirectory::create("swap");
    if (settings_.shared_memory)
      shared = SharedMemorySegment::create(static_cast<size_t>(settings_.tile_width) *
                                           static_cast<size_t>(settings_.tile_height) * kSharedBytesPerPixel);
    report.used_shared_memory = shared.has_value();

    try {
      process.emplace(PluginProcess::start(launch_options(plugin_path, "-run", settings_, environment)));
    } catch (const StartError& error) {
      report.failure = start_failure(plugin_path, error);
    }

    if (process) {
      wire2::Config config;
      config.tile_width = static_cast<uint32_t>(settings_.tile_width);
      config.tile_height = static_cast<uint32_t>(settings_.tile_height);
      config.shm_id = shared ? shared->id() : -1;
      config.swap_path = swap.path();
      config.swap_compression = std::string("fast");
      config.num_processors = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));

      RunServer server(*process, settings_, context, shared ? &*shared : nullptr);
      try {
        server.send(wire2::config(config));
        server.send(wire2::proc_run(procedure, args));
        report.return_values = server.serve_until_return(procedure);
        returned = true;
        server.expect_quit();
        report.exit = process->finish();
        if (!report.exit.clean())
          report.failure = "the plug-in did not exit cleanly after returning (" + report.exit.describe() + ")";
      } catch (const RunServer::QuitBeforeReturn&) {
        report.exit = process->finish();
        report.failure = "the plug-in quit without returning (" + report.exit.describe() + ")";
      } catch (const wire2::ProtocolError& error) {
        report.exit = process->kill();
        report.failure = std::string("protocol failure: ") + error.what();
      } catch (const LimitExceeded& error) {
        report.exit = process->kill();
        report.failure = error.what();
      } catch (const ChannelError& error) {
        if (error.reason() != ChannelError::Reason::Closed) {
          report.exit = process->kill();
          report.failure = channel_failure(error, settings_);
        } else {
          report.exit = process->finish();
          report.failure = returned ? "protocol failure: the plug-in ended without QUIT after returning (" +
                                          report.exit.describe() + ")"
                                    : ended_without_returning(report.exit);
        }
      }
    }
  } catch (const ChannelError& error) {
    if (process) report.exit = process->kill();
    report.failure = channel_failure(error, settings_);
  } catch (const std::exception& error) {
    if (process) report.exit = process->kill();
    report.failure = std::string("host failure: ") + error.what();
  }
  if (process) report.stderr_text = process->stderr_text();
  if (!report.succeeded() && cancel_requested(settings_.cancel_fd)) report.failure = kInterrupted;
  report.interrupted = report.failure == kInterrupted;

  if (!report.succeeded()) {
    journal.roll_back();
    report.undo_steps.clear();  // rolled back with the images
  }
  drop_shadows(images_);
  return report;
}

QueryReport Host::query(const std::string& plugin_path) {
  QueryReport report;
  PluginEnvironment environment;  // outlives the process
  std::optional<PluginProcess> process;
  try {
    if (cancel_requested(settings_.cancel_fd)) throw ChannelError(kInterrupted, ChannelError::Reason::Cancelled);
    sweep_abandoned_directories(temp_base());
    environment = plugin_environment(settings_);
    try {
      process.emplace(PluginProcess::start(launch_options(plugin_path, "-query", settings_, environment)));
    } catch (const StartError& error) {
      report.failure = start_failure(plugin_path, error);
      return report;
    }

    wire2::DecodeLimits decode_limits;
    decode_limits.max_message_bytes = settings_.limits.max_message_bytes;
    const RunLimits& limits = settings_.limits;
    std::vector<uint8_t> out;
    size_t registered_bytes = 0;
    size_t calls = 0;
    try {
      for (bool done = false; !done;) {
        wire2::Message message = process->receive(decode_limits);
        switch (message.type) {
          case wire2::MessageType::HasInit:
            report.has_init = true;
            break;
          case wire2::MessageType::ProcInstall: {
            auto& install = std::get<wire2::ProcInstall>(message.body);
            if (report.procedures.size() >= limits.max_registrations)
              throw LimitExceeded("the plug-in registered more than " + std::to_string(limits.max_registrations) +
                                  " procedures");
            registered_bytes += install_bytes(install);
            if (registered_bytes > limits.max_registration_bytes)
              throw LimitExceeded("the plug-in's registrations take more than " +
                                  std::to_string(limits.max_registration_bytes) + " bytes");
            report.procedures.push_back(std::move(install));
            break;
          }
          case wire2::MessageType::ProcRun: {
            // Registration-time calls (menu or locale registration) are not
            // served; answering keeps the plug-in from waiting forever.
            if (++calls > limits.max_calls)
              throw LimitExceeded("the plug-in made more than " + std::to_string(limits.max_calls) +
                                  " calls into the host");
            const auto& call = std::get<wire2::ProcCall>(message.body);
            out.clear();
            wire2::encode(wire2::proc_return(call.name, {wire2::Param::status(wire2::Status::CallingError)}), out);
            process->write(out);
            break;
          }
          case wire2::MessageType::Quit:
            done = true;
            break;
          default:
            protocol_failure(std::string("unexpected ") + wire2::name_of(message.type) + " during registration");
        }
      }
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
      if (error.reason() != ChannelError::Reason::Closed) {
        report.exit = process->kill();
        report.failure = channel_failure(error, settings_);
      } else {
        report.exit = process->finish();
        const char* verb = report.exit.kind == ExitStatus::Kind::Exited ? "exited" : "ended";
        report.failure = std::string("the plug-in ") + verb + " before finishing its registration (" +
                         report.exit.describe() + ")";
      }
    }
  } catch (const ChannelError& error) {
    if (process) report.exit = process->kill();
    report.failure = channel_failure(error, settings_);
  } catch (const std::exception& error) {
    if (process) report.exit = process->kill();
    report.failure = std::string("host failure: ") + error.what();
  }
  if (process) report.stderr_text = process->stderr_text();
  if (!report.succeeded() && cancel_requested(settings_.cancel_fd)) report.failure = kInterrupted;
  report.interrupted = report.failure == kInterrupted;
  return report;
}

}  // namespace host
