// What only the GIMP 3 build has: a list of drawables, settings kept by
// libgimp in its own folder, a colour argument that may be left out, and a
// progress bar libgimp thins out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <unistd.h>

#include "scene.h"

namespace behaviour {
namespace {

using host::Curve;
using host::Encoding;
using host::PixelFormat;
using host::Precision;
using host::RunReport;
using host::UndoStep;
using host::wire2::Status;

// Skips each of its tests when the GIMP 3 build is absent, so a build of the other plug-in alone
// does not fail here.
class Gimp3 : public ::testing::Test {
 protected:
  void SetUp() override { NIVREL_SKIP_UNLESS_BUILT(Build::Gimp3); }
};

// The scene's layer starts without alpha, and a run adds the channel before the pass. A format
// that is still Rgb therefore shows that the run stopped before its first change, not merely
// before the merge.
void expect_untouched(const Scene& scene) {
  EXPECT_EQ(scene.drawable().format, PixelFormat::Rgb);
  EXPECT_EQ(scene.drawable().pixels, scene.original_pixels());
  EXPECT_TRUE(scene.image().undo.empty());
}

TEST_F(Gimp3, AnythingButOneDrawableIsACallingErrorThatTouchesNothing) {
  for (size_t count : {0u, 2u}) {
    SCOPED_TRACE(std::to_string(count) + " drawables");
    Scene scene(Build::Gimp3);
    const int32_t second = scene.host().images().add_drawable(scene.image_id(), PixelFormat::Rgb, 4, 4, 0, 0);
    std::vector<int32_t> drawables = {scene.drawable_id(), second};
    // Cuts the pair down to the count under test: 0 leaves an empty list, 2 keeps both layers.
    drawables.resize(count);

    const RunReport report = scene.run(scene.arguments3(kNonInteractive, drawables, std::nullopt));

    // The run itself has to complete even though its status is an error, so a crash cannot pass
    // for an orderly refusal.
    ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
    EXPECT_EQ(report.status(), Status::CallingError);
    EXPECT_EQ(report.returned_message(), "Procedure 'plug-in-nivrel' works with exactly one drawable.");
    expect_untouched(scene);
    EXPECT_EQ(scene.host().images().drawable(second)->format, PixelFormat::Rgb);
    EXPECT_FALSE(called_any(report, "gimp-layer-"));
    EXPECT_FALSE(called_any(report, "gimp-drawable-merge-shadow"));
    EXPECT_TRUE(report.progress.empty());
    EXPECT_TRUE(report.tiles_written.empty());
  }
}

// ---- settings

std::filesystem::path settings_file(const Scene& scene) {
  return std::filesystem::path(const_cast<Scene&>(scene).host().gimp3_directory()) / "plug-in-settings" /
         "GimpProcedureConfigRun-plug-in-nivrel.last";
}
const char kLastParasite[] = "GimpProcedureConfigRun-plug-in-nivrel-last";

// All three runs share one scene, because the settings live in its folder and on its image. The
// non-interactive run goes first: its checks that nothing was stored would mean nothing once the
// interactive run had written the file and the parasite.
TEST_F(Gimp3, InteractiveRunsLeaveTheirSettingsForTheNextLastValuesRun) {
  Scene scene(Build::Gimp3);

  const RunReport non_interactive = scene.run(kNonInteractive);
  ASSERT_TRUE(non_interactive.succeeded()) << non_interactive.failure;
  EXPECT_FALSE(std::filesystem::exists(settings_file(scene)));
  EXPECT_TRUE(scene.image().parasites.empty());

  const RunReport interactive = scene.run(kInteractive);
  ASSERT_TRUE(interactive.succeeded()) << interactive.failure;
  ASSERT_TRUE(std::filesystem::exists(settings_file(scene)));
  std::ifstream file(settings_file(scene));
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("color"), std::string::npos) << text;
  ASSERT_EQ(scene.image().parasites.count(kLastParasite), 1u);
  EXPECT_EQ(scene.image().parasites.at(kLastParasite).flags, 1u);

  const RunReport last = scene.run(kWithLastValues);
  ASSERT_TRUE(last.succeeded()) << last.failure;
  EXPECT_EQ(last.status(), Status::Success);
  const auto asked = last.calls3_to("gimp-image-get-parasite");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.front().status(), Status::Success);  // the interactive run's parasite is found
  // A last-values run reads the stored settings and does not store them again.
  EXPECT_EQ(last.call_count("gimp-image-attach-parasite"), 0u);
}

TEST_F(Gimp3, TheColourMayBeLeftOutOrGiven) {
  Scene left_out(Build::Gimp3), given(Build::Gimp3);

  const RunReport a = left_out.run(left_out.arguments3(kNonInteractive, {left_out.drawable_id()}, std::nullopt));
  const RunReport b = given.run(given.arguments3(kNonInteractive, {given.drawable_id()},
                                                 std::array<uint8_t, 3>{10, 20, 30}));

  for (const RunReport* r : {&a, &b}) {
    ASSERT_TRUE(r->succeeded()) << r->failure << "\n" << r->stderr_text;
    EXPECT_EQ(r->status(), Status::Success) << r->returned_message();
  }
  // The expected pixels start from an opaque copy, since the run gives the RGB layer a full alpha
  // channel before the pass works on it.
  EXPECT_EQ(left_out.drawable().pixels,
            expected_after_pass(opaque(left_out.original_pixels()), 10, {0, 0, 10, 7}));
  // A colour of 10, 20, 30 gives the same pixels as none at all: the argument is accepted but does
  // not affect the result.
  EXPECT_EQ(given.drawable().pixels, left_out.drawable().pixels);
}

// ---- progress

// libgimp passes on an update only if it does not follow the last too
// soon; the last one, 1.0, always goes through.
TEST_F(Gimp3, TheBarMovesOnlyAfterChunksOneElevenTwentyOneAndSoOn) {
  // 7 * 3 one-pixel tiles make 21 chunks, so reports after chunks 1, 11 and 21 carry 1/21 =
  // 0.047619, 11/21 = 0.523810 and 21/21 = 1.
  Layout layout;
  layout.width = 7;
  layout.height = 3;
  Scene scene(layout, small_tiles(1, 1), Build::Gimp3);  // 21 chunks of one pixel

  const RunReport report = scene.run(kInteractive);

  ASSERT_TRUE(report.succeeded()) << report.failure;
  const std::vector<std::string> lines = progress_lines(report);
  // Three lines are certain: the init, the first update and the last. The middle update may be
  // dropped when it follows the first too soon, so its absence is no failure.
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), "init Removing color...");
  EXPECT_EQ(lines[1], "update 0.047619");  // 1/21
  EXPECT_EQ(lines.back(), "update 1.000000");
  const std::set<std::string> allowed = {"update 0.047619", "update 0.523810", "update 1.000000"};
  // Starts at 1 to pass over the init line. Any fraction outside the set, such as 2/21, would mean
  // the pass reports more often than every tenth chunk.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(allowed.count(lines[i]), 1u) << lines[i];

  // The same layout run non-interactively must report nothing, not even the init line.
  const RunReport quiet = Scene(layout, small_tiles(1, 1), Build::Gimp3).run(kNonInteractive);
  ASSERT_TRUE(quiet.succeeded()) << quiet.failure;
  EXPECT_TRUE(quiet.progress.empty());
}

}  // namespace
}  // namespace behaviour
