// The GIMP 3 plug-in's live procedure, plug-in-nivrel-live: every layer it
// is given ends with an alpha channel and one live nivrel:nivrel filter,
// whose merge gives the pass's exact pixels; and what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "host/procedures3.h"
#include "scene.h"

namespace behaviour {
namespace {

using host::Curve;
using host::Encoding;
using host::PixelFormat;
using host::Precision;
using host::RunReport;
using host::wire3::Value;
using Status = host::wire2::Status;

// The host gives the undo step and the help id this same name, so the tests compare both with it.
const std::string kLive = "plug-in-nivrel-live";

// For the tests that build their own scenes. The skip sits in SetUp because googletest does not
// enter a test body once SetUp has skipped.
class Live : public ::testing::Test {
 protected:
  void SetUp() override { NIVREL_SKIP_UNLESS_BUILT(Build::Gimp3); }
};

std::vector<Value> live_arguments(const Scene& scene, std::vector<int32_t> drawables,
                                  int32_t run_mode = kNonInteractive) {
  std::vector<Value> args = scene.arguments3(run_mode, std::move(drawables), std::nullopt);
  // The cut keeps the front of the list, so it relies on arguments3 placing these three first and
  // anything further behind them.
  args.resize(3);  // run mode, image, drawables: the procedure has no more
  return args;
}

RunReport run_live(Scene& scene, std::vector<int32_t> drawables, int32_t run_mode = kNonInteractive,
                   const host::RunObserver& observer = {}) {
  return scene.host().run3(kPlugin3, kLive, live_arguments(scene, std::move(drawables), run_mode), observer);
}

// One PDB call into the host, as a script makes it after the run.
std::vector<Value> call(host::Host& host, const std::string& name, const std::vector<Value>& args) {
  // Journal, report and observer are made anew for each call, so what a test asks after its run
  // never adds to the call counts of the RunReport it holds. The images and the data store are the
  // host's own, which is why a merge made here shows in the scene's drawable.
  host::RunJournal journal(host.images(), host.data_store());
  host::RunReport report;
  host::RunObserver observer;
  host::HostCallContext context{host.images(), host.data_store(), journal, host.settings().faults,
                                "script", report, observer};
  return host::call_gimp3_procedure(context, name, args);
}

Value drawable_value(int32_t id) { return Value::int_of("GimpDrawable", id); }

std::vector<int32_t> filters_of(host::Host& host, int32_t drawable) {
  const std::vector<Value> answer = call(host, "gimp-drawable-get-filters", {drawable_value(drawable)});
  // The status comes first in the answer and the ids second. EXPECT is used because ASSERT cannot
  // stand in a function that returns a value. Should a failed call answer with the status alone,
  // at(1) throws and the test fails instead of reading past the end.
  EXPECT_EQ(answer.front().integer, static_cast<int32_t>(Status::Success));
  return answer.at(1).ids;
}

void merge(host::Host& host, int32_t drawable) {
  // An ASSERT that fails here leaves only this helper: the calling test goes on to its own pixel
  // comparison.
  const std::vector<Value> answer = call(host, "gimp-drawable-merge-filters", {drawable_value(drawable)});
  ASSERT_EQ(answer.front().integer, static_cast<int32_t>(Status::Success));
}

// RGBA pixels of one unsigned sample type with every alpha set to
// floor((largest + smallest colour sample) / 2); `rgb` adds an opaque alpha first.
template <class Sample>
std::vector<uint8_t> with_lightness_alpha(const std::vector<uint8_t>& bytes, bool rgb) {
  // The count comes from the byte length: 24 bytes of 8-bit RGB are 24 / 1 / 3 = 8 pixels and give
  // 32 bytes out. The division drops an incomplete pixel at the end.
  const size_t in_samples = rgb ? 3 : 4, count = bytes.size() / sizeof(Sample) / in_samples;
  std::vector<uint8_t> out(count * 4 * sizeof(Sample));
  for (size_t i = 0; i < count; ++i) {
    Sample p[4];
    std::memcpy(p, &bytes[i * in_samples * sizeof(Sample)], in_samples * sizeof(Sample));
    // Both operands are promoted to int before the addition, so even 65535 + 65535 does not wrap
    // in 16 bits. Samples 200, 100 and 51 give (200 + 51) / 2 = 125, the half dropped. An alpha
    // already in the input has no part in the result.
    p[3] = static_cast<Sample>((std::max({p[0], p[1], p[2]}) + std::min({p[0], p[1], p[2]})) / 2);
    std::memcpy(&out[i * 4 * sizeof(Sample)], p, sizeof p);
  }
  return out;
}

// The pixels of an RGB layer once alpha is added: colours as they were, every alpha opaque.
template <class Sample>
std::vector<uint8_t> opaque_of(const std::vector<uint8_t>& rgb) {
  // Called only to widen three samples to four; the lightness alphas it writes are all replaced
  // below.
  std::vector<uint8_t> out = with_lightness_alpha<Sample>(rgb, true);
  // The complement is taken on an int and gives -1; the cast back makes it 255 for 8-bit samples
  // and 65535 for 16-bit ones.
  const Sample full = static_cast<Sample>(~Sample{0});
  // Steps in bytes from alpha to alpha: offsets 3, 7, 11 for 8-bit samples and 6, 14, 22 for
  // 16-bit ones.
  for (size_t i = 3 * sizeof(Sample); i < out.size(); i += 4 * sizeof(Sample)) std::memcpy(&out[i], &full, sizeof full);
  return out;
}

// One layer to run on. The name becomes the end of the test's name, so it must be unique in the
// suite and hold only letters, digits and underscores.
struct LiveCase {
  const char* name;
  PixelFormat format;
  Precision precision;
  int32_t run_mode;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LiveCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const LiveCase& c, std::ostream* out) { *out << c.name; }

class LiveOnOneLayer : public ::testing::TestWithParam<LiveCase> {
 protected:
  void SetUp() override { NIVREL_SKIP_UNLESS_BUILT(Build::Gimp3); }
};

// Live, the filter changes no pixel; merged, every alpha is the lightness
// and every colour as it was. A layer with alpha keeps its channel.
TEST_P(LiveOnOneLayer, GetsAlphaAndOneFilterThatMergesExactly) {
  const LiveCase& c = GetParam();
  Layout layout;
  layout.format = c.format;
  layout.encoding = Encoding{c.precision, Curve::Perceptual};
  Scene scene(Build::Gimp3, layout);
  // Taken from the case, not from the drawable, whose format the run changes.
  const bool had_alpha = host::has_alpha(c.format);
  const bool wide = c.precision == Precision::U16;

  const RunReport report = run_live(scene, {scene.drawable_id()}, c.run_mode);

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  ASSERT_EQ(report.status(), Status::Success) << report.returned_message();
  EXPECT_EQ(scene.drawable().format, PixelFormat::Rgba);
  EXPECT_EQ(scene.drawable().bpp(), wide ? 8 : 4);
  EXPECT_EQ(report.call_count("gimp-layer-add-alpha"), had_alpha ? 0u : 1u);
  const std::vector<int32_t> filters = filters_of(scene.host(), scene.drawable_id());
  ASSERT_EQ(filters.size(), 1u);
  const std::vector<Value> operation =
      call(scene.host(), "gimp-drawable-filter-get-operation-name", {Value::int_of("GimpDrawableFilter", filters[0])});
  EXPECT_EQ(operation.at(1).text, std::optional<std::string>("nivrel:nivrel"));
  // A layer that had alpha must keep every byte, its old alphas included; one without may gain
  // only opaque alphas.
  const std::vector<uint8_t> live = had_alpha  ? scene.original_pixels()
                                    : wide     ? opaque_of<uint16_t>(scene.original_pixels())
                                               : opaque_of<uint8_t>(scene.original_pixels());
  EXPECT_EQ(scene.drawable().pixels, live);
  // The plug-in only asks the host for changes and sends no pixels itself, unlike the procedure
  // that renders into a shadow buffer.
  EXPECT_TRUE(report.tiles_written.empty());

  // One undo group, opened and closed once, holds the whole run.
  EXPECT_EQ(report.call_count("gimp-image-undo-group-start"), 1u);
  EXPECT_EQ(report.call_count("gimp-image-undo-group-end"), 1u);
  EXPECT_EQ(scene.image().undo.size(), 1u);

  // Merging uses the filter up, so everything about the live state has to be checked before this.
  merge(scene.host(), scene.drawable_id());
  // The expectation starts from `live`, which has four samples a pixel in every case by now; hence
  // false for `rgb`.
  const std::vector<uint8_t> merged = wide ? with_lightness_alpha<uint16_t>(live, false)
                                           : with_lightness_alpha<uint8_t>(live, false);
  EXPECT_EQ(scene.drawable().pixels, merged);
  EXPECT_TRUE(filters_of(scene.host(), scene.drawable_id()).empty());
}

// Both formats at both depths, then one interactive run: the run mode decides only whether the
// handler flushes the displays, so one such case is enough to show that the result is the same.
INSTANTIATE_TEST_SUITE_P(
    Layers, LiveOnOneLayer,
    ::testing::Values(LiveCase{"Rgb8", PixelFormat::Rgb, Precision::U8, kNonInteractive},
                      LiveCase{"Rgb16", PixelFormat::Rgb, Precision::U16, kNonInteractive},
                      LiveCase{"Rgba8", PixelFormat::Rgba, Precision::U8, kNonInteractive},
                      LiveCase{"Rgba16", PixelFormat::Rgba, Precision::U16, kNonInteractive},
                      LiveCase{"Rgb8Interactive", PixelFormat::Rgb, Precision::U8, kInteractive}),
    [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

TEST_F(Live, EveryLayerGivenGetsItsAlphaAndItsFilterInOneUndoStep) {
  Scene scene(Build::Gimp3);
  const int32_t second = scene.host().images().add_drawable(scene.image_id(), PixelFormat::Rgb, 5, 3, 0, 0,
                                                            sample_pixels(PixelFormat::Rgb, 5, 3));

  const RunReport report = run_live(scene, {scene.drawable_id(), second});

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  ASSERT_EQ(report.status(), Status::Success) << report.returned_message();
  for (int32_t id : {scene.drawable_id(), second}) {
    EXPECT_EQ(scene.host().images().drawable(id)->format, PixelFormat::Rgba);
    EXPECT_EQ(filters_of(scene.host(), id).size(), 1u);
  }
  EXPECT_EQ(report.call_count("gimp-image-undo-group-start"), 1u);
  EXPECT_EQ(report.call_count("gimp-image-undo-group-end"), 1u);
  // Two layers, each given a channel and a filter, still leave a single step, which carries the id
  // of the first layer.
  EXPECT_EQ(scene.image().undo, (std::vector<host::UndoStep>{{kLive, scene.drawable_id()}}));
}

// Checked before anything changes: a layer that would do stays as it was too.
TEST_F(Live, RefusesAnythingButRgbLayersTouchingNothing) {
  struct Refusal {
    const char* name;
    PixelFormat format;
    bool is_layer;
    size_t count;  // drawables given: 0, the refused one, or a good layer then the refused one
    std::string message;
  };
  // The handler asks whether a drawable is a layer before it asks about RGB, so a grey channel
  // gets the message about layers, not the one about colour.
  const Refusal refusals[] = {
      {"grey layer", PixelFormat::Gray, true, 1, "Procedure 'plug-in-nivrel-live' works on RGB layers only."},
      {"channel", PixelFormat::Gray, false, 1,
       "Procedure 'plug-in-nivrel-live' works on layers only: live filters sit on layers."},
      {"good layer, then a channel", PixelFormat::Gray, false, 2,
       "Procedure 'plug-in-nivrel-live' works on layers only: live filters sit on layers."},
      {"no drawable", PixelFormat::Rgb, true, 0, "Procedure 'plug-in-nivrel-live' works with at least one drawable."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Layout layout;
    layout.format = r.format;
    layout.is_layer = r.is_layer;
    Scene scene(Build::Gimp3, layout);
    const int32_t good = scene.host().images().add_drawable(scene.image_id(), PixelFormat::Rgb, 4, 4, 0, 0);
    std::vector<int32_t> drawables = {good, scene.drawable_id()};
    // The list starts as the good layer, then the refused drawable. A count of 2 keeps both, 1
    // drops the good layer, and 0 drops it here and the other in the resize.
    if (r.count < 2) drawables.erase(drawables.begin());
    drawables.resize(r.count);

    const RunReport report = run_live(scene, drawables);

    // A refusal is an orderly answer: the run itself succeeds and the returned status carries the
    // error.
    ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
    EXPECT_EQ(report.status(), Status::CallingError);
    EXPECT_EQ(report.returned_message(), r.message);
    // In the two-drawable case the good layer comes first, so a handler that checked and changed
    // in one loop would already have altered it.
    for (int32_t id : {scene.drawable_id(), good}) {
      const host::Drawable& d = *scene.host().images().drawable(id);
      EXPECT_EQ(d.format, id == good ? PixelFormat::Rgb : r.format);
      EXPECT_TRUE(d.filters.empty());
    }
    EXPECT_EQ(scene.drawable().pixels, scene.original_pixels());
    EXPECT_TRUE(scene.image().undo.empty());
    EXPECT_EQ(report.call_count("gimp-image-undo-group-start"), 0u);
  }
}

// Where GIMP refuses a step (its GEGL lacks the operation, say), the user is
// told and the undo group still closes: what it holds undoes in one step.
TEST_F(Live, WhatGimpRefusesItSaysAndClosesTheUndoGroup) {
  struct Refused {
    const char* name;
    host::Faults faults;
    std::string message;
    // Whether the run got past the alpha step before the refusal, which decides the undo steps and
    // pixels expected below.
    bool alpha_added;
  };
  host::Faults no_alpha, no_operation;
  no_alpha.refuse_add_alpha = true;
  no_operation.no_operations = true;
  const Refused cases[] = {
      {"no alpha channel", no_alpha,
       "GIMP could not add an alpha channel to the layer: Procedure 'gimp-layer-add-alpha' could not add an alpha "
       "channel",
       false},
      {"no operation", no_operation,
       "GIMP could not make the filter nivrel:nivrel (is Nivrel's GEGL operation installed where GIMP's GEGL "
       "finds it?): Procedure 'gimp-drawable-filter-new' cannot apply the GEGL operation 'nivrel:nivrel': "
       "this host has only nivrel:nivrel",
       true},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene(Build::Gimp3);
    scene.host().settings().faults = c.faults;

    const RunReport report = run_live(scene, {scene.drawable_id()});

    ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
    EXPECT_EQ(report.status(), Status::ExecutionError);
    EXPECT_EQ(report.returned_message(), c.message);
    EXPECT_TRUE(scene.drawable().filters.empty());
    EXPECT_EQ(report.call_count("gimp-image-undo-group-end"), 1u);
    // The group is opened and closed in both cases, but a group in which nothing changed leaves no
    // undo step.
    EXPECT_EQ(scene.image().undo.size(), c.alpha_added ? 1u : 0u);
    EXPECT_EQ(scene.drawable().pixels, c.alpha_added ? opaque(scene.original_pixels()) : scene.original_pixels());
  }
}

// A run that fails after the filter was appended leaves no filter behind.
TEST_F(Live, AFailedRunTakesItsFilterAndAlphaBack) {
  Scene scene(Build::Gimp3);
  host::RunObserver observer;
  observer.around_call = [](const std::string& procedure, const std::function<void()>& answer) {
    // The call is answered before the throw. The plug-in asks for the filters only to confirm its
    // append, so by then both the channel and the filter are on the layer, and the undo group is
    // still open.
    answer();
    if (procedure == "gimp-drawable-get-filters") throw std::runtime_error("stopped after the append");
    return std::chrono::nanoseconds{};
  };

  const RunReport report = run_live(scene, {scene.drawable_id()}, kNonInteractive, observer);

  EXPECT_FALSE(report.succeeded());
  // Shows that the append did happen; otherwise the empty filter list below would prove nothing.
  EXPECT_EQ(report.call_count("gimp-drawable-append-filter-private"), 1u);
  EXPECT_TRUE(scene.drawable().filters.empty());
  EXPECT_EQ(scene.drawable().format, PixelFormat::Rgb);
  EXPECT_EQ(scene.drawable().pixels, scene.original_pixels());
  EXPECT_TRUE(scene.image().undo.empty());
}

TEST(LiveRegistration, TheMenuEntryIsTheLiveProcedure) {
  NIVREL_SKIP_UNLESS_BUILT(Build::Gimp3);
  host::Host host(small_tiles());
  const host::QueryReport report = host.query3(kPlugin3);

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  std::vector<std::string> names;
  for (const host::Gimp3Registration& r : report.procedures3) names.push_back(r.install.name);
  // The order is that of the plug-in's own procedure list. This must hold before back() is taken
  // as the live procedure.
  ASSERT_EQ(names, (std::vector<std::string>{"plug-in-nivrel", kLive}));
  const host::Gimp3Registration& r = report.procedures3.back();
  EXPECT_EQ(r.menu_label, "Nivrel (non-destructive)...");
  EXPECT_EQ(r.menu_paths, std::vector<std::string>{"<Image>/Filters/Tarnwick"});
  EXPECT_EQ(r.image_types, "RGB*");
  EXPECT_EQ(r.sensitivity_mask, 1 | 4);  // one drawable or several
  EXPECT_EQ(r.help_id, kLive);
  EXPECT_EQ(r.authors, "The Nivrel developers");
  std::vector<std::string> params;
  for (const host::wire3::ParamDef& d : r.install.params) params.push_back(d.name.value_or(""));
  // The live procedure declares no argument of its own, such as the colour of the other one;
  // live_arguments cuts its list to match these three.
  EXPECT_EQ(params, (std::vector<std::string>{"run-mode", "image", "drawables"}));
  EXPECT_TRUE(r.install.return_values.empty());
}

}  // namespace
}  // namespace behaviour
