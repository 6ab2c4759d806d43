// Compares the decoded pixels of PNG files with the first one's:
//
//   same_pixels [--input IN] REFERENCE.png OTHER.png...
//   same_pixels --folders IN_DIR REFERENCE_DIR OTHER_DIR...
//
// Every file must be an RGBA PNG (8 or 16 bits a sample, as the reference
// is) of the same size with the same pixels, as libvips decodes them. With
// --input, the reference must also be at IN's depth: 16 bits for a 16-bit
// input, 8 for any other. --folders does this for every PNG in IN_DIR, each
// compared with the file of the same name in the other folders, in one
// process. Prints one line per file that differs (how many samples, by how
// much, and the first) and exits 1 if any does.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <vips/vips.h>

namespace {

struct Decoded {
  std::string error;
  int width = 0, height = 0;
  VipsBandFormat format = VIPS_FORMAT_UCHAR;
  void* pixels = nullptr;
  size_t size = 0;
  Decoded() = default;
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  ~Decoded() { g_free(pixels); }
};

std::string take_vips_error() {
  std::string message = vips_error_buffer();
  vips_error_clear();
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

void decode(const std::string& path, Decoded& d) {
  VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) {
    d.error = take_vips_error();
    return;
  }
  const char* loader = nullptr;
  // The file itself must be RGBA, not merely convertible to it.
  if (vips_image_get_string(image, "vips-loader", &loader) || std::strcmp(loader, "pngload") != 0)
    d.error = "not a PNG";
  else if (image->Bands != 4 || (image->BandFmt != VIPS_FORMAT_UCHAR && image->BandFmt != VIPS_FORMAT_USHORT))
    d.error = "not an 8- or 16-bit RGBA PNG";
  if (d.error.empty()) {
    d.width = image->Xsize;
    d.height = image->Ysize;
    d.format = image->BandFmt;
    d.pixels = vips_image_write_to_memory(image, &d.size);
    if (!d.pixels) d.error = "cannot decode it";
  }
  g_object_unref(image);
}

int bits_of(VipsBandFormat format) { return format == VIPS_FORMAT_USHORT ? 16 : 8; }

// The depth the job's output must have for this input: its own at 16 bits,
// else 8. Only the header is read. 0 (and a message) where it cannot be read.
int output_bits_for(const std::string& input, std::string& error) {
  VipsImage* image = vips_image_new_from_file(input.c_str(), nullptr);
  if (!image) {
    error = take_vips_error();
    return 0;
  }
  const int bits = bits_of(image->BandFmt);
  g_object_unref(image);
  return bits;
}

// "" where the pixels are the same, else how they differ.
std::string difference(const Decoded& reference, const Decoded& other) {
  if (other.format != reference.format)
    return std::to_string(bits_of(other.format)) + "-bit, not " + std::to_string(bits_of(reference.format)) +
           "-bit like the reference";
  if (other.width != reference.width || other.height != reference.height) return "size differs";
  if (std::memcmp(other.pixels, reference.pixels, reference.size) == 0) return "";
  const bool wide = reference.format == VIPS_FORMAT_USHORT;
  auto sample = [wide](const void* p, size_t at) -> long {
    return wide ? static_cast<const uint16_t*>(p)[at] : static_cast<const uint8_t*>(p)[at];
  };
  const size_t samples = reference.size / (wide ? 2 : 1);
  size_t first = samples, count = 0;
  long largest = 0;
  for (size_t at = 0; at < samples; ++at) {
    const long d = std::labs(sample(other.pixels, at) - sample(reference.pixels, at));
    if (d == 0) continue;
    if (first == samples) first = at;
    ++count;
    largest = std::max(largest, d);
  }
  const size_t pixel = first / 4;
  return std::to_string(count) + " of " + std::to_string(samples) + " samples differ, by at most " +
         std::to_string(largest) + "; the first: pixel (" + std::to_string(pixel % size_t(reference.width)) + "," +
         std::to_string(pixel / size_t(reference.width)) + ") channel " + std::to_string(first % 4) + " is " +
         std::to_string(sample(other.pixels, first)) + ", not " + std::to_string(sample(reference.pixels, first));
}

// Compares OTHERS with REFERENCE (and REFERENCE's depth with INPUT's, where
// INPUT is given); prints a line for each file that fails. false if any does.
bool compare(const std::string& input, const std::string& reference_path, const std::vector<std::string>& others) {
  Decoded reference;
  decode(reference_path, reference);
  if (reference.error.empty() && !input.empty()) {
    const int wanted = output_bits_for(input, reference.error);
    if (wanted && wanted != bits_of(reference.format))
      reference.error = std::to_string(bits_of(reference.format)) + "-bit output for " +
                        (wanted == 16 ? "a 16" : "an 8") + "-bit input";
  }
  if (!reference.error.empty()) {
    std::printf("%s: %s\n", reference_path.c_str(), reference.error.c_str());
    return false;
  }
  bool same = true;
  for (const std::string& path : others) {
    Decoded other;
    decode(path, other);
    const std::string problem = other.error.empty() ? difference(reference, other) : other.error;
    if (!problem.empty()) {
      std::printf("%s: %s\n", path.c_str(), problem.c_str());
      same = false;
    }
  }
  return same;
}

// Every PNG of INPUT_DIR, by name, checked in REFERENCE_DIR and OTHER_DIRS;
// a folder that holds other files than those fails too.
bool compare_folders(const std::string& input_dir, const std::string& reference_dir,
                     const std::vector<std::string>& other_dirs) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(input_dir, error))
    if (entry.path().extension() == ".png") names.push_back(entry.path().filename().string());
  if (error || names.empty()) {
    std::printf("%s: no PNG files to compare\n", input_dir.c_str());
    return false;
  }
  std::sort(names.begin(), names.end());
  bool same = true;
  std::vector<std::string> folders{reference_dir};
  folders.insert(folders.end(), other_dirs.begin(), other_dirs.end());
  for (const std::string& folder : folders) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder, error)) count += entry.is_regular_file();
    if (error || count != names.size()) {
      std::printf("%s: holds %zu files, not %zu\n", folder.c_str(), count, names.size());
      same = false;
    }
  }
  for (const std::string& name : names) {
    std::vector<std::string> others;
    for (const std::string& folder : other_dirs) others.push_back(folder + "/" + name);
    same = compare(input_dir + "/" + name, reference_dir + "/" + name, others) && same;
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool folders = !args.empty() && args[0] == "--folders";
  std::string input;
  if (folders) {
    args.erase(args.begin());
  } else if (args.size() >= 2 && args[0] == "--input") {
    input = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < (folders ? 3u : 2u)) {
    std::fprintf(stderr,
                 "usage: same_pixels [--input IN] REFERENCE.png OTHER.png...\n"
                 "       same_pixels --folders IN_DIR REFERENCE_DIR OTHER_DIR...\n");
    return 2;
  }
  if (VIPS_INIT(argv[0])) return 2;
  const std::vector<std::string> rest(args.begin() + (folders ? 2 : 1), args.end());
  const bool same = folders ? compare_folders(args[0], args[1], rest) : compare(input, args[0], rest);
  vips_shutdown();
  return same ? 0 : 1;
}
