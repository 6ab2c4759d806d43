// What a hostile plug-in costs the host with the default limits: how long it
// takes to be stopped, and the host's peak memory meanwhile. Each case runs
// in a process of its own so that its peak is its own.
//
//   hostile_bench [MISBEHAVING_PLUGIN]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/session.h"

namespace {

struct Case {
  const char* what;
  const char* procedure;  // nullptr: a registration
  const char* query;      // what the registration does
};

const Case kCases[] = {
    {"endless progress updates", "endless_progress", nullptr},
    {"endless 64 KiB messages", "endless_messages", nullptr},
    {"endless data records", "endless_records", nullptr},
    {"endless 1 MiB data records", "large_records", nullptr},
    {"endless registrations", nullptr, "endless_registrations"},
    {"endless 1 MiB registrations", nullptr, "large_registrations"},
};

long peak_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

[[noreturn]] void run_case(const Case& c, const std::string& plugin) {
  host::Host host;
  const int32_t image = host.images().create_image(64, 64);
  const int32_t layer =
      host.images().add_drawable(image, host::PixelFormat::Rgb, 64, 64, 0, 0, std::vector<uint8_t>(64 * 64 * 3));
  const long start_kb = peak_kb();
  const auto start = std::chrono::steady_clock::now();
  std::string failure;
  if (c.procedure) {
    failure = host.run(plugin, c.procedure,
                       {host::wire2::Param::int32(1), host::wire2::Param::id(host::wire2::ParamType::Image, image),
                        host::wire2::Param::id(host::wire2::ParamType::Drawable, layer)})
                  .failure;
  } else {
    host.settings().environment = {{"NIVREL_TEST_QUERY", c.query}};
    failure = host.query(plugin).failure;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-30s stopped after %6.2f s, host peak +%4ld MB: %s\n", c.what, seconds, (peak_kb() - start_kb) / 1024,
              failure.c_str());
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string plugin = argc > 1 ? argv[1] : NIVREL_MISBEHAVING_PLUGIN;
  for (const Case& c : kCases) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) run_case(c, plugin);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%-30s the bench process failed\n", c.what);
  }
  return 0;
}
