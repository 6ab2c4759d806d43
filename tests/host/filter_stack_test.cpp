// Live filters through the host's procedure database, as a GIMP 3 script
// or plug-in calls it: made, appended, listed and merged, and the calls
// the host refuses, changing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/procedures3.h"

namespace host {
namespace {

using wire3::Status;
using wire3::Value;

// Drives the host's filter procedures by name, as a GIMP 3 script does, and checks both the
// answers and the state left in the image model. The fixture makes one small image with an RGB
// layer and a channel, and its helpers build arguments, make and append filters and take answers
// apart. A filter is first made for a drawable, then appended to its stack, and reaches the pixels
// only when the stack is merged. Expected pixels come from rgb_pixels and lightness_alpha, so they
// are worked out apart from the host.
constexpr int kWidth = 6, kHeight = 4;

// The bytes run 11, 48, 85, 122 and wrap at 256, so byte 7 is 270 - 256 = 14. As 37 is odd and
// there are only 72 bytes, no two are equal, and a shifted or swapped pixel shows. A second call
// gives the same bytes, which lets tests use it as the expected value.
std::vector<uint8_t> rgb_pixels() {
  std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 + 11);
  return pixels;
}

// An RGB layer (and a channel) in one image, and a way to call the host as a plug-in does.
class Filters : public ::testing::Test {
 protected:
  // The journal starts before the image exists, which is what the rollback test relies on. It is
  // built from images and store, so those two must stay declared above it.
  Filters() : journal(images, store) {
    image = images.create_image(kWidth, kHeight);
    layer = images.add_drawable(image, PixelFormat::Rgb, kWidth, kHeight, 0, 0, rgb_pixels());
    channel = images.add_drawable(image, PixelFormat::Gray, kWidth, kHeight, 0, 0, {}, false);
  }

  // The arguments are taken by value, so the lists kept in a test's table of cases stay as they
  // were.
  std::vector<Value> call(const std::string& name, std::vector<Value> args) {
    return call_gimp3_procedure(context, name, args);
  }
  static Value drawable(int32_t id) { return Value::int_of("GimpDrawable", id); }
  static Value filter(int32_t id) { return Value::int_of("GimpDrawableFilter", id); }
  // gimp-drawable-filter-update's arguments as libgimp sends them.
  static std::vector<Value> update_args(int32_t id, std::vector<std::string> names, std::vector<Value> values,
                                        double opacity) {
    // The arguments go by position: names and values are parallel lists, one value for each
    // property name, and the closing pair, no_names and an empty ID array, is empty in every test
    // here.
    Value strv, array, no_names;
    strv.kind = no_names.kind = wire3::ValueKind::Strv;
    strv.type_name = no_names.type_name = std::string("GStrv");
    for (std::string& n : names) strv.texts.push_back(std::move(n));
    array.kind = wire3::ValueKind::ValueArray;
    array.type_name = std::string("GimpValueArray");
    array.values = std::move(values);
    return {filter(id), strv, array, Value::real_number(opacity), Value::int_of("GimpLayerMode", kLayerModeReplace),
            Value::int_of("GimpLayerColorSpace", 0), Value::int_of("GimpLayerCompositeMode", 0),
            Value::int_of("GimpLayerColorSpace", 0), no_names, Value::id_array(std::nullopt, {})};
  }
  // The first value of an answer is the status; a second, where there is one, is the result or, on
  // refusal, the message.
  static Status status(const std::vector<Value>& answer) { return Status(answer.front().integer); }
  static std::string message(const std::vector<Value>& answer) {
    return answer.size() > 1 ? answer[1].text.value_or("") : "";
  }

  int32_t new_filter(int32_t on, const std::string& operation = "nivrel:nivrel") {
    const std::vector<Value> answer = call("gimp-drawable-filter-new", {drawable(on), Value::string(operation),
                                                                        Value::string("Nivrel")});
    // A failure is recorded without stopping the test, so the ID falls back to 0 when the answer
    // is a status alone.
    EXPECT_EQ(status(answer), Status::Success) << message(answer);
    return answer.size() > 1 ? answer[1].integer : 0;
  }
  // The script's route: a filter made and appended to the layer.
  int32_t live_filter() {
    const int32_t id = new_filter(layer);
    EXPECT_EQ(status(call("gimp-drawable-append-filter", {drawable(layer), filter(id)})), Status::Success);
    return id;
  }
  // Lists the filters topmost first. at(1) throws when the answer is a bare status, which fails
  // the test instead of reading past the end.
  std::vector<int32_t> stack(int32_t on) { return call("gimp-drawable-get-filters", {drawable(on)}).at(1).ids; }
  const Drawable& the_layer() { return *images.drawable(layer); }

