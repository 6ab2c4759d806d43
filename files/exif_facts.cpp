/*
 * Walks the first directory of a TIFF-structured EXIF block, either to collect orientation and
 * resolution or to rewrite that directory in place. Both walks check the header, then step through
 * 12-byte entries with a TiffReader, which bounds-checks its reads and follows the block's byte
 * order. The collecting walk stops at the first entry it can't read plainly, so its results count
 * only once `ok` is set. The rewrite changes nothing until its checks have passed.
 */
#include "files/exif_facts.h"

#include <algorithm>

namespace cli {
namespace {

class TiffReader {
 public:
  explicit TiffReader(const std::vector<uint8_t>& tiff) : tiff_(tiff) {}
  bool big_endian() const { return tiff_.size() >= 2 && tiff_[0] == 'M'; }
  bool u16(size_t at, uint32_t& v) const {
    // Comparing `at` with the size first keeps the subtraction from wrapping around.
    if (at > tiff_.size() || tiff_.size() - at < 2) return false;
    v = big_endian() ? uint32_t(tiff_[at]) << 8 | tiff_[at + 1] : uint32_t(tiff_[at + 1]) << 8 | tiff_[at];
    return true;
  }
  bool u32(size_t at, uint32_t& v) const {
    uint32_t high = 0, low = 0;
    // The half at the lower address is the high one in a big-endian block, the low one otherwise.
    if (!u16(at, big_endian() ? high : low) || !u16(at + 2, big_endian() ? low : high)) return false;
    v = high << 16 | low;
    return true;
  }
  // Writes the 16 or 32 bits at `at` (which must lie within) in the block's order.
  void put(std::vector<uint8_t>& into, size_t at, uint32_t v, int bytes) const {
    // i counts from the least significant byte: 3 in two bytes becomes 00 03 big-endian, 03 00
    // little-endian.
    for (int i = 0; i < bytes; ++i)
      into[at + size_t(big_endian() ? bytes - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  const std::vector<uint8_t>& tiff_;
};

constexpr uint32_t kXResolution = 0x011A, kYResolution = 0x011B, kResolutionUnit = 0x0128;

}  // namespace

ExifFacts exif_facts(const std::vector<uint8_t>& tiff) {
  ExifFacts facts;
  const TiffReader r(tiff);
  uint32_t magic = 0, ifd = 0, count = 0;
  if (tiff.size() < 8 || !(tiff[0] == tiff[1] && (tiff[0] == 'I' || tiff[0] == 'M'))) return facts;
  if (!r.u16(2, magic) || magic != 42 || !r.u32(4, ifd) || !r.u16(ifd, count) || count > 1000)
    return facts;
  std::optional<double> x, y;
  std::optional<uint32_t> unit;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = size_t{ifd} + 2 + 12 * size_t{i};
    uint32_t tag = 0, type = 0, n = 0, value = 0;
    if (!r.u16(entry, tag) || !r.u16(entry + 2, type) || !r.u32(entry + 4, n) || !r.u32(entry + 8, value))
      return facts;
    const bool wanted = tag == 0x0112 || tag == 0x0128 || tag == 0x011A || tag == 0x011B;
    if (!wanted) continue;
    if (n != 1) return facts;
    if (tag == 0x0112 || tag == 0x0128) {
      uint32_t shorts = 0;
      // A 16-bit value fills the first two bytes of the four-byte field, so it is read again at
      // that width: a big-endian 6 would show in `value` as 0x00060000.
      if (type != 3 || !r.u16(entry + 8, shorts)) return facts;
      if (tag == 0x0112) {
        if (shorts < 1 || shorts > 8) return facts;
        facts.orientation = static_cast<int>(shorts);
      } else {
        if (shorts < 1 || shorts > 3) return facts;
        unit = shorts;
      }
    } else {
      uint32_t numerator = 0, denominator = 0;
      if (type != 5 || !r.u32(value, numerator) || !r.u32(value + 4, denominator) || denominator == 0) return facts;
      (tag == 0x011A ? x : y) = double(numerator) / double(denominator);
    }
  }
  // libvips takes the resolution from EXIF when both numbers are there, in
  // inches unless a unit is named.
  if (x && y) {
    // 300 per inch gives 300 / 25.4, about 11.8 per mm; unit 1 leaves the number as it is. A
    // missing unit counts as 2, so `*unit` is reached only when one was found.
    const double per_mm = unit.value_or(2) == 2 ? 25.4 : *unit == 3 ? 10.0 : 1.0;
    facts.x_pixels_per_mm = *x / per_mm;
    facts.y_pixels_per_mm = *y / per_mm;
  }
  facts.ok = true;
  return facts;
}

std::optional<uint32_t> leave_out_unknown_resolution_unit(std::vector<uint8_t>& tiff) {
  const TiffReader r(tiff);
  uint32_t magic = 0, ifd = 0, count = 0, next = 0;
  if (tiff.size() < 8 || !(tiff[0] == tiff[1] && (tiff[0] == 'I' || tiff[0] == 'M'))) return std::nullopt;
  // Reading the link behind the last entry proves that the whole directory lies within the block,
  // so the entry reads below can't run out. An offset of at least 8 keeps the zero fill off the
  // header, whose byte order put() still needs.
  if (!r.u16(2, magic) || magic != 42 || !r.u32(4, ifd) || ifd < 8 || !r.u16(ifd, count) ||
      !r.u32(size_t{ifd} + 2 + 12 * size_t{count}, next))
    return std::nullopt;
  std::vector<std::vector<uint8_t>> kept;
  bool x = false, y = false;
  std::optional<uint32_t> unit;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = size_t{ifd} + 2 + 12 * size_t{i};
    uint32_t tag = 0, type = 0, value = 0;
    r.u16(entry, tag), r.u16(entry + 2, type);
    if (tag == kResolutionUnit && (type == 3 ? r.u16(entry + 8, value) : type == 4 && r.u32(entry + 8, value)))
      unit = value;
    x = x || tag == kXResolution;
    y = y || tag == kYResolution;
    if (tag != kXResolution && tag != kYResolution && tag != kResolutionUnit)
      kept.emplace_back(tiff.begin() + long(entry), tiff.begin() + long(entry + 12));
  }
  // libvips reads the unit only once both numbers are there.
  if (!unit || (*unit >= 1 && *unit <= 3) || !x || !y) return std::nullopt;
  // The directory keeps its place: the entries left move up, and the bytes
  // they leave behind are zero, owned by no entry.
  const size_t end = size_t{ifd} + 2 + 12 * size_t{count} + 4;
  std::fill(tiff.begin() + long(ifd), tiff.begin() + long(end), 0);
  r.put(tiff, ifd, uint32_t(kept.size()), 2);
  for (size_t i = 0; i < kept.size(); ++i) std::copy(kept[i].begin(), kept[i].end(), tiff.begin() + long(ifd + 2 + 12 * i));
  // With five entries cut to two, the link moves from ifd + 62 to ifd + 26.
  r.put(tiff, ifd + 2 + 12 * kept.size(), next, 4);
  return unit;
}

bool take_exif_facts(Metadata& m) {
  const ExifFacts facts = exif_facts(m.exif);
  if (!facts.ok) return false;
  m.orientation = facts.orientation;
  // Both numbers are set together, so testing one is enough. Without them the metadata keeps its
  // resolution, whereas the orientation above is replaced even by an empty one.
  if (facts.x_pixels_per_mm) {
    m.x_pixels_per_mm = facts.x_pixels_per_mm;
    m.y_pixels_per_mm = facts.y_pixels_per_mm;
  }
  return true;
}

}  // namespace cli
