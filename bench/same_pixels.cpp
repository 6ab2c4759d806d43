// Compares the decoded pixels of PNG files with the first one's:
//
//   same_pixels REFERENCE.png OTHER.png...
//
// Every file must be an RGBA PNG (8 or 16 bits a sample, as the reference
// is) of the same size with the same pixels, as libvips decodes them.
// Prints one line per file that differs and exits 1 if any does.
#include <cstdio>
#include <cstring>
#include <string>

#include <vips/vips.h>

namespace {

struct Decoded {
  std::string error;
  int width = 0, height = 0;
  VipsBandFormat format = VIPS_FORMAT_UCHAR;
  void* pixels = nullptr;
  size_t size = 0;
  ~Decoded() { g_free(pixels); }
};

void decode(const char* path, Decoded& d) {
  VipsImage* image = vips_image_new_from_file(path, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) {
    d.error = vips_error_buffer();
    vips_error_clear();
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: same_pixels REFERENCE.png OTHER.png...\n");
    return 2;
  }
  if (VIPS_INIT(argv[0])) return 2;
  Decoded reference;
  decode(argv[1], reference);
  if (!reference.error.empty()) {
    std::printf("%s: %s\n", argv[1], reference.error.c_str());
    return 1;
  }
  const bool wide = reference.format == VIPS_FORMAT_USHORT;
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    Decoded other;
    decode(argv[i], other);
    std::string problem = other.error;
    if (problem.empty() && other.format != reference.format)
      problem = wide ? "8-bit, not 16-bit like the reference" : "16-bit, not 8-bit like the reference";
    if (problem.empty() && (other.width != reference.width || other.height != reference.height))
      problem = "size differs";
    if (problem.empty() && std::memcmp(other.pixels, reference.pixels, reference.size) != 0) {
      const size_t samples = reference.size / (wide ? 2 : 1);
      auto sample = [wide](const void* p, size_t at) -> unsigned {
        return wide ? static_cast<const uint16_t*>(p)[at] : static_cast<const uint8_t*>(p)[at];
      };
      size_t at = 0;
      while (at < samples && sample(other.pixels, at) == sample(reference.pixels, at)) ++at;
      const size_t pixel = at / 4;
      problem = "pixel (" + std::to_string(pixel % size_t(reference.width)) + "," +
                std::to_string(pixel / size_t(reference.width)) + ") channel " + std::to_string(at % 4) + " is " +
                std::to_string(sample(other.pixels, at)) + ", not " + std::to_string(sample(reference.pixels, at));
    }
    if (!problem.empty()) {
      std::printf("%s: %s\n", argv[i], problem.c_str());
      status = 1;
    }
  }
  vips_shutdown();
  return status;
}
