// Writes the inputs of bench/compare-tools as 8-bit RGB PNG files:
//
//   make_images photo WIDTH HEIGHT SEED OUT.png
//   make_images noise WIDTH HEIGHT SEED OUT.png
//
// "photo" is built to compress as a photograph does: a smooth background
// lit from one side, soft-edged shapes with their own shading, a few finely
// textured regions, and a little sensor-like noise everywhere, so filters
// and deflate meet what they meet on real pictures. "noise" is uniform
// random bytes, the case nothing compresses. The same seed gives the same file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <png.h>

namespace {

struct Random {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
  // Roughly normal, from the sum of four uniforms.
  double normal() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508; }
};

struct Shape {
  double cx, cy, rx, ry, cos_a, sin_a, reach;
  double colour[3], shade[3];
  double softness;
  bool box;
  double texture;  // amplitude of a fine pattern inside, 0 for none
};

uint8_t clamp_byte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

std::vector<uint8_t> photo(int width, int height, uint64_t seed) {
  Random random{seed * 0x9E3779B97F4A7C15ull + 1};
  const double diagonal = std::hypot(width, height);
  double base[2][3];
  for (auto& corner : base)
    for (double& c : corner) c = 40 + 170 * random.uniform();
  std::vector<Shape> shapes(70);
  for (Shape& s : shapes) {
    s.cx = random.uniform() * width;
    s.cy = random.uniform() * height;
    s.rx = (0.01 + 0.12 * random.uniform()) * diagonal;
    s.ry = s.rx * (0.3 + 0.9 * random.uniform());
    const double angle = random.uniform() * 3.14159;
    s.cos_a = std::cos(angle);
    s.sin_a = std::sin(angle);
    for (int c = 0; c < 3; ++c) {
      s.colour[c] = 20 + 220 * random.uniform();
      s.shade[c] = (random.uniform() - 0.5) * 120;
    }
    s.softness = 0.01 + 0.08 * random.uniform();
    s.box = random.uniform() < 0.4;
    s.texture = random.uniform() < 0.3 ? 6 + 18 * random.uniform() : 0;
    s.reach = std::max(s.rx, s.ry) * (1.5 + s.softness);
  }

  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  std::vector<double> pixel(3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = double(x) / width, v = double(y) / height;
      const double light = 0.75 + 0.25 * std::cos(3.0 * u + 1.3) * std::cos(2.0 * v - 0.4);
      for (int c = 0; c < 3; ++c) pixel[c] = (base[0][c] * (1 - v) + base[1][c] * v) * light;
      for (const Shape& s : shapes) {
        const double dx = x - s.cx, dy = y - s.cy;
        if (std::fabs(dx) > s.reach || std::fabs(dy) > s.reach) continue;
        const double px = (dx * s.cos_a + dy * s.sin_a) / s.rx, py = (-dx * s.sin_a + dy * s.cos_a) / s.ry;
        const double distance = s.box ? std::max(std::fabs(px), std::fabs(py)) : std::hypot(px, py);
        if (distance > 1 + s.softness) continue;
        const double cover = std::clamp((1 + s.softness - distance) / (2 * s.softness), 0.0, 1.0);
        const double texture =
            s.texture > 0 ? s.texture * std::sin(x * 0.7 + std::sin(y * 0.23) * 3) * std::sin(y * 0.55) : 0;
        for (int c = 0; c < 3; ++c) {
          const double inside = s.colour[c] + s.shade[c] * py * 0.5 + texture;
          pixel[c] = pixel[c] * (1 - cover) + inside * cover;
        }
      }
      const double grain = random.normal() * 1.6;
      uint8_t* out = &rgb[(size_t(y) * width + x) * 3];
      for (int c = 0; c < 3; ++c) out[c] = clamp_byte(pixel[c] + grain + random.normal() * 0.9);
    }
  }
  return rgb;
}

std::vector<uint8_t> noise(int width, int height, uint64_t seed) {
  Random random{seed * 0x9E3779B97F4A7C15ull + 1};
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0; i + 8 <= rgb.size(); i += 8) {
    const uint64_t r = random.next();
    std::memcpy(&rgb[i], &r, 8);
  }
  for (size_t i = rgb.size() / 8 * 8; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(random.next());
  return rgb;
}

bool write_png(const char* path, const std::vector<uint8_t>& rgb, int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, path, 0, rgb.data(), 0, nullptr)) {
    std::fprintf(stderr, "make_images: cannot write %s: %s\n", path, image.message);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: make_images photo|noise WIDTH HEIGHT SEED OUT.png\n");
    return 2;
  }
  const std::string kind = argv[1];
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  if (width <= 0 || height <= 0 || (kind != "photo" && kind != "noise")) {
    std::fprintf(stderr, "make_images: bad arguments\n");
    return 2;
  }
  const auto rgb = kind == "photo" ? photo(width, height, seed) : noise(width, height, seed);
  return write_png(argv[5], rgb, width, height) ? 0 : 1;
}
