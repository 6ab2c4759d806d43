#include "files/png/deflate_walk.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes libdeflate_raw(const Bytes& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_deflate_compress_bound(c, data.size()));
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// Raw inflate of the whole of `stream`, which must end exactly at its end.
bool inflate_all(const Bytes& stream, Bytes& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out.assign(1 << 20, 0);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  size_t made = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (made == out.size()) out.resize(out.size() * 2);
    z.next_out = out.data() + made;
    z.avail_out = uInt(out.size() - made);
    status = inflate(&z, Z_NO_FLUSH);
    made = out.size() - z.avail_out;
  }
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  out.resize(made);
  return whole;
}

// Samples of each kind of block a compressor writes: stored (noise), fixed
// codes (a few bytes), dynamic codes (text, runs), and none at all.
std::vector<Bytes> samples() {
  std::mt19937 random(7);
  Bytes noise(200000), text, runs(300000, 0), tiny = {'a', 'b'};
  for (uint8_t& b : noise) b = uint8_t(random());
  for (int i = 0; i < 20000; ++i) {
    const std::string word = "pixel " + std::to_string(random() % 500) + (i % 7 ? " " : "\n");
    text.insert(text.end(), word.begin(), word.end());
  }
  for (size_t i = 0; i < runs.size(); i += 1 + random() % 3000) runs[i] = uint8_t(random());
  return {noise, text, runs, tiny, {}};
}

// Pieces of every kind, each written as a whole stream and opened, joined
// and ended by one more piece: one stream that inflates to all of them, at
// every level, whatever the bit its final block ends on.
TEST(DeflateWalk, OpenedPiecesJoinIntoOneStream) {
  const std::vector<Bytes> pieces = samples();
  for (int level : {1, 6, 7, 12}) {
    SCOPED_TRACE("level " + std::to_string(level));
    Bytes joined, expected;
    for (const Bytes& piece : pieces) {
      Bytes deflated = libdeflate_raw(piece, level);
      cli::DeflateEnds ends;
      ASSERT_TRUE(cli::walk_deflate(deflated.data(), deflated.size(), ends)) << piece.size() << " bytes";
      EXPECT_EQ((ends.end_bit + 7) / 8, deflated.size());
      const size_t opened = cli::opened_deflate_size(ends);
      ASSERT_GE(opened, deflated.size());
      ASSERT_LE(opened, deflated.size() + 5);
      deflated.resize(opened);
      cli::open_deflate_end(deflated.data(), ends);
      // Alone it no longer ends the stream.
      cli::DeflateEnds again;
      EXPECT_FALSE(cli::walk_deflate(deflated.data(), deflated.size(), again));
      joined.insert(joined.end(), deflated.begin(), deflated.end());
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    const Bytes last = libdeflate_raw(pieces[1], level);
    joined.insert(joined.end(), last.begin(), last.end());
    expected.insert(expected.end(), pieces[1].begin(), pieces[1].end());
    Bytes inflated;
    ASSERT_TRUE(inflate_all(joined, inflated));
    EXPECT_TRUE(inflated == expected);
  }
}

// Anything but one whole stream is refused: cut short anywhere, followed by
// more bytes, never ended (a sync-flushed piece), or not deflate at all.
TEST(DeflateWalk, RefusesWhatIsNotOneWholeStream) {
  const Bytes text = samples()[1];
  const Bytes whole = libdeflate_raw(text, 6);
  cli::DeflateEnds ends;
  ASSERT_TRUE(cli::walk_deflate(whole.data(), whole.size(), ends));
  for (size_t cut : {size_t{0}, size_t{1}, whole.size() / 3, whole.size() - 1}) {
    const Bytes shorter(whole.begin(), whole.begin() + long(cut));
    EXPECT_FALSE(cli::walk_deflate(shorter.data(), shorter.size(), ends)) << "cut at " << cut;
  }
  Bytes longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(cli::walk_deflate(longer.data(), longer.size(), ends));

  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes flushed(deflateBound(&z, uLong(text.size())) + 16);
  z.next_in = const_cast<Bytef*>(text.data());
  z.avail_in = uInt(text.size());
  z.next_out = flushed.data();
  z.avail_out = uInt(flushed.size());
  ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  flushed.resize(flushed.size() - z.avail_out);
  deflateEnd(&z);
  EXPECT_FALSE(cli::walk_deflate(flushed.data(), flushed.size(), ends));

  const Bytes reserved_type = {0x07, 0, 0, 0};  // final, block type 3
  EXPECT_FALSE(cli::walk_deflate(reserved_type.data(), reserved_type.size(), ends));
  const Bytes bad_stored = {0x01, 5, 0, 5, 0, 1, 2, 3, 4, 5};  // length's complement wrong
  EXPECT_FALSE(cli::walk_deflate(bad_stored.data(), bad_stored.size(), ends));
}

}  // namespace
