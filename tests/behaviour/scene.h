// A host with one image and one drawable in it, ready for the nivrel
// plug-in to run on, and what the tests need to judge the result.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <ostream>
#include <string>
#include <vector>

#include "host/image.h"
#include "host/session.h"
#include "host/wire2.h"
#include "host/wire3.h"

namespace behaviour {

inline const std::string kPlugin = NIVREL_PLUGIN;
inline const std::string kProcedure = "plug_in_nivrel";
inline const std::string kPlugin3 = NIVREL_GIMP3_PLUGIN;
inline const std::string kProcedure3 = "plug-in-nivrel";

// The two builds of the plug-in: GIMP 2.10's and GIMP 3's.
enum class Build { Gimp2, Gimp3 };
const std::string& plugin_of(Build build);
const std::string& procedure_of(Build build);
std::string name_of(Build build);  // "Gimp2", "Gimp3"
// False, with the test skipped and a note saying why, when `build`'s plug-in is not there.
bool built(Build build);
#define NIVREL_SKIP_UNLESS_BUILT(build) \
  if (!::behaviour::built(build))       \
  GTEST_SKIP() << "the GIMP 3 plug-in is not built (" << ::behaviour::kPlugin3 << "); scripts/gimp3-root builds it"

// Cases every build runs: a test over (build, case) pairs, skipped where the build is missing.
template <class Case>
class BothBuilds : public ::testing::TestWithParam<std::tuple<Build, Case>> {
 protected:
  void SetUp() override { NIVREL_SKIP_UNLESS_BUILT(build()); }
  Build build() const { return std::get<0>(this->GetParam()); }
  const Case& param() const { return std::get<1>(this->GetParam()); }
};
class EachBuild : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override { NIVREL_SKIP_UNLESS_BUILT(GetParam()); }
  Build build() const { return GetParam(); }
};
inline const auto kBuilds = ::testing::Values(Build::Gimp2, Build::Gimp3);
// Test names for both: "Gimp3_NoSelection".
struct BuildCaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return name_of(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
  }
};
struct BuildName {
  std::string operator()(const ::testing::TestParamInfo<Build>& info) const { return name_of(info.param); }
};

constexpr int32_t kInteractive = 0;
constexpr int32_t kNonInteractive = 1;
constexpr int32_t kWithLastValues = 2;

inline const host::wire2::Color kWhite{1.0, 1.0, 1.0, 1.0};

// Small tiles, so that even a small drawable is walked in many chunks.
host::Settings small_tiles(int tile_width = 4, int tile_height = 4);

// The alpha the pass must give a pixel: floor((largest + smallest) / 2).
uint8_t lightness(uint8_t r, uint8_t g, uint8_t b);

// Deterministic pixels that look random, alpha too.
std::vector<uint8_t> sample_pixels(host::PixelFormat format, int width, int height);

// RGB pixels as RGBA with every alpha 255, as adding an alpha channel leaves them.
std::vector<uint8_t> opaque(const std::vector<uint8_t>& rgb);

// RGBA pixels after the pass: inside `bounds` (drawable coordinates) every
// alpha is the pixel's lightness; everything else as it was.
std::vector<uint8_t> expected_after_pass(std::vector<uint8_t> rgba, int width, const host::Rect& bounds);

struct Layout {
  host::PixelFormat format = host::PixelFormat::Rgb;
  host::Encoding encoding;
  int width = 10, height = 7;
  int offset_x = 0, offset_y = 0;
  bool is_layer = true;
  int image_width = 16, image_height = 12;
  std::optional<host::Rect> selection;  // image coordinates
  std::vector<uint8_t> pixels;          // empty: sample_pixels
};

class Scene {
 public:
  explicit Scene(const Layout& layout = {}, host::Settings settings = small_tiles(), Build build = Build::Gimp2);
  Scene(Build build, const Layout& layout = {}) : Scene(layout, small_tiles(), build) {}

  host::Host& host() { return host_; }
  int32_t image_id() const { return image_id_; }
  int32_t drawable_id() const { return drawable_id_; }
  const host::Drawable& drawable() const;
  const host::Image& image() const;
  const std::vector<uint8_t>& original_pixels() const { return original_pixels_; }
  const std::vector<uint8_t>* stored_settings();  // nullptr: nothing stored

  Build build() const { return build_; }
  const std::string& procedure() const { return procedure_of(build_); }

  // The four arguments the procedure declares (GIMP 2.10).
  std::vector<host::wire2::Param> arguments(int32_t run_mode, host::wire2::Color colour = kWhite) const;
  // GIMP 3's: run mode, image, the drawables, and the colour unless it is left out.
  std::vector<host::wire3::Value> arguments3(int32_t run_mode, std::vector<int32_t> drawables,
                                             std::optional<std::array<uint8_t, 3>> colour) const;

  host::RunReport run(const std::vector<host::wire2::Param>& args, const host::RunObserver& observer = {});
  host::RunReport run(const std::vector<host::wire3::Value>& args, const host::RunObserver& observer = {});
  // A run of this scene's build on its drawable.
  host::RunReport run(int32_t run_mode, host::wire2::Color colour = kWhite, const host::RunObserver& observer = {});

 private:
  host::Host host_;
  Build build_;
  int32_t image_id_ = 0;
  int32_t drawable_id_ = 0;
  std::vector<uint8_t> original_pixels_;
};

// The names of the host procedures a run called, in order.
std::vector<std::string> call_names(const host::RunReport& report);

// The progress a run showed, one line an event: "init <label>" or
// "update <fraction to 6 places>".
std::vector<std::string> progress_lines(const host::RunReport& report);

// Whether the run called any host procedure whose name starts with `prefix`.
bool called_any(const host::RunReport& report, const std::string& prefix);

// The number of values the plug-in returned, in either protocol; nullopt when it returned none.
std::optional<size_t> returned_count(const host::RunReport& report);

}  // namespace behaviour

// Readable failure output for the host's records.
namespace host {
void PrintTo(const UndoStep& step, std::ostream* out);
void PrintTo(const Rect& rect, std::ostream* out);
namespace wire2 {
void PrintTo(const ParamDef& def, std::ostream* out);
}  // namespace wire2
}  // namespace host
