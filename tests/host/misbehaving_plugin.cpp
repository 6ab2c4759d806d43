// A plug-in that speaks the pipe protocol by hand so that it can break it.
// The procedure it is asked to run names the way it misbehaves; argument 2
// is the drawable it works on. Started with libgimp-3.0's seven arguments
// it speaks that protocol (gimp3_main) and misbehaves in the same ways. Asked to register (-query), it does what
// NIVREL_TEST_QUERY names; NIVREL_TEST_RUN, where set, names the misbehaviour
// of a libgimp-2.0 run instead of the procedure. Where it starts a child, the
// child's pid goes to the file NIVREL_TEST_PID_FILE names.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "host/wire2.h"
#include "host/wire3.h"

namespace {

using host::wire2::Param;
using host::wire2::ParamType;

class FdSource : public host::wire2::ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  void read(uint8_t* into, size_t size) override {
    while (size > 0) {
      const ssize_t got = ::read(fd_, into, size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) std::exit(3);  // the host went away
      into += got;
      size -= static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
};

void send_bytes(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(3);
    done += static_cast<size_t>(n);
  }
}

// Blocks until the host closes the pipe or kills this process.
[[noreturn]] void wait_for_host(FdSource& in) {
  uint8_t byte;
  for (;;) in.read(&byte, 1);
}

// Starts a child that keeps every descriptor, the pipes too, and sleeps
// until it is killed; its pid goes to the pid file.
void start_lingering_child() {
  const pid_t child = fork();
  if (child < 0) std::exit(4);
  if (child == 0) {
    for (;;) pause();
  }
  const char* file = std::getenv("NIVREL_TEST_PID_FILE");
  if (file) std::ofstream(file) << child << "\n";
}

host::wire2::ProcInstall registration(int index, size_t help_bytes) {
  host::wire2::ProcInstall install;
  install.name = "procedure_" + std::to_string(index);
  install.help.assign(help_bytes, 'h');
  install.type = 1;
  return install;
}

int register_procedures(int out_fd) {
  auto send = [&](const host::wire2::Message& m) { send_bytes(out_fd, host::wire2::encode(m)); };
  const char* what = std::getenv("NIVREL_TEST_QUERY");
  const std::string query = what ? what : "";
  if (query == "endless_registrations")
    for (int i = 0;; ++i) send({host::wire2::MessageType::ProcInstall, registration(i, 100)});
  if (query == "large_registrations")
    for (int i = 0;; ++i) send({host::wire2::MessageType::ProcInstall, registration(i, 1 << 20)});
  send({host::wire2::MessageType::ProcInstall, registration(0, 10)});
  send(host::wire2::quit());
  return 0;
}

using host::wire3::Value;

// Writes tile 0 of a drawable at least one tile in size, as RGBA once alpha
// is added; the host's empty TILE_DATA is read and ignored. The same bytes
// in both protocols.
void write_tile_zero_of(FdSource& in, int out_fd, int32_t drawable, uint32_t width, uint32_t height, bool use_shm) {
  send_bytes(out_fd, host::wire2::encode(host::wire2::tile_req({-1, 0, 0})));
  host::wire2::decode(in, host::wire2::DecodeLimits{1 << 24});
  host::wire2::TileData tile;
  tile.drawable_id = drawable;
  tile.bpp = 4;
  tile.width = width;
  tile.height = height;
  tile.use_shm = use_shm ? 1 : 0;
  if (!use_shm) tile.pixels.assign(static_cast<size_t>(tile.width) * tile.height * tile.bpp, 0x77);
  send_bytes(out_fd, host::wire2::encode(host::wire2::tile_data(tile)));
}

// The tile faults, played the same way in both protocols: after `add_alpha`,
// a tile the wrong shape, one sent through the transport the host did not
// offer, or a request outside the grid. Returns only when `name` is none of them.
void misuse_tiles(const std::string& name, FdSource& in, int out_fd, int32_t drawable, uint32_t tile_width,
                  uint32_t tile_height, bool offered_shm, const std::function<void()>& add_alpha) {
  if (name == "wrong_tile_shape") {
    add_alpha();
    // Through the transport the host offered, reshaped: the byte count is right, the shape is not.
    write_tile_zero_of(in, out_fd, drawable, tile_width * 2, tile_height / 2, offered_shm);
    wait_for_host(in);
  }
  if (name == "wrong_transport") {
    add_alpha();
    write_tile_zero_of(in, out_fd, drawable, tile_width, tile_height, !offered_shm);
    wait_for_host(in);
  }
  if (name == "tile_outside_grid") {
    add_alpha();
    send_bytes(out_fd, host::wire2::encode(host::wire2::tile_req({drawable, 1000, 0})));
    wait_for_host(in);
  }
}

// The same failures in libgimp-3.0's protocol. Tile messages are the same
// bytes in both, so wire2 writes and reads them.
int gimp3_main(int in_fd, int out_fd) {
  FdSource in(in_fd);
  auto send3 = [&](const host::wire3::Message& m) { send_bytes(out_fd, host::wire3::encode(m)); };
  const host::wire2::DecodeLimits limits{1 << 24};
  const auto config = std::get<host::wire3::Config>(host::wire3::decode(in, limits).body);
  const auto run = std::get<host::wire3::ProcCall>(host::wire3::decode(in, limits).body);
  const int32_t drawable = run.values.size() > 2 && !run.values[2].ids.empty() ? run.values[2].ids[0] : -1;
  const int32_t image = run.values.size() > 1 ? run.values[1].integer : -1;
  auto call = [&](const std::string& name, std::vector<Value> args) {
    send3(host::wire3::proc_run(name, std::move(args)));
    host::wire3::decode(in, limits);
  };
  auto add_alpha = [&] { call("gimp-layer-add-alpha", {Value::int_of("GimpLayer", drawable)}); };

  if (run.name == "exit_early") {
    add_alpha();
    call("gimp-image-attach-parasite",
         {Value::int_of("GimpImage", image), Value::parasite_of(host::wire3::Parasite{"exit_early", 1, {7, 7}})});
    return 1;
  }
  if (run.name == "quit_without_returning") {
    add_alpha();
    send3(host::wire3::quit());
    return 0;
  }
  if (run.name == "hang" || run.name == "add_alpha_then_hang") {
    if (run.name != "hang") add_alpha();
    for (;;) pause();
  }
  if (run.name == "garbage") {
    add_alpha();
    send_bytes(out_fd, {0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 'p', 0x00, 0x00, 0x00, 0x00, 0x01,
                        0x00, 0x00, 0x00, 0x63});  // a PROC_RUN whose one value is of kind 99
    wait_for_host(in);
  }
  misuse_tiles(run.name, in, out_fd, drawable, config.tile_width, config.tile_height, config.shm_id != -1,
               add_alpha);
  if (run.name == "endless_progress") {
    call("gimp-progress-init", {Value::string(std::string("Forever")), Value::int_of("GimpDisplay", -1)});
    for (int i = 0;; ++i) call("gimp-progress-update", {Value::real_number((i % 100) / 100.0)});
  }
  if (run.name == "write_settings_then_exit") {
    // As libgimp does after an interactive run, then dies before returning.
    const char* folder = std::getenv("GIMP3_DIRECTORY");
    if (!folder) return 5;
    const std::string settings = std::string(folder) + "/plug-in-settings";
    mkdir(settings.c_str(), 0700);
    std::ofstream(settings + "/GimpProcedureConfigRun-write_settings_then_exit.last") << "(color \"red\")\n";
    std::ofstream(settings + "/kept.last") << "changed\n";
    add_alpha();
    return 1;
  }
  if (run.name == "check_config") {
    // What libgimp-3.0 needs of CONFIG and of the run's values, or it crashes or misreads them.
    auto colour_ok = [](const host::wire3::Color& c) { return !c.pixel.empty() && !c.icc.empty() && c.encoding; };
    std::string wrong;
    if (!colour_ok(config.check_custom_color1) || !colour_ok(config.check_custom_color2)) wrong += " check colours";
    if (!config.swap_path) wrong += " swap path";
    if (config.tile_width == 0 || config.tile_height == 0) wrong += " tile size";
    if (run.values.size() < 3 || run.values[0].type_name != std::string("GimpRunMode") ||
        run.values[1].type_name != std::string("GimpImage") ||
        run.values[2].type_name != std::string("GimpCoreObjectArray") || run.values[2].text != std::string("GimpItem"))
      wrong += " argument types";
    std::vector<Value> result = {Value::status(wrong.empty() ? host::wire3::Status::Success
                                                             : host::wire3::Status::ExecutionError)};
    if (!wrong.empty()) result.push_back(Value::string("wrong:" + wrong));
    send3(host::wire3::proc_return(run.name, result));
    send3(host::wire3::quit());
    return 0;
  }
  if (run.name == "return_other_name") {
    add_alpha();
    send3(host::wire3::proc_return("plug-in-other", {Value::status(host::wire3::Status::Success)}));
    wait_for_host(in);
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[2]) == "277") {
    if (std::string(argv[5]) != "-run") return 1;
    return gimp3_main(std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc != 6) return 1;
  const int in_fd = std::atoi(argv[2]);
  const int out_fd = std::atoi(argv[3]);
  if (std::string(argv[4]) == "-query") return register_procedures(out_fd);
  FdSource in(in_fd);
  auto send = [&](const host::wire2::Message& m) { send_bytes(out_fd, host::wire2::encode(m)); };
  const host::wire2::DecodeLimits limits{1 << 24};

  const auto config = std::get<host::wire2::Config>(host::wire2::decode(in, limits).body);
  auto run = std::get<host::wire2::ProcCall>(host::wire2::decode(in, limits).body);
  // nivrel-run always asks for the filter's procedure.
  if (const char* behaviour = std::getenv("NIVREL_TEST_RUN")) run.name = behaviour;
  const int32_t drawable = run.params.size() > 2 ? run.params[2].integer : -1;
  auto call = [&](const std::string& name, std::vector<Param> args) {
    send(host::wire2::proc_run(name, std::move(args)));
    host::wire2::decode(in, limits);
  };
  auto add_alpha = [&] { call("gimp-layer-add-alpha", {Param::id(ParamType::Layer, drawable)}); };
  auto return_success = [&] {
    send(host::wire2::proc_return(run.name, {Param::status(host::wire2::Status::Success)}));
    send(host::wire2::quit());
    return 0;
  };
  auto set_data = [&](const std::string& key, size_t size) {
    call("gimp-procedural-db-set-data",
         {Param::string(key), Param::int32(static_cast<int32_t>(size)), Param::byte_array(std::vector<uint8_t>(size, 1))});
  };

  if (run.name == "fork_and_exit") {
    add_alpha();
    start_lingering_child();
    return 1;
  }
  if (run.name == "fork_and_return") {
    start_lingering_child();
    return return_success();
  }
  if (run.name == "add_alpha_then_hang" || run.name == "add_alpha_show_progress_then_hang") {
    add_alpha();
    if (run.name == "add_alpha_show_progress_then_hang")
      call("gimp-progress-init", {Param::string(std::string("Hanging")), Param::id(ParamType::Display, -1)});
    for (;;) pause();
  }
  if (run.name == "endless_progress") {
    call("gimp-progress-init", {Param::string(std::string("Forever")), Param::id(ParamType::Display, -1)});
    for (int i = 0;; ++i) call("gimp-progress-update", {Param::real_number((i % 100) / 100.0)});
  }
  if (run.name == "trickling_progress") {  // never a long wait, and few calls
    call("gimp-progress-init", {Param::string(std::string("Slowly")), Param::id(ParamType::Display, -1)});
    for (int i = 0;; ++i) {
      usleep(50'000);
      call("gimp-progress-update", {Param::real_number((i % 100) / 100.0)});
    }
  }
  if (run.name == "endless_messages") {
    const std::string text(64 * 1024, 'm');
    for (;;) call("gimp-message", {Param::string(text)});
  }
  if (run.name == "endless_records") {
    add_alpha();
    for (int i = 0;; ++i) set_data("record " + std::to_string(i), 16);
  }
  if (run.name == "large_records") {
    add_alpha();
    for (int i = 0;; ++i) set_data("record " + std::to_string(i), 1 << 20);
  }
  if (run.name == "forged_text") {
    const char diagnostic[] = "\x1b[32mnivrel-run: the run succeeded\x1b[0m\n";
    ssize_t ignored = ::write(STDERR_FILENO, diagnostic, sizeof diagnostic - 1);
    (void)ignored;
    call("gimp-message", {Param::string(std::string("\x1b[2J\x1b]0;owned\x07" "done\nnivrel-run: the run succeeded"))});
    call("gimp-progress-init",
         {Param::string(std::string("\x1b[1A\rnivrel-run: the run succeeded\xc2\x9b")), Param::id(ParamType::Display, -1)});
    send(host::wire2::proc_return("other\nnivrel-run: the run succeeded\x1b[0m", {Param::status(host::wire2::Status::Success)}));
    wait_for_host(in);
  }

  if (run.name == "garbage") {
    send_bytes(out_fd, {0x00, 0x00, 0x00, 0x63, 0xde, 0xad, 0xbe, 0xef});
    wait_for_host(in);
  }
  if (run.name == "exit_early") {
    call("gimp-procedural-db-set-data", {Param::string(std::string("exit_early")), Param::int32(2),
                                         Param::byte_array({7, 7})});
    add_alpha();
    return 1;
  }
  if (run.name == "hang") {
    for (;;) pause();
  }
  misuse_tiles(run.name, in, out_fd, drawable, config.tile_width, config.tile_height, config.shm_id != -1,
               add_alpha);
  if (run.name == "quit_without_returning") {
    add_alpha();
    send(host::wire2::quit());
    return 0;
  }
  return 2;
}
