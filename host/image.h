// The host's images: drawables with their pixels and shadow buffers, a
// selection per image and an undo history.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files/pixel_bytes.h"

namespace host {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const Rect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
};

// The channels of a drawable's pixels.
enum class PixelFormat { Rgb, Rgba, Gray, GrayAlpha };

int bytes_per_pixel(PixelFormat format);  // at 8 bits a component, as a legacy plug-in sees it
int channel_count(PixelFormat format);
bool has_alpha(PixelFormat format);
bool is_rgb(PixelFormat format);
PixelFormat with_alpha(PixelFormat format);
const char* name_of(PixelFormat format);  // "RGB", "RGBA", "gray", "gray+alpha"

// How each component is stored, and which curve its values follow.
// Components are in the machine's own byte order, as babl keeps them.
enum class Precision { U8, U16, U32, Half, Float, Double };
enum class Curve { Perceptual, Linear };

struct Encoding {
  Precision precision = Precision::U8;
  Curve curve = Curve::Perceptual;
  bool operator==(const Encoding& o) const { return precision == o.precision && curve == o.curve; }
  bool operator!=(const Encoding& o) const { return !(*this == o); }
};

int component_bytes(Precision precision);
int bytes_per_pixel(PixelFormat format, Encoding encoding);
// The babl name GIMP 3 gives the format: "R'G'B'A u16", "RGBA float", "Y' u8", ...
std::string babl_name(PixelFormat format, Encoding encoding);
// The bytes of one fully opaque alpha component.
std::vector<uint8_t> opaque_alpha(Precision precision);

struct Drawable;

// A drawable's shadow buffer: blank (all zero) until written. Whole tiles of
// one grid are kept as the byte lanes (the n-th byte of every pixel) that
// differ from the drawable's own pixels under them, so a plug-in that
// changes one channel holds only that channel's bytes. A write of anything
// else, or a call of plain(), turns it into a plain buffer of the
// drawable's shape. The drawable's pixels under the tiles must not change
// while it is tiled (plain() first); merge_into changes only lanes that
// differ, and read() reads no others, so it may run beside a merge.
class Shadow {
 public:
  bool empty() const { return mode_ == Mode::Blank; }
  bool tiled() const { return mode_ == Mode::Tiles; }
  // Made for a drawable of d's shape (blank fits any).
  bool fits(const Drawable& d) const;
  void clear();  // blank again, its memory released
  // Stores `pixels` (tile.width * bpp bytes a row) as the shadow's `tile`, a
  // tile of the grid with tiles of tile_width x tile_height from the top left.
  void write(const Drawable& d, int tile_width, int tile_height, const Rect& tile, const uint8_t* pixels);
  // The shadow's bytes in `area` (inside the drawable), area.width * bpp a row.
  void read(const Drawable& d, const Rect& area, uint8_t* out) const;
  // d.pixels in `area` set to the shadow's, in bands of rows on up to
  // `threads` threads where the area is large.
  void merge_into(Drawable& d, const Rect& area, int threads = 1) const;
  // Whether d.pixels in `area` hold the shadow's bytes.
  bool matches(const Drawable& d, const Rect& area) const;
  // The whole shadow as a plain buffer of d's shape (blank ones zero).
  std::vector<uint8_t>& plain(const Drawable& d);

 private:
  enum class Mode { Blank, Tiles, Plain };
  enum class Lane : uint8_t { Same, Constant, Stored };
  struct Tile {
    bool written = false;
    std::vector<Lane> lanes;       // by byte of the pixel
    std::vector<uint8_t> values;   // a Constant lane's byte
    PixelBytes stored;             // Stored lanes, one after another, tile pixels in rows
  };

 public:
  // A tiled shadow's bytes, for threads that read them while the host goes
  // on: valid while neither the drawable's pixels nor the shadow's tiles are
  // made anew, wherever the objects themselves move. Tiles being written
  // must not be read.
  class View {
   public:
    void read(const Rect& area, uint8_t* out) const;
    // Still the one `shadow` on `d` gives.
    bool of(const Drawable& d, const Shadow& shadow) const;

   private:
    friend class Shadow;
    const Tile* tiles = nullptr;
    const uint8_t* pixels = nullptr;
    size_t pixel_bytes = 0;
    int width = 0, height = 0, bpp = 0, tile_width = 0, tile_height = 0, columns = 0;
  };
  // Only of a tiled shadow that fits d.
  View view(const Drawable& d) const;

 private:
  // Calls f(tile record, tile, part) for each tile that overlaps `area`; part
  // is in drawable coordinates.
  template <class F>
  static void for_tiles(const View& v, const Rect& area, F&& f);
  void merge_rows(Drawable& d, const Rect& area) const;
  void make_tiles(const Drawable& d, int tile_width, int tile_height);
  // A tile of 4-byte pixels with at most one stored lane, as words: each of
  // its pixels is (the pixel under it & keep) | constant | stored << shift.
  struct Words {
    uint32_t keep = 0, constant = 0;
    int shift = -1;  // -1: no stored lane
  };
  static bool as_words(const Tile& t, int bpp, Words& words);
  // Where the stored lane of a tile as words begins at pixel `at`; nullptr for none.
  static const uint8_t* stored_lane(const Tile& t, const Words& words, size_t at);

  Mode mode_ = Mode::Blank;
  int width_ = 0, height_ = 0, bpp_ = 0;
  int tile_width_ = 0, tile_height_ = 0, columns_ = 0;
  std::vector<Tile> tiles_;
  std::vector<uint8_t> plain_;
};

