#include "host/image.h"

#include <algorithm>
#include <cstring>

namespace host {

int bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::Rgb: return 3;
    case PixelFormat::Rgba: return 4;
    case PixelFormat::Gray: return 1;
    case PixelFormat::GrayAlpha: return 2;
  }
  return 0;
}

int channel_count(PixelFormat format) { return bytes_per_pixel(format); }

int component_bytes(Precision precision) {
  switch (precision) {
    case Precision::U8: return 1;
    case Precision::U16: return 2;
    case Precision::U32: return 4;
    case Precision::Half: return 2;
    case Precision::Float: return 4;
    case Precision::Double: return 8;
  }
  return 0;
}

int bytes_per_pixel(PixelFormat format, Encoding encoding) {
  return channel_count(format) * component_bytes(encoding.precision);
}

std::string babl_name(PixelFormat format, Encoding encoding) {
  const bool linear = encoding.curve == Curve::Linear;
  std::string model;
  switch (format) {
    case PixelFormat::Rgb: model = linear ? "RGB" : "R'G'B'"; break;
    case PixelFormat::Rgba: model = linear ? "RGBA" : "R'G'B'A"; break;
    case PixelFormat::Gray: model = linear ? "Y" : "Y'"; break;
    case PixelFormat::GrayAlpha: model = linear ? "YA" : "Y'A"; break;
  }
  const char* type = "u8";
  switch (encoding.precision) {
    case Precision::U8: type = "u8"; break;
    case Precision::U16: type = "u16"; break;
    case Precision::U32: type = "u32"; break;
    case Precision::Half: type = "half"; break;
    case Precision::Float: type = "float"; break;
    case Precision::Double: type = "double"; break;
  }
  return model + " " + type;
}

std::vector<uint8_t> opaque_alpha(Precision precision) {
  switch (precision) {
    case Precision::U8: return {0xFF};
    case Precision::U16: return {0xFF, 0xFF};
    case Precision::U32: return {0xFF, 0xFF, 0xFF, 0xFF};
    case Precision::Half: {
      const uint16_t one = 0x3C00;  // 1.0 in binary16
      std::vector<uint8_t> bytes(2);
      std::memcpy(bytes.data(), &one, 2);
      return bytes;
    }
    case Precision::Float: {
      const float one = 1.0f;
      std::vector<uint8_t> bytes(4);
      std::memcpy(bytes.data(), &one, 4);
      return bytes;
    }
    case Precision::Double: {
      const double one = 1.0;
      std::vector<uint8_t> bytes(8);
      std::memcpy(bytes.data(), &one, 8);
      return bytes;
    }
  }
  return {};
}

bool has_alpha(PixelFormat format) {
  return format == PixelFormat::Rgba || format == PixelFormat::GrayAlpha;
}

bool is_rgb(PixelFormat format) { return format == PixelFormat::Rgb || format == PixelFormat::Rgba; }

PixelFormat with_alpha(PixelFormat format) {
  return is_rgb(format) ? PixelFormat::Rgba : PixelFormat::GrayAlpha;
}

const char* name_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::Rgb: return "RGB";
    case PixelFormat::Rgba: return "RGBA";
    case PixelFormat::Gray: return "gray";
    case PixelFormat::GrayAlpha: return "gray+alpha";
  }
  return "unknown";
}

std::vector<uint8_t>& Drawable::shadow_buffer() {
  // The size check also catches a shadow left over from before a format change.
  if (shadow.size() != pixels.size()) shadow.assign(pixels.size(), 0);
  return shadow;
}

int TileGrid::columns() const {
  if (drawable_width <= 0 || tile_width <= 0) return 0;
  return (drawable_width + tile_width - 1) / tile_width;
}

int TileGrid::rows() const {
  if (drawable_height <= 0 || tile_height <= 0) return 0;
  return (drawable_height + tile_height - 1) / tile_height;
}

uint32_t TileGrid::count() const {
  return static_cast<uint32_t>(columns()) * static_cast<uint32_t>(rows());
}

