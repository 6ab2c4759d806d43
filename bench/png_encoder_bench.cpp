// The PNG encoder against libpng's defaults and libvips' PNG saver, in one
// process, on the same RGBA pixels:
//
//   png_encoder_bench IMAGE.png [RUNS] [NAME]
//
// IMAGE.png is decoded to 8-bit RGBA once (bench/make_images makes suitable
// ones); every encoder then turns those pixels into a PNG file in memory,
// best of RUNS (default 3). Each output is decoded again and must give the
// same pixels. Prints time and size of each, and both as ratios to the
// encoder's default settings; the rows with other settings are what the
// defaults were chosen from. With NAME, only the rows whose names hold it
// run (the first of them the base), for a profile of one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <png.h>
#include <vips/vips.h>

#include "files/png/png_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Pixels are packed rows of width * 4 bytes with no padding; the encoders index them that way, and
// the final check can compare two images as plain vectors because of it.
struct Rgba {
  png_uint_32 width = 0, height = 0;
  std::vector<png_byte> pixels;
};

// A non-null path selects the file and ignores data and size; a null path reads from memory. Input
// and encoded results both pass through here, so they end up in the same layout and can be
// compared byte for byte. On failure, out may already hold a size and partial pixels.
bool decode(const void* data, size_t size, const char* path, Rgba& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const bool begun = path ? png_image_begin_read_from_file(&image, path)
                          : png_image_begin_read_from_memory(&image, data, size);
  if (!begun) return false;
  // Beginning the read filled in the file's own format. Overwriting it makes libpng convert to
  // 8-bit RGBA, and it has to happen before PNG_IMAGE_SIZE, which computes from this field: 4000 x
  // 3000 gives 48,000,000 bytes.
  image.format = PNG_FORMAT_RGBA;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
}

// libpng hands over the file in many pieces, so each is appended; the vector is the one registered
// through png_set_write_fn.
void write_to_vector(png_structp png, png_bytep data, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

// libpng with its defaults, as nivrel-run wrote files before.
bool libpng_default(const Rgba& image, std::vector<uint8_t>& out) {
  // The caller reuses one vector for all its runs. Since the write callback only appends, a second
  // run would otherwise leave two files in it and double the reported size.
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A libpng error in the calls below jumps back here with a non-zero value, so this branch is
  // their shared failure exit.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, write_to_vector, nullptr);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (png_uint_32 y = 0; y < image.height; ++y) png_write_row(png, &image.pixels[size_t(y) * image.width * 4]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool vips_default(const Rgba& image, std::vector<uint8_t>& out) {
  // libvips wraps these pixels without copying them, so image must stay alive until the save is
  // done.
  VipsImage* in = vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), int(image.width),
                                             int(image.height), 4, VIPS_FORMAT_UCHAR);
  if (!in) return false;
  void* buffer = nullptr;
  size_t length = 0;
  const int failed = vips_pngsave_buffer(in, &buffer, &length, nullptr);
  // Released before the result is tested, so that success and failure both drop the reference.
  g_object_unref(in);
  if (failed) return false;
  // The saver's buffer belongs to the caller and is freed with g_free after this copy, which
  // counts towards the measured time.
  out.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  g_free(buffer);
  return true;
}

struct Entry {
  std::string name;
  std::function<bool(const Rgba&, std::vector<uint8_t>&)> encode;
};

Entry ours(const std::string& name, cli::PngEncodeOptions options) {
  // The options are captured by value because the lambda outlives this call.
  return {name, [options](const Rgba& image, std::vector<uint8_t>& out) {
            const cli::PngPixels pixels{int(image.width), int(image.height), 4, 8, image.pixels.data(), 0, {}};
            return cli::encode_png_to_memory(pixels, {}, out, options).ok();
          }};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: png_encoder_bench IMAGE.png [RUNS] [NAME]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  if (VIPS_INIT(argv[0])) return 1;
  Rgba image;
  if (!decode(nullptr, 0, argv[1], image)) {
    std::fprintf(stderr, "png_encoder_bench: cannot read %s\n", argv[1]);
    return 1;
  }

  using cli::DeflateSearch;
  using cli::PngFilter;
  auto with = [](PngFilter filter, DeflateSearch search, int level, unsigned threads = 0) {
    cli::PngEncodeOptions o;
    o.filter = filter;
    o.search = search;
    o.level = level;
    o.threads = threads;
    return o;
  };
  const std::vector<Entry> entries = {
      ours("nivrel encoder, defaults", {}),
      ours("  one thread", with(PngFilter::Adaptive, DeflateSearch::RunLength, 6, 1)),
      ours("  filter Average", with(PngFilter::Average, DeflateSearch::RunLength, 6)),
      ours("  filter Paeth", with(PngFilter::Paeth, DeflateSearch::RunLength, 6)),
      ours("  filter None", with(PngFilter::None, DeflateSearch::RunLength, 6)),
      ours("  full search, level 1", with(PngFilter::Adaptive, DeflateSearch::Full, 1)),
      ours("  full search, level 3", with(PngFilter::Adaptive, DeflateSearch::Full, 3)),
      ours("  full search, level 6", with(PngFilter::Adaptive, DeflateSearch::Full, 6)),
      {"libpng defaults", libpng_default},
      {"libvips pngsave defaults", vips_default},
  };

  std::printf("%u x %u RGBA from %s, best of %d, %u cores\n", image.width, image.height, argv[1], runs,
              std::thread::hardware_concurrency());
  std::printf("%-28s %9s %12s %8s %8s\n", "encoder", "seconds", "bytes", "time", "size");
  double base_time = 0, base_size = 0;
  int status = 0;
  for (const Entry& e : entries) {
    if (e.name.find(only) == std::string::npos) continue;
    std::vector<uint8_t> out;
    double best = 1e30;
    bool ok = true;
    for (int r = 0; r < runs && ok; ++r) {
      const auto start = Clock::now();
      ok = e.encode(image, out);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    Rgba back;
    if (!ok || !decode(out.data(), out.size(), nullptr, back) || back.pixels != image.pixels) {
      std::printf("%-28s FAILED: the output does not decode to the same pixels\n", e.name.c_str());
      status = 1;
      continue;
    }
    if (base_time == 0) base_time = best, base_size = double(out.size());
    std::printf("%-28s %9.3f %12zu %7.2fx %7.3fx\n", e.name.c_str(), best, out.size(), best / base_time,
                double(out.size()) / base_size);
  }
  return status;
}
