// The progress bar: its translated label, and when it moves as the pass
// walks the selection bounds chunk by chunk.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale.h>

#include "scene.h"

namespace behaviour {
namespace {

using host::ProgressEvent;
using host::Rect;
using host::RunReport;

// Runs the plug-in interactively and checks the progress events the host recorded. The chunk cases
// pin down at which fractions the bar moves, and the empty selection shows that it can start and
// never move. The label tests run under a German locale with a message folder of their own, once
// with a compiled catalogue in it and once empty. TemporaryDirectory owns that folder, and
// german_label() runs the plug-in against it and returns the text of the first event.
struct ChunkCase {
  const char* name;
  int width, height;            // of the layer, with no selection
  int tile_width, tile_height;  // one chunk a tile
  std::vector<double> updates;  // the fractions the bar is moved to
};
void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

// GIMP 3's libgimp drops updates that follow another too soon, so its bar
// is checked against the same chunks more loosely, in gimp3_test.cpp.
class ProgressUpdates : public ::testing::TestWithParam<ChunkCase> {};

// Updates come after chunks 1, 11, 21 and so on, and the fraction counts finished pixels, not
// chunks. With twelve chunks the last update follows the 11th, so the bar does not reach 1.
TEST_P(ProgressUpdates, FollowTheFirstChunkAndEveryTenthAfterIt) {
  const ChunkCase& c = GetParam();
  Layout layout;
  layout.width = c.width;
  layout.height = c.height;
  Scene scene(layout, small_tiles(c.tile_width, c.tile_height));

  const RunReport report = scene.run(kInteractive);

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  // One more than the updates, for the Init event in front. It is an ASSERT because the loop below
  // indexes by this size.
  ASSERT_EQ(report.progress.size(), c.updates.size() + 1) << ::testing::PrintToString(progress_lines(report));
  EXPECT_EQ(report.progress.front().kind, ProgressEvent::Kind::Init);
  for (size_t i = 0; i < c.updates.size(); ++i) {
    EXPECT_EQ(report.progress[i + 1].kind, ProgressEvent::Kind::Update);
    EXPECT_DOUBLE_EQ(report.progress[i + 1].fraction, c.updates[i]) << "update " << i + 1;
  }
}

// Twelve equal chunks of 16 pixels give 16/192 and 176/192. With 21 chunks the third update falls
// on the last one, so only there and with a single chunk does the bar end full.
INSTANTIATE_TEST_SUITE_P(
    Behaviour, ProgressUpdates,
    ::testing::Values(ChunkCase{"OneChunk", 10, 7, 16, 16, {1.0}},
                      ChunkCase{"TwelveEqualChunks", 16, 12, 4, 4, {1.0 / 12, 11.0 / 12}},
                      // 4 x 3 chunks of 3x3, 1x3, 3x1 and 1x1 pixels: after the 11th, 69 of 70 pixels
                      ChunkCase{"TwelveUnevenChunks", 10, 7, 3, 3, {9.0 / 70, 69.0 / 70}},
                      ChunkCase{"TwentyOneChunks", 7, 3, 1, 1, {1.0 / 21, 11.0 / 21, 1.0}}),
    [](const auto& info) { return std::string(info.param.name); });

class EmptySelection : public EachBuild {};

TEST_P(EmptySelection, StartsTheBarButNeverMovesIt) {
  Layout layout;
  layout.offset_x = 4;
  layout.offset_y = 3;
  // It covers x 0 to 3 and y 0 to 2, while the layer starts at 4, 3.
  layout.selection = Rect{0, 0, 3, 2};  // misses the layer
  Scene scene(layout, small_tiles(), build());

  const RunReport report = scene.run(kInteractive);

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  EXPECT_EQ(progress_lines(report), std::vector<std::string>{"init Removing color..."});
  // The GIMP 2 build goes through its closing steps even with nothing to do: one merge, one update
  // with an empty area and one display flush.
  if (build() == Build::Gimp2) {
    EXPECT_EQ(report.calls_to("gimp-drawable-merge-shadow").size(), 1u);
    ASSERT_EQ(report.updates.size(), 1u);
    EXPECT_TRUE(report.updates.front().area.empty());
    EXPECT_EQ(report.display_flushes, 1);
  } else {
    // The GIMP 3 build stops at the empty intersection, before any merge.
    EXPECT_EQ(report.call_count("gimp-drawable-merge-shadow"), 0u);
    EXPECT_TRUE(report.updates.empty());
  }
  EXPECT_TRUE(report.tiles_written.empty());
  EXPECT_EQ(scene.drawable().pixels, opaque(scene.original_pixels()));
}

INSTANTIATE_TEST_SUITE_P(Behaviour, EmptySelection, kBuilds, BuildName());

// A directory of its own, removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "nivrel-behaviour-XXXXXX").string();
    // On failure path_ stays empty, which the tests check before they use it.
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  // A copy would delete the same folder a second time.
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    // The overload with an error code does not throw, as a destructor must not.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

constexpr const char* kGermanLocale = "de_DE.UTF-8";

bool locale_available(const char* name) {
  // Looks the locale up without switching this process to it, as setlocale would.
  locale_t locale = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (!locale) return false;
  freelocale(locale);
  return true;
}

// The label a German-speaking user's run shows, with catalogues looked up under `locale_directory`.
std::string german_label(Build build, const std::filesystem::path& locale_directory) {
  host::Settings settings = small_tiles();
  // Replaces the whole list of variables. Each build reads its catalogue folder from a variable of
  // its own.
  settings.environment = {{build == Build::Gimp3 ? "GIMP3_LOCALEDIR" : "GIMP2_LOCALEDIR", locale_directory.string()},
                          {"LANG", kGermanLocale},
                          {"LC_ALL", kGermanLocale},
                          {"LANGUAGE", "de"}};
  Scene scene({}, settings, build);
  const RunReport report = scene.run(kInteractive);
  EXPECT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  // The EXPECT above does not leave the function, so the list may be empty here; the placeholder
  // then makes the caller's comparison fail readably.
  if (report.progress.empty() || report.progress.front().kind != ProgressEvent::Kind::Init) return "(no progress label)";
  return report.progress.front().label;
}

class ProgressLabel : public EachBuild {};

TEST_P(ProgressLabel, IsTranslatedThroughTheStandardPluginsCatalogue) {
  const std::string msgfmt = NIVREL_MSGFMT;
  if (msgfmt.empty()) GTEST_SKIP() << "msgfmt (gettext) was not found when the suite was configured";
  // gettext does not translate in the C locale, which a program falls back to when the requested
  // one is not installed.
  if (!locale_available(kGermanLocale))
    GTEST_SKIP() << "locale " << kGermanLocale << " is not generated here (scripts/setup generates it)";

  TemporaryDirectory locales;
  // With an empty path the folders below would be created relative to the working directory.
  ASSERT_FALSE(locales.path().empty());
  // gettext looks for <folder>/<language>/LC_MESSAGES/<domain>.mo.
  const std::filesystem::path messages = locales.path() / "de" / "LC_MESSAGES";
  std::filesystem::create_directories(messages);
  const std::filesystem::path po = locales.path() / "gimp-std-plugins.po";
  // The entry with the empty msgid is the catalogue's header and states its charset. The stream is
  // a temporary, so the file is closed before msgfmt reads it.
  std::ofstream(po) << "msgid \"\"\n"
                       "msgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                       "msgid \"Removing color...\"\n"
                       "msgstr \"Farbe wird entfernt...\"\n";
  // The quotes keep paths with spaces in one piece for the shell.
  const std::string command =
      "'" + msgfmt + "' -o '" + (messages / "gimp-std-plugins.mo").string() + "' '" + po.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  EXPECT_EQ(german_label(build(), locales.path()), "Farbe wird entfernt...");
}

TEST_P(ProgressLabel, StaysEnglishWhereNoCatalogueAnswers) {
  if (!locale_available(kGermanLocale))
    GTEST_SKIP() << "locale " << kGermanLocale << " is not generated here (scripts/setup generates it)";

  TemporaryDirectory no_catalogues;
  ASSERT_FALSE(no_catalogues.path().empty());

  // Without a catalogue gettext returns the message id, which is the English text.
  EXPECT_EQ(german_label(build(), no_catalogues.path()), "Removing color...");
}

INSTANTIATE_TEST_SUITE_P(Behaviour, ProgressLabel, kBuilds, BuildName());

}  // namespace
}  // namespace behaviour