std::optional<Rect> TileGrid::tile(uint32_t tile_num) const {
  if (tile_num >= count()) return std::nullopt;
  const int column = static_cast<int>(tile_num % static_cast<uint32_t>(columns()));
  const int row = static_cast<int>(tile_num / static_cast<uint32_t>(columns()));
  Rect r;
  r.x = column * tile_width;
  r.y = row * tile_height;
  r.width = std::min(tile_width, drawable_width - r.x);
  r.height = std::min(tile_height, drawable_height - r.y);
  return r;
}

void copy_tile_out(const std::vector<uint8_t>& buffer, const Drawable& d, const Rect& tile, uint8_t* out) {
  const size_t bpp = static_cast<size_t>(d.bpp());
  const size_t tile_row = static_cast<size_t>(tile.width) * bpp;
  const size_t stride = d.row_bytes();
  const uint8_t* from = buffer.data() + static_cast<size_t>(tile.y) * stride + static_cast<size_t>(tile.x) * bpp;
  for (int row = 0; row < tile.height; ++row, from += stride, out += tile_row) std::memcpy(out, from, tile_row);
}

std::vector<uint8_t> copy_tile_out(const std::vector<uint8_t>& buffer, const Drawable& d, const Rect& tile) {
  std::vector<uint8_t> out(static_cast<size_t>(tile.width) * static_cast<size_t>(tile.height) *
                           static_cast<size_t>(d.bpp()));
  copy_tile_out(buffer, d, tile, out.data());
  return out;
}

void copy_tile_in(std::vector<uint8_t>& buffer, const Drawable& d, const Rect& tile, const uint8_t* pixels) {
  const size_t bpp = static_cast<size_t>(d.bpp());
  const size_t tile_row = static_cast<size_t>(tile.width) * bpp;
  const size_t stride = d.row_bytes();
  uint8_t* to = buffer.data() + static_cast<size_t>(tile.y) * stride + static_cast<size_t>(tile.x) * bpp;
  for (int row = 0; row < tile.height; ++row, to += stride, pixels += tile_row) std::memcpy(to, pixels, tile_row);
}

int32_t ImageModel::create_image(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  Image image;
  image.id = next_id_++;
  image.width = width;
  image.height = height;
  const int32_t id = image.id;
  images_.emplace(id, std::move(image));
  return id;
}

int32_t ImageModel::add_drawable(int32_t image_id, PixelFormat format, int width, int height, int offset_x,
                                 int offset_y, std::vector<uint8_t> pixels, bool is_layer, Encoding encoding) {
  Image* owner = image(image_id);
  if (!owner || width <= 0 || height <= 0) return 0;
  const size_t size =
      static_cast<size_t>(width) * static_cast<size_t>(height) * bytes_per_pixel(format, encoding);
  if (pixels.empty()) pixels.assign(size, 0);
  if (pixels.size() != size) return 0;
  Drawable d;
  d.id = next_id_++;
  d.is_layer = is_layer;
  d.format = format;
  d.encoding = encoding;
  d.width = width;
  d.height = height;
  d.offset_x = offset_x;
  d.offset_y = offset_y;
  d.pixels = std::move(pixels);
  owner->drawables.push_back(std::move(d));
  return owner->drawables.back().id;
}

bool ImageModel::set_selection(int32_t image_id, std::optional<Rect> selection) {
  Image* target = image(image_id);
  if (!target) return false;
  target->selection = selection;
  return true;
}

Image* ImageModel::image(int32_t image_id) {
  auto it = images_.find(image_id);
  return it == images_.end() ? nullptr : &it->second;
}

const Image* ImageModel::image(int32_t image_id) const {
  auto it = images_.find(image_id);
  return it == images_.end() ? nullptr : &it->second;
}

Image* ImageModel::image_of(int32_t drawable_id) {
  for (auto& [id, image] : images_)
    for (const Drawable& d : image.drawables)
      if (d.id == drawable_id) return &image;
  return nullptr;
}

Drawable* ImageModel::drawable(int32_t drawable_id) {
  for (auto& [id, image] : images_)
    for (Drawable& d : image.drawables)
      if (d.id == drawable_id) return &d;
  return nullptr;
}

const Drawable* ImageModel::drawable(int32_t drawable_id) const {
  for (const auto& [id, image] : images_)
    for (const Drawable& d : image.drawables)
      if (d.id == drawable_id) return &d;
  return nullptr;
}

}  // namespace host
