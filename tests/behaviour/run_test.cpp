// The run handler as the host sees it: run modes, the stored settings,
// argument checks, drawables it must not process, and the fatal pixel-size
// failure.
#include <gtest/gtest.h>

#include "scene.h"

namespace behaviour {
namespace {

using host::PixelFormat;
using host::Rect;
using host::RunReport;
using host::UndoStep;
using host::wire2::Param;
using host::wire2::Status;

// Three bytes long, as the plug-in's own record is, and different from white, so a test can tell a
// record left alone from one overwritten.
const std::vector<uint8_t> kEarlierSettings = {1, 2, 3};
const std::vector<uint8_t> kWhiteSettings = {255, 255, 255};

// The default scene, 10x7 in 4x4 tiles, is walked in six chunks: the bar
// moves once, after the first chunk's 16 of 70 pixels.
const std::vector<std::string> kShownProgress = {"init Removing color...", "update 0.228571"};

// The ASSERT lines end only this helper, not the calling test, which carries on with its own
// checks. They come first because the count is dereferenced below them. A calling error, for
// example, must come with two values from the GIMP 3 build and one from the GIMP 2 build.
void expect_returned(const RunReport& report, Status status) {
  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  ASSERT_TRUE(returned_count(report).has_value());
  // A GIMP 3 plug-in's failure carries its message after the status.
  EXPECT_EQ(*returned_count(report), report.protocol == host::Protocol::Gimp3 && status != Status::Success ? 2u : 1u);
  EXPECT_EQ(report.status(), status);
}

// The default RGB scene after a run that processed the whole layer.
void expect_whole_layer_processed(const Scene& scene) {
  const host::Drawable& d = scene.drawable();
  EXPECT_EQ(d.format, PixelFormat::Rgba);
  // The expectation starts from the pixels the scene was made with: alpha 255 is added to each,
  // then the pass is applied from corner to corner. It therefore covers the added channel and the
  // new alpha values together.
  EXPECT_EQ(d.pixels, expected_after_pass(opaque(scene.original_pixels()), d.width, {0, 0, d.width, d.height}));
}

// Holds only for scenes with an RGB drawable. It looks at the drawable and the image's undo list
// but not at the data store, which callers check for themselves.
void expect_untouched(const Scene& scene) {
  EXPECT_EQ(scene.drawable().format, PixelFormat::Rgb);
  EXPECT_EQ(scene.drawable().pixels, scene.original_pixels());
  EXPECT_TRUE(scene.image().undo.empty());
}

struct ModeCase {
  const char* name;
  int32_t run_mode;
  bool shows_progress;
  // Applies to the GIMP 2 build; for GIMP 3 the test expects kEarlierSettings whatever the mode.
  std::vector<uint8_t> stored_after;  // what the store holds after a run that found kEarlierSettings
};
// GoogleTest finds this overload through the argument's namespace and prints the case's name on a
// failure instead of the struct's raw bytes.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class RunModes : public BothBuilds<ModeCase> {};

TEST_P(RunModes, ProcessAlikeAndOnlyInteractiveRunsStoreWhite) {
  const ModeCase& c = param();
  Scene scene(build());
  // Seeding the store makes both outcomes visible: white bytes mean that the run stored, the
  // earlier bytes mean that it did not.
  scene.host().data_store()[kProcedure] = kEarlierSettings;

  const RunReport report = scene.run(c.run_mode);

  expect_returned(report, Status::Success);
  expect_whole_layer_processed(scene);
  // GIMP 3's libgimp flushes once more itself after a run that is not non-interactive.
  const bool own_flush = build() == Build::Gimp3 && c.run_mode != kNonInteractive;
  EXPECT_EQ(report.display_flushes, own_flush ? 2 : 1);
  EXPECT_EQ(progress_lines(report), c.shows_progress ? kShownProgress : std::vector<std::string>{});
  // Fatal because the next check dereferences the pointer.
  ASSERT_NE(scene.stored_settings(), nullptr);
  // GIMP 3 keeps its settings in its own folder (see gimp3_test.cpp), never in the data store.
  EXPECT_EQ(*scene.stored_settings(), build() == Build::Gimp3 ? kEarlierSettings : c.stored_after);
  // Counting the calls catches what the bytes alone would miss: a run that writes the earlier
  // settings back unchanged would pass the comparison above.
  EXPECT_EQ(report.call_count("gimp-procedural-db-set-data"),
            build() == Build::Gimp2 && c.run_mode == kInteractive ? 1u : 0u);
}

// Combine crosses both builds with the three modes, giving six tests with names such as
// "Gimp3_WithLastValues".
INSTANTIATE_TEST_SUITE_P(
    Behaviour, RunModes,
    ::testing::Combine(kBuilds, ::testing::Values(ModeCase{"Interactive", kInteractive, true, kWhiteSettings},
                                                  ModeCase{"NonInteractive", kNonInteractive, false, kEarlierSettings},
                                                  ModeCase{"WithLastValues", kWithLastValues, true, kEarlierSettings})),
    BuildCaseName());

// libgimp-3.0 refuses a run mode outside its enumeration itself; libgimp-2.0 passes it on.
TEST(RunModes, AnUnknownModeRunsWithTheBarAndStoresNothing) {
  // A plain TEST has no build parameter, so this runs once, on the GIMP 2 build that Scene takes
  // by default.
  Scene scene;
  scene.host().data_store()[kProcedure] = kEarlierSettings;

  // The known modes are 0, 1 and 2, so 7 matches none of them. The checks below expect the
  // progress bar of an interactive run but no write to the store.
  const RunReport report = scene.run(7);

  expect_returned(report, Status::Success);
  expect_whole_layer_processed(scene);
  EXPECT_EQ(report.display_flushes, 1);
  EXPECT_EQ(progress_lines(report), kShownProgress);
  EXPECT_EQ(*scene.stored_settings(), kEarlierSettings);
  EXPECT_TRUE(report.calls_to("gimp-procedural-db-set-data").empty());
}

struct StoredRecordCase {
  const char* name;
  // With nullopt the procedure has no entry in the store at all, which is a different case from an
  // entry of the wrong length.
  std::optional<std::vector<uint8_t>> stored;
  bool copied;  // only a record of the settings' own 3 bytes is taken
};
void PrintTo(const StoredRecordCase& c, std::ostream* out) { *out << c.name; }

class LastValues : public ::testing::TestWithParam<StoredRecordCase> {};

// Covers the GIMP 2 build only, since GIMP 3 does not keep its settings in the data store.
// Whatever record is found, pixels, progress and flushes must come out the same; only the fetch
// count differs.
TEST_P(LastValues, RunLikeInteractiveAndLeaveTheStoreAsItWas) {
  const StoredRecordCase& c = GetParam();
  Scene scene;
  if (c.stored) scene.host().data_store()[kProcedure] = *c.stored;

  const RunReport report = scene.run(kWithLastValues);

  expect_returned(report, Status::Success);
  expect_whole_layer_processed(scene);
  EXPECT_EQ(progress_lines(report), kShownProgress);
  EXPECT_EQ(report.display_flushes, 1);
  EXPECT_TRUE(report.calls_to("gimp-procedural-db-set-data").empty());
  // Records of 1 and 64 bytes must not be fetched at all, so the plug-in has to settle the size
  // before it asks for the data. A call that fetched the bytes and then dropped them would fail
  // here.
  EXPECT_EQ(report.calls_to("gimp-procedural-db-get-data").size(), c.copied ? 1u : 0u);
  // A run must neither change a record that was there nor create one where there was none, hence
  // the two branches.
  if (c.stored) {
    ASSERT_NE(scene.stored_settings(), nullptr);
    EXPECT_EQ(*scene.stored_settings(), *c.stored);
  } else {
    EXPECT_EQ(scene.stored_settings(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Behaviour, LastValues,
    ::testing::Values(StoredRecordCase{"NothingStored", std::nullopt, false},
                      StoredRecordCase{"ThreeBytes", std::vector<uint8_t>{9, 8, 7}, true},
                      StoredRecordCase{"OneByte", std::vector<uint8_t>{5}, false},
                      // Zeros, were they copied over the settings and past them, would
                      // turn a last-values run into an interactive one that stores.
                      StoredRecordCase{"SixtyFourBytes", std::vector<uint8_t>(64, 0), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct WrongArgumentsCase {
  const char* name;
  int32_t run_mode;
  size_t count;  // how many arguments are passed; past 4, extra INT32s
};
void PrintTo(const WrongArgumentsCase& c, std::ostream* out) { *out << c.name; }

class WrongArguments : public ::testing::TestWithParam<WrongArgumentsCase> {};

// Each case passes an argument list of the wrong length and expects a calling error, with image,
// progress and store left as they were.
TEST_P(WrongArguments, AreACallingErrorThatTouchesNothing) {
  const WrongArgumentsCase& c = GetParam();
  Scene scene;
  scene.host().data_store()[kProcedure] = kEarlierSettings;
  std::vector<Param> args = scene.arguments(c.run_mode);
  // Shrinks the four arguments to the count, and the loop below adds any that are still wanting. A
  // count of 3 drops the colour, 5 keeps all four and gains one INT32 of 0, and 0 leaves an empty
  // list. The min keeps resize from growing the list, so that the extras come from the loop.
  args.resize(std::min(c.count, args.size()));
  while (args.size() < c.count) args.push_back(Param::int32(0));

  const RunReport report = scene.run(args);

  expect_returned(report, Status::CallingError);
  expect_untouched(scene);
  // These are the steps the run reported; expect_untouched() has looked at the list kept by the
  // image.
  EXPECT_TRUE(report.undo_steps.empty());
  EXPECT_FALSE(called_any(report, "gimp-layer-"));
  EXPECT_FALSE(called_any(report, "gimp-drawable-merge-shadow"));
  EXPECT_FALSE(called_any(report, "gimp-progress-"));
  EXPECT_FALSE(called_any(report, "gimp-procedural-db-set-data"));
  EXPECT_EQ(*scene.stored_settings(), kEarlierSettings);
  // The drawable is the third argument, so lists of 0, 1 or 2 cannot name one. With 3 or 5
  // arguments an id is present, and calls that merely inspect it are not ruled out.
  if (c.count < 3) {
    // Without a drawable argument no drawable is even looked at.
    EXPECT_FALSE(called_any(report, "gimp-drawable-"));
    EXPECT_FALSE(called_any(report, "gimp-item-"));
  }
}

// In the last case the run mode itself is cut off along with the rest, so its kInteractive never
// reaches the plug-in.
INSTANTIATE_TEST_SUITE_P(Behaviour, WrongArguments,
                         ::testing::Values(WrongArgumentsCase{"NonInteractiveThree", kNonInteractive, 3},
                                           WrongArgumentsCase{"NonInteractiveFive", kNonInteractive, 5},
                                           WrongArgumentsCase{"NonInteractiveTwo", kNonInteractive, 2},
                                           WrongArgumentsCase{"NonInteractiveOne", kNonInteractive, 1},
                                           WrongArgumentsCase{"InteractiveTwo", kInteractive, 2},
                                           WrongArgumentsCase{"InteractiveOne", kInteractive, 1},
                                           WrongArgumentsCase{"WithLastValuesTwo", kWithLastValues, 2},
                                           WrongArgumentsCase{"WithLastValuesOne", kWithLastValues, 1},
                                           WrongArgumentsCase{"None", kInteractive, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Mode {
  const char* name;
  int32_t run_mode;
};
void PrintTo(const Mode& c, std::ostream* out) { *out << c.name; }

class UnknownDrawable : public BothBuilds<Mode> {};

// The drawable id is well formed but names nothing in the host. The plug-in has to answer with an
// error and still end normally, in all three modes and both builds.
TEST_P(UnknownDrawable, IsACallingErrorWithACleanExitAndNothingStored) {
  Scene scene(build());
  // The scene adds a single drawable, so an id 1000 above it belongs to nothing the scene made.
  const int32_t unknown = scene.drawable_id() + 1000;
  RunReport report;
  // The builds take different argument types, so each branch makes its own list: GIMP 2 has the
  // drawable replaced at index 2, GIMP 3 gets a list with the unknown id and no colour argument.
  if (build() == Build::Gimp2) {
    std::vector<Param> args = scene.arguments(param().run_mode);
    args[2] = Param::id(host::wire2::ParamType::Drawable, unknown);
    report = scene.run(args);
  } else {
    report = scene.run(scene.arguments3(param().run_mode, {unknown}, std::nullopt));
  }

  expect_returned(report, Status::CallingError);
  EXPECT_TRUE(report.exit.clean()) << report.exit.describe();
  expect_untouched(scene);
  EXPECT_FALSE(called_any(report, "gimp-layer-"));
  EXPECT_TRUE(report.progress.empty());
  // Nothing is seeded in this test, so an empty store shows that the run wrote no record.
  EXPECT_TRUE(scene.host().data_store().empty());
}

INSTANTIATE_TEST_SUITE_P(Behaviour, UnknownDrawable,
                         ::testing::Combine(kBuilds, ::testing::Values(Mode{"Mode0", kInteractive},
                                                                       Mode{"Mode1", kNonInteractive},
                                                                       Mode{"Mode2", kWithLastValues})),
                         BuildCaseName());

class Drawables : public EachBuild {};

TEST_P(Drawables, AGrayLayerGainsAlphaAndNothingElse) {
  Layout gray;
  gray.format = PixelFormat::Gray;
  Scene scene(build(), gray);

  const RunReport report = scene.run(kNonInteractive);

  expect_returned(report, Status::Success);
  std::vector<uint8_t> gray_alpha;
  // Puts 255 behind each gray byte, so {40, 90} becomes {40, 255, 90, 255}. Inside the loop `gray`
  // is the sample and hides the Layout of the same name.
  for (uint8_t gray : scene.original_pixels()) gray_alpha.insert(gray_alpha.end(), {gray, 255});
  EXPECT_EQ(scene.drawable().format, PixelFormat::GrayAlpha);
  EXPECT_EQ(scene.drawable().pixels, gray_alpha);
  // One step and no more: the run reports success, yet the pixel pass, which would add a step
  // named after the procedure, must not have happened.
  EXPECT_EQ(report.undo_steps, (std::vector<UndoStep>{{"Add Alpha Channel", scene.drawable_id()}}));
  EXPECT_TRUE(report.progress.empty());
  EXPECT_EQ(report.display_flushes, 0);
  EXPECT_EQ(report.call_count("gimp-drawable-merge-shadow"), 0u);
}

TEST_P(Drawables, AnRgbChannelIsLeftAlone) {
  Layout channel;
  // The format stays at the layout's default, RGB, so being a channel is the only thing that sets
  // this drawable apart from the usual scene.
  channel.is_layer = false;
  Scene scene(build(), channel);

  const RunReport report = scene.run(kInteractive);

  expect_returned(report, Status::Success);
  if (build() == Build::Gimp2) {
    // The 2.10 build asks for alpha first, and the host refuses: not a layer.
    const auto add_alpha = report.calls_to("gimp-layer-add-alpha");
    // Fatal, because front() on the next line needs the one call to be there.
    ASSERT_EQ(add_alpha.size(), 1u);
    EXPECT_EQ(add_alpha.front().status(), Status::CallingError);
  } else {
    EXPECT_EQ(report.call_count("gimp-layer-add-alpha"), 0u);
  }
  expect_untouched(scene);
  EXPECT_TRUE(report.progress.empty());
  EXPECT_EQ(report.call_count("gimp-drawable-merge-shadow"), 0u);
}

TEST_P(Drawables, TheColourArgumentReachesNoPixel) {
  // Both scenes get identical pixels, because sample_pixels() depends only on format and size. The
  // two results can therefore be compared directly.
  Scene dark_teal(build()), red(build());

  // Components are fractions of 1. For the GIMP 3 build Scene::run() turns them into bytes, here
  // 10, 20 and 30.
  const RunReport first = dark_teal.run(kNonInteractive, {10 / 255.0, 20 / 255.0, 30 / 255.0, 1.0});
  const RunReport second = red.run(kNonInteractive, {1.0, 0.0, 0.0, 1.0});

  expect_returned(first, Status::Success);
  expect_returned(second, Status::Success);
  expect_whole_layer_processed(dark_teal);
  EXPECT_EQ(dark_teal.drawable().pixels, red.drawable().pixels);
  // A colour passed in a non-interactive run must not be remembered as a setting either.
  EXPECT_TRUE(dark_teal.host().data_store().empty());
  EXPECT_TRUE(red.host().data_store().empty());
}

INSTANTIATE_TEST_SUITE_P(Behaviour, Drawables, kBuilds, BuildName());

struct UndoCase {
  const char* name;
  PixelFormat format;
  bool adds_alpha;
};
void PrintTo(const UndoCase& c, std::ostream* out) { *out << c.name; }

class Undo : public BothBuilds<UndoCase> {};

// An RGB layer needs an alpha channel first and so ends with two undo steps; an RGBA layer ends
// with one.
TEST_P(Undo, ThePixelChangeIsItsOwnStepAfterAnyAlphaChannel) {
  Layout layout;
  layout.format = param().format;
  Scene scene(build(), layout);

  const RunReport report = scene.run(kNonInteractive);

  expect_returned(report, Status::Success);
  std::vector<UndoStep> expected;
  if (param().adds_alpha) expected.push_back({"Add Alpha Channel", scene.drawable_id()});
  // The pixel step is labelled with the procedure's name, which differs between the builds:
  // "plug_in_nivrel" and "plug-in-nivrel". Order counts in the comparison, so the alpha step has
  // to come before it.
  expected.push_back({scene.procedure(), scene.drawable_id()});
  EXPECT_EQ(report.undo_steps, expected);
  // The steps the run reported and those the image is left holding must agree.
  EXPECT_EQ(scene.image().undo, expected);
}

INSTANTIATE_TEST_SUITE_P(Behaviour, Undo,
                         ::testing::Combine(kBuilds, ::testing::Values(UndoCase{"RgbLayer", PixelFormat::Rgb, true},
                                                                       UndoCase{"RgbaLayer", PixelFormat::Rgba, false})),
                         BuildCaseName());

TEST(FatalPixelSize, ThreeBytePixelsEndTheProcessAndLeaveTheImageAsItWas) {
  host::Settings settings = small_tiles();
  settings.faults.refuse_add_alpha = true;  // the RGB layer keeps its 3-byte pixels
  // The braces stand for the default layout: RGB, 10 by 7. The build is left at its default, GIMP
  // 2.
  Scene scene({}, settings);

  const RunReport report = scene.run(kInteractive);

  EXPECT_FALSE(report.succeeded());
  // The process ends before it sends an answer, so there are no return values at all, not even an
  // error status.
  EXPECT_FALSE(report.return_values.has_value());
  EXPECT_EQ(report.exit.kind, host::ExitStatus::Kind::Exited);
  EXPECT_EQ(report.exit.code, 1);
  // Compared exactly, including the space and the line break at the end.
  EXPECT_EQ(report.messages, std::vector<std::string>{"Not the proper bpp! \n"});
  EXPECT_TRUE(report.calls_to("gimp-drawable-merge-shadow").empty());
  EXPECT_TRUE(report.undo_steps.empty());
  expect_untouched(scene);
  EXPECT_TRUE(scene.host().data_store().empty());
}

}  // namespace
}  // namespace behaviour
