// nivrel-run's PNG encoder against arbitrary pixels, shapes and settings:
// libpng must read back exactly what went in. The walk that opens a whole
// deflate stream for more takes the input as a stream too (it must refuse
// or walk it, never crash) and libdeflate's stream of the samples, which
// opened and ended must inflate to them again.
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/png/deflate_walk.h"
#include "files/png/png_encoder.h"

namespace {

struct Decoded {
  png_uint_32 width = 0, height = 0;
  int channels = 0, bit_depth = 0;
  std::vector<uint8_t> samples;  // 16-bit ones in the machine's byte order
};

// A cursor over the encoded file. The offset never passes the end of the bytes, since read_memory
// checks what is left before it advances, so the subtraction there cannot wrap.
struct Reader {
  const std::vector<uint8_t>* bytes;
  size_t offset;
};

void read_memory(png_structp png, png_bytep into, size_t size) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  // png_error does not return: it jumps back to the setjmp in decode_rows, which then reports
  // failure, so the copy below runs only when enough bytes are left.
  if (reader->bytes->size() - reader->offset < size) png_error(png, "truncated");
  std::memcpy(into, reader->bytes->data() + reader->offset, size);
  reader->offset += size;
}

// Holds no C++ object with a destructor: libpng's longjmp skips none.
bool decode_rows(png_structp png, png_infop info, Decoded* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_swap(png);  // to the machine's order (little-endian here)
  // Must follow the transform request and come before the queries below, so that they and the row
  // size describe the rows as they will be delivered.
  png_read_update_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->channels = png_get_channels(png, info);
  out->bit_depth = png_get_bit_depth(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  out->samples.resize(row_bytes * out->height);
  for (png_uint_32 y = 0; y < out->height; ++y) png_read_row(png, out->samples.data() + y * row_bytes, nullptr);
  png_read_end(png, nullptr);
  return true;
}

// True only if libpng read to the end chunk and used up the whole file; bytes left over after it
// count as a failure too.
bool decode(const std::vector<uint8_t>& file, Decoded& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  Reader reader{&file, 0};
  bool ok = false;
  if (png && info) {
    png_set_read_fn(png, &reader, read_memory);
    ok = decode_rows(png, info, &out) && reader.offset == file.size();
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

// libdeflate's whole stream of `data` at `level`, opened, then ended by an
// empty final stored block: zlib must inflate it to `data` exactly.
void check_opened_stream(const std::vector<uint8_t>& data, int level) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  if (!compressor) std::abort();
  std::vector<uint8_t> stream(libdeflate_deflate_compress_bound(compressor, data.size()) + 10);
  const size_t size = libdeflate_deflate_compress(compressor, data.data(), data.size(), stream.data(), stream.size());
  libdeflate_free_compressor(compressor);
  cli::DeflateEnds ends;
  if (size == 0 || !cli::walk_deflate(stream.data(), size, ends)) std::abort();
  cli::open_deflate_end(stream.data(), ends);
  stream.resize(cli::opened_deflate_size(ends));
  stream.insert(stream.end(), {0x01, 0x00, 0x00, 0xff, 0xff});
  std::vector<uint8_t> back(data.size() + 1);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) std::abort();
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = back.data();
  z.avail_out = static_cast<uInt>(back.size());
  const int status = inflate(&z, Z_FINISH);
  const size_t made = back.size() - z.avail_out;
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole || made != data.size() || !std::equal(data.begin(), data.end(), back.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cli::DeflateEnds ends;
  if (cli::walk_deflate(data, size, ends) && (ends.end_bit > size * 8 || ends.final_block_bit >= ends.end_bit))
    std::abort();
  if (size < 8) return 0;
  cli::PngPixels pixels;
  pixels.channels = data[0] % 4 + 1;
  pixels.bit_depth = data[0] & 4 ? 16 : 8;
  pixels.width = data[1] % 64 + 1;
  pixels.height = data[2] % 64 + 1;
  cli::PngEncodeOptions options;
  options.filter = static_cast<cli::PngFilter>(data[3] % 6);
  options.search = data[3] & 8 ? cli::DeflateSearch::Full : cli::DeflateSearch::RunLength;
  options.level = data[4] % 10;
  options.block_bytes = data[5] % 4 == 0 ? 0 : data[5];  // small blocks: many joins
  options.threads = data[6] % 4 + 1;
  const bool repeat = data[7] & 1;  // long runs, for the run-length search

  const size_t bytes_per_sample = pixels.bit_depth / 8;
  const size_t total = size_t(pixels.width) * pixels.height * pixels.channels * bytes_per_sample;
  std::vector<uint8_t> samples(total);
  const size_t pool = size - 8;  // the bytes the samples are drawn from, over and over
  for (size_t i = 0; pool > 0 && i < total; ++i) samples[i] = data[8 + (repeat ? i / 97 : i) % pool];
  pixels.samples = samples.data();
  check_opened_stream(samples, data[4] % 12 + 1);

  std::vector<uint8_t> file;
  if (!cli::encode_png_to_memory(pixels, {}, file, options).ok()) std::abort();
  Decoded back;
  if (!decode(file, back) || back.width != static_cast<png_uint_32>(pixels.width) ||
      back.height != static_cast<png_uint_32>(pixels.height) || back.channels != pixels.channels ||
      back.bit_depth != pixels.bit_depth || back.samples != samples)
    std::abort();
  // The bytes never depend on the thread count.
  std::vector<uint8_t> again;
  options.threads = options.threads % 4 + 1;
  if (!cli::encode_png_to_memory(pixels, {}, again, options).ok() || again != file) std::abort();
  return 0;
}
