// Compares the decoded pixels of PNG files with the first one's:
//
//   same_pixels REFERENCE.png OTHER.png...
//
// Every file must be an 8-bit RGBA PNG of the same size with the same pixels.
// Prints one line per file that differs and exits 1 if any does.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

namespace {

struct Decoded {
  std::string error;
  png_uint_32 width = 0, height = 0;
  std::vector<png_byte> rgba;
};

Decoded decode(const char* path) {
  Decoded d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) {
    d.error = image.message;
    return d;
  }
  // The file itself must be 8-bit RGBA, not merely convertible to it.
  if (image.format != PNG_FORMAT_RGBA || (image.flags & PNG_IMAGE_FLAG_16BIT_sRGB)) {
    d.error = "not an 8-bit RGBA PNG";
    png_image_free(&image);
    return d;
  }
  d.width = image.width;
  d.height = image.height;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) d.error = image.message;
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: same_pixels REFERENCE.png OTHER.png...\n");
    return 2;
  }
  const Decoded reference = decode(argv[1]);
  if (!reference.error.empty()) {
    std::printf("%s: %s\n", argv[1], reference.error.c_str());
    return 1;
  }
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    const Decoded other = decode(argv[i]);
    std::string problem = other.error;
    if (problem.empty() && (other.width != reference.width || other.height != reference.height))
      problem = "size differs";
    if (problem.empty() && other.rgba != reference.rgba) {
      size_t at = 0;
      while (other.rgba[at] == reference.rgba[at]) ++at;
      const size_t pixel = at / 4;
      problem = "pixel (" + std::to_string(pixel % reference.width) + "," + std::to_string(pixel / reference.width) +
                ") channel " + std::to_string(at % 4) + " is " + std::to_string(other.rgba[at]) + ", not " +
                std::to_string(reference.rgba[at]);
    }
    if (!problem.empty()) {
      std::printf("%s: %s\n", argv[i], problem.c_str());
      status = 1;
    }
  }
  return status;
}
