/*
 * Gives the command-line tests their surroundings: a temporary folder that lasts as long as its
 * object, PNG files encoded through libpng, whole-file reads and writes, a started libvips and a
 * minimal EXIF block. write_png_file owns the FILE and the libpng structs and leaves the libpng
 * calls to encode, so an encoding error comes back as false and the structs are still freed.
 * use_libvips keeps its outcome in a static: the start runs once per process, and a failed start
 * throws at each call.
 */
#include "fixtures.h"

#include "host/cli/image_io.h"

#include <vips/vips.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace cli_test {

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nivrel-cli-XXXXXX";
  // mkdtemp replaces the six X in place, so path_ is taken from the pattern only afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorted names can be compared with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Holds no C++ objects, so libpng's longjmp skips no destructor.
bool encode(png_structp png, png_infop info, std::FILE* file, const PngFixture& fixture) {
  // A libpng error in a call below jumps back here, where setjmp then returns nonzero.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, fixture.width, fixture.height, fixture.bit_depth, fixture.color_type,
               fixture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!fixture.palette.empty())
    png_set_PLTE(png, info, fixture.palette.data(), static_cast<int>(fixture.palette.size()));
  if (!fixture.palette_alpha.empty())
    png_set_tRNS(png, info, fixture.palette_alpha.data(), static_cast<int>(fixture.palette_alpha.size()), nullptr);
  if (fixture.color_key) png_set_tRNS(png, info, nullptr, 0, &*fixture.color_key);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  const size_t row_bytes = png_get_rowbytes(png, info);
  // libpng wants the full set of rows in each pass, seven for Adam7 and otherwise one. The rows
  // must lie without padding: a 4-pixel RGB row of 8 bits takes 12 bytes.
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < fixture.height; ++y)
      png_write_row(png, fixture.rows.data() + static_cast<size_t>(y) * row_bytes);
  png_write_end(png, info);
  return true;
}

}  // namespace

bool write_png_file(const std::string& path, const PngFixture& fixture) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = png && info && encode(png, info, file.get(), fixture);
  png_destroy_write_struct(&png, &info);
  return ok;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace cli_test

namespace cli_test {

void use_libvips() {
  // The tests make fixtures with libvips directly; nivrel-run's own reading
  // and writing load it through its module, into the same process.
  static const bool started = [] {
    std::string error;
    return VIPS_INIT("cli_tests") == 0 && cli::start_image_library("cli_tests", error) &&
           cli::load_image_library(error);
  }();
  if (!started) throw std::runtime_error("libvips did not start");
}

// Only the low byte of orientation is stored; the block is 8 + 2 + 12 + 4 = 26 bytes.
std::vector<uint8_t> exif_with_orientation(int orientation) {
  // Little-endian TIFF header, IFD0 at 8 with one SHORT entry 0x0112, no next IFD.
  return {'I', 'I', 42, 0, 8, 0, 0, 0,  1, 0,  0x12, 0x01, 3, 0, 1, 0, 0, 0,
          static_cast<uint8_t>(orientation), 0, 0, 0,  0, 0, 0, 0};
}

}  // namespace cli_test