  ImageModel images;
  DataStore store;
  RunJournal journal;
  Faults faults;
  RunReport report;
  RunObserver observer;
  // Built from the members above it, so it has to come after them in the class.
  HostCallContext context{images, store, journal, faults, "script", report, observer};
  int32_t image = 0, layer = 0, channel = 0;
};

// Expected result of a merge: inside the rectangle alpha becomes the lightness (max + min) / 2,
// rounded down, while colours and everything outside stay. The first pixel, 11 48 85, gets (85 +
// 11) / 2 = 48; the third, 233 14 51, gets 247 / 2 = 123. The sum is done in int, so it does not
// wrap at 255.
std::vector<uint8_t> lightness_alpha(const std::vector<uint8_t>& rgba, const Rect& inside) {
  std::vector<uint8_t> out = rgba;
  for (int y = inside.y; y < inside.y + inside.height; ++y)
    for (int x = inside.x; x < inside.x + inside.width; ++x) {
      uint8_t* p = &out[(size_t(y) * kWidth + x) * 4];
      p[3] = uint8_t((std::max({p[0], p[1], p[2]}) + std::min({p[0], p[1], p[2]})) / 2);
    }
  return out;
}

// As GIMP 3.0.4 does: a layer without alpha has nowhere to keep the
// filter's alpha, and a merge leaves it byte for byte as it was.
TEST_F(Filters, MergedOnALayerWithoutAlphaNothingChanges) {
  live_filter();
  ASSERT_EQ(stack(layer).size(), 1u);
  EXPECT_EQ(the_layer().pixels, rgb_pixels());  // a live filter changes no pixel

  EXPECT_EQ(status(call("gimp-drawable-merge-filters", {drawable(layer)})), Status::Success);

  EXPECT_EQ(the_layer().format, PixelFormat::Rgb);
  EXPECT_EQ(the_layer().pixels, rgb_pixels());
  // The merge still uses the filter up: it leaves the stack although no pixel changed.
  EXPECT_TRUE(stack(layer).empty());
}

TEST_F(Filters, WithAlphaAddedFirstTheMergeIsExactInsideTheSelectionItWasMadeWith) {
  ASSERT_EQ(status(call("gimp-layer-add-alpha", {Value::int_of("GimpLayer", layer)})), Status::Success);
  // A copy, since the merge changes the layer's own pixels.
  const std::vector<uint8_t> opaque = the_layer().pixels;
  // Columns 1 to 3 and rows 1 to 2: six of the 24 pixels. Clearing the selection before the merge
  // tells the two readings apart, because a merge that used the current selection would change all
  // 24.
  const Rect selected{1, 1, 3, 2};
  images.set_selection(image, selected);
  live_filter();
  images.set_selection(image, std::nullopt);  // the filter keeps the selection it was made with

  EXPECT_EQ(status(call("gimp-drawable-merge-filters", {drawable(layer)})), Status::Success);

  EXPECT_EQ(the_layer().pixels, lightness_alpha(opaque, selected));
  EXPECT_EQ(images.image(image)->undo.back(), (UndoStep{"Merge Filters", layer}));
}

TEST_F(Filters, HiddenFiltersStayInTheStackUnmerged) {
  call("gimp-layer-add-alpha", {Value::int_of("GimpLayer", layer)});
  const std::vector<uint8_t> opaque = the_layer().pixels;
  const int32_t hidden = live_filter();
  const int32_t shown = live_filter();
  EXPECT_EQ(stack(layer), (std::vector<int32_t>{shown, hidden}));  // topmost first
  call("gimp-drawable-filter-set-visible", {filter(hidden), Value::boolean(false)});

  EXPECT_EQ(status(call("gimp-drawable-merge-filters", {drawable(layer)})), Status::Success);

  // The stack is the check that matters for the hidden filter. Applying the operation twice gives
  // the same pixels as once, because it leaves the colours it reads untouched.
  EXPECT_EQ(stack(layer), std::vector<int32_t>{hidden});
  EXPECT_EQ(the_layer().pixels, lightness_alpha(opaque, {0, 0, kWidth, kHeight}));
}

// What the host cannot do as GIMP would, it refuses whole.
TEST_F(Filters, RefusalsChangeNothing) {
  call("gimp-layer-add-alpha", {Value::int_of("GimpLayer", layer)});
  const std::vector<uint8_t> before = the_layer().pixels;
  // Three filters in different states: made but not appended, appended to the layer, and made for
  // the channel. The cases use them so that each call is wrong in one way only.
  const int32_t made = new_filter(layer);
  const int32_t stacked = live_filter();
  const int32_t for_channel = new_filter(channel);
  struct Refusal {
    const char* what;
    std::string procedure;
    std::vector<Value> args;
    Status status;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"another operation", "gimp-drawable-filter-new",
       {drawable(layer), Value::string("gegl:gaussian-blur"), Value::string("Blur")}, Status::ExecutionError,
       "Procedure 'gimp-drawable-filter-new' cannot apply the GEGL operation 'gegl:gaussian-blur': this host "
       "has only nivrel:nivrel"},
      {"a filter made for another drawable", "gimp-drawable-append-filter", {drawable(layer), filter(for_channel)},
       Status::CallingError, "Procedure 'gimp-drawable-append-filter' got a filter made for another drawable"},
      {"a channel's stack", "gimp-drawable-append-filter", {drawable(channel), filter(for_channel)},
       Status::CallingError, "Procedure 'gimp-drawable-append-filter' works on layers only"},
      {"appended twice", "gimp-drawable-append-filter", {drawable(layer), filter(stacked)}, Status::CallingError,
       "Procedure 'gimp-drawable-append-filter' got a filter already in the stack"},
      {"an unknown filter", "gimp-drawable-append-filter", {drawable(layer), filter(9999)}, Status::CallingError,
       "Invalid ID for argument 'filter'"},
      {"a property the operation lacks", "gimp-drawable-filter-update",
       update_args(made, {"radius"}, {Value::real_number(2)}, 1.0),
       Status::CallingError, "Procedure 'gimp-drawable-filter-update' got property 'radius', which nivrel:nivrel does "
                             "not have"},
  };
  // All cases run on the same image and the state is compared once afterwards, so a change left by
  // any of them shows there.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    const std::vector<Value> answer = call(r.procedure, r.args);
    EXPECT_EQ(status(answer), r.status);
    EXPECT_EQ(message(answer), r.message);
  }
  // The filter in made is still absent: neither the failed update nor the other refusals put it in
  // the stack.
  EXPECT_EQ(stack(layer), std::vector<int32_t>{stacked});
  EXPECT_TRUE(stack(channel).empty());
  EXPECT_EQ(the_layer().pixels, before);
}