// GimpLayerMode's numbers for the blend modes a filter may have.
constexpr int32_t kLayerModeNormal = 28;
constexpr int32_t kLayerModeReplace = 62;

// A live (non-destructive) filter of a layer, as GIMP 3 keeps one: a GEGL
// operation that changes the layer's pixels only when it is merged.
struct DrawableFilter {
  int32_t id = 0;
  std::string operation;  // "nivrel:nivrel"
  std::string name;       // as the layer's effects list shows it
  bool in_stack = false;  // false: made, not yet appended
  bool visible = true;
  double opacity = 1.0;
  int32_t blend_mode = kLayerModeReplace;  // GimpLayerMode
  Rect region;            // where it applies, drawable coordinates: the selection's box when it was made
  bool operator==(const DrawableFilter& o) const {
    return id == o.id && operation == o.operation && name == o.name && in_stack == o.in_stack &&
           visible == o.visible && opacity == o.opacity && blend_mode == o.blend_mode && region == o.region;
  }
};

struct Drawable {
  int32_t id = 0;
  bool is_layer = true;  // false: a channel
  PixelFormat format = PixelFormat::Rgba;
  Encoding encoding;
  int width = 0, height = 0;
  int offset_x = 0, offset_y = 0;  // position in the image
  PixelBytes pixels;               // row-major, width * bpp bytes a row, no padding
  Shadow shadow;                   // blank until first written
  // The filters made for it: those in its stack, bottom first (each works
  // on what the ones below give), and those not appended yet.
  std::vector<DrawableFilter> filters;

  int bpp() const { return bytes_per_pixel(format, encoding); }
  std::string babl_format() const { return babl_name(format, encoding); }
  size_t row_bytes() const { return static_cast<size_t>(width) * bpp(); }
  // The shadow as a plain buffer of the pixels' shape (a blank one zero; one
  // left over from another shape starts blank).
  std::vector<uint8_t>& shadow_buffer();
};

struct UndoStep {
  std::string label;
  int32_t drawable_id = 0;
  bool operator==(const UndoStep& o) const { return label == o.label && drawable_id == o.drawable_id; }
};

struct ImageParasite {
  uint32_t flags = 0;
  std::vector<uint8_t> data;
  bool operator==(const ImageParasite& o) const { return flags == o.flags && data == o.data; }
};

struct Image {
  int32_t id = 0;
  int width = 0, height = 0;
  std::vector<Drawable> drawables;
  std::optional<Rect> selection;  // in image coordinates; nullopt: nothing selected
  std::vector<UndoStep> undo;     // oldest first
  std::map<std::string, ImageParasite> parasites;  // by name
};

// The tiles a drawable is cut into: row-major from the top left, the last
// column and row narrower where the size is not a multiple of the tile size.
struct TileGrid {
  int drawable_width = 0, drawable_height = 0;
  int tile_width = 64, tile_height = 64;

  int columns() const;
  int rows() const;
  uint32_t count() const;
  // The tile's rectangle in drawable coordinates; nullopt for a number outside the grid.
  std::optional<Rect> tile(uint32_t tile_num) const;
};

// Calls work(from, to) over [0, count) cut into up to `threads` parts, on
// threads of their own beside this one; on this one alone where no thread
// can be had. work must be safe to run on parts at once, and not throw.
void in_parts(int threads, size_t count, const std::function<void(size_t from, size_t to)>& work);

// Copies a tile's pixels out of a row-major buffer of the drawable's shape, and back.
std::vector<uint8_t> copy_tile_out(const uint8_t* buffer, const Drawable& d, const Rect& tile);
void copy_tile_in(uint8_t* buffer, const Drawable& d, const Rect& tile, const uint8_t* pixels);
// As copy_tile_out, to `out`, which must have room for the tile's width * height * bpp bytes.
void copy_tile_out(const uint8_t* buffer, const Drawable& d, const Rect& tile, uint8_t* out);

// Every image of one host session. Identifiers of images and drawables are
// unique across the session and never reused.
class ImageModel {
 public:
  int32_t create_image(int width, int height);
  // Adds a layer (or, with is_layer false, a channel) to an image; `pixels`
  // must hold width * height * bpp bytes, or be empty for a blank drawable.
  // Returns the drawable's identifier, or 0 when the image doesn't exist or
  // the pixels have the wrong size.
  int32_t add_drawable(int32_t image_id, PixelFormat format, int width, int height, int offset_x,
                       int offset_y, PixelBytes pixels = {}, bool is_layer = true,
                       Encoding encoding = {});
  // Makes a filter for a drawable, not in its stack yet; returns its
  // identifier, or 0 when the drawable doesn't exist.
  int32_t make_filter(int32_t drawable_id, DrawableFilter filter);
  // The drawable a filter was made for; nullptr when no drawable has it.
  Drawable* filter_owner(int32_t filter_id);
  // Sets or clears an image's selection; false when the image doesn't exist.
  bool set_selection(int32_t image_id, std::optional<Rect> selection);

  Image* image(int32_t image_id);
  const Image* image(int32_t image_id) const;
  Drawable* drawable(int32_t drawable_id);
  const Drawable* drawable(int32_t drawable_id) const;
  Image* image_of(int32_t drawable_id);  // the image that holds the drawable

  const std::map<int32_t, Image>& images() const { return images_; }

 private:
  std::map<int32_t, Image> images_;
  int32_t next_id_ = 1;
};

}  // namespace host
