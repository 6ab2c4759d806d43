// Reads one image file the way nivrel-run does and prints, on two lines, the
// read's error ("" on success) and how far the peak of the process's virtual
// memory rose meanwhile, in KiB. With a second argument, the read admits at
// most that many pixels, as nivrel-run's memory budget does.
#include <malloc.h>

#include <fstream>
#include <iostream>
#include <string>
#include <cstdint>

#include "files/image_io.h"

namespace {

long peak_virtual_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "VmPeak:" && status >> value) return value;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  cli::ReadOptions options;
  if (argc == 3) {
    const uint64_t most = std::stoull(argv[2]);
    options.admit = [most](uint64_t pixels, int) {
      return pixels <= most ? std::string() : "not admitted: " + std::to_string(pixels) + " pixels";
    };
  }
  std::string error;
  // libvips' libraries are mapped before the measurement: they are not the read's.
  if (!cli::start_image_library(argv[0], error) || !cli::load_image_library(error)) return 1;
  // One worker and one malloc arena: each further thread reserves address space of its own (stack, arena),
  // which is not what the read allocates.
  mallopt(M_ARENA_MAX, 1);
  cli::set_image_threads(1);
  const long before = peak_virtual_kib();
  cli::ReadOutcome result = cli::read_picture(argv[1], options);
  const long after = peak_virtual_kib();
  if (before < 0 || after < 0) return 1;
  std::cout << result.error << '\n' << after - before << '\n';
  return 0;
}