// A blending the host does not composite is not merged as if it were plain.
TEST_F(Filters, AMergeAtPartOpacityIsRefusedWhole) {
  call("gimp-layer-add-alpha", {Value::int_of("GimpLayer", layer)});
  const std::vector<uint8_t> before = the_layer().pixels;
  const int32_t id = live_filter();
  // The update itself is accepted, with no properties named and an opacity of 0.5; it is the merge
  // that refuses.
  ASSERT_EQ(status(call("gimp-drawable-filter-update", update_args(id, {}, {}, 0.5))),
            Status::Success);

  const std::vector<Value> answer = call("gimp-drawable-merge-filters", {drawable(layer)});

  EXPECT_EQ(status(answer), Status::ExecutionError);
  EXPECT_EQ(message(answer), "Procedure 'gimp-drawable-merge-filters' cannot merge a filter at other than full "
                             "opacity in normal or replace mode here");
  // The filter stays in the stack, as a merge that fails must not use it up.
  EXPECT_EQ(stack(layer), std::vector<int32_t>{id});
  EXPECT_EQ(the_layer().pixels, before);
}

TEST_F(Filters, ARolledBackRunTakesItsFiltersBack) {
  const int32_t kept = live_filter();
  journal.roll_back();  // what was there before the journal began: nothing
  EXPECT_TRUE(stack(layer).empty());
  // An empty stack could also mean the filter was only taken off it; no owner shows that the model
  // has let go of its ID as well.
  EXPECT_EQ(images.filter_owner(kept), nullptr);
}

}  // namespace
}  // namespace host
