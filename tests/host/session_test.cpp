/*
 * Tests how the host serves plug-ins, first by calling its procedures directly on a small
 * in-memory image, then by starting real plug-in processes and reading the report each run
 * returns. HostProcedures feeds calls through one context, whose journal records what to put back
 * and whose report logs the calls. HostRuns takes a snapshot, runs a plug-in and compares, so a
 * failed run must leave pixels, undo list and data as they were. HostBounds adds a private
 * temporary folder, making leftover folders and child processes visible. Other tests cover shared
 * memory segments, registrations and the text and JSON reports. Several tests change limits, the
 * selection or the environment on the shared fixture, so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/procedures.h"
#include "host/procedures3.h"
#include "host/report.h"
#include "host/session.h"
#include "host/shared_memory.h"
#include "host/temp_directory.h"
#include "tests/host/process_watch.h"

namespace host {
namespace {

using wire2::Param;
using wire2::ParamType;
using wire2::Status;

// Tags the id as a DRAWABLE. The type is part of the argument check: a call that takes an ITEM or
// a LAYER refuses this value even when the id itself is that of a layer.
Param drawable_arg(int32_t id) { return Param::id(ParamType::Drawable, id); }
Param text_arg(const std::string& s) { return Param::string(s); }

// Fills a buffer with bytes that differ from their neighbours, so a shifted or swapped pixel shows
// up in a comparison. The values wrap at 256: byte 0 is 3, byte 1 is 10, byte 36 is 255 and byte
// 37 is 6. As 7 shares no factor with 256, the sequence repeats after 256 bytes and not sooner.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// A complete GIMP 2.10 refusal: the status and nothing after it. Comparing whole answers with this
// also proves that no message or value follows, unlike the GIMP 3 refusals tested further down,
// which mostly carry a message.
const std::vector<Param> kCallingError = {Param::status(Status::CallingError)};

// The host procedures, called directly on a small image.
class HostProcedures : public ::testing::Test {
 protected:
  // Builds the two targets the tests need. The layer holds 8 * 6 * 3 = 144 bytes and sits at (10,
  // 20), away from the origin, so that mixing up image and drawable coordinates gives a visible
  // error. The channel is made with a final false and no pixels of its own; the tests count on it
  // not being a layer.
  HostProcedures() {
    image_id = images.create_image(100, 80);
    layer = images.add_drawable(image_id, PixelFormat::Rgb, 8, 6, 10, 20, pattern(8 * 6 * 3));
    channel = images.add_drawable(image_id, PixelFormat::Gray, 100, 80, 0, 0, {}, false);
  }

  // Sends the call through the fixture's context, so it is logged in report and its changes go to
  // journal. Tests read both afterwards; a call made with another context would leave the
  // fixture's journal without a record of it.
  std::vector<Param> call(const std::string& name, std::vector<Param> args) {
    return call_host_procedure(context, name, args);
  }
  // Looks the drawable up afresh each time and dereferences the result unchecked, so the id must
  // be one that exists in the model.
  Drawable& d(int32_t id) { return *images.drawable(id); }
  Image& image() { return *images.image(image_id); }

  // The order of these members matters. They are initialised from top to bottom, and journal is
  // built from images and store, while context is built from nearly everything above it. Moving
  // context up would hand it members that are not constructed yet.
  ImageModel images;
  DataStore store;
  Faults faults;
  RunReport report;
  RunObserver observer;
  RunJournal journal{images, store};
  HostCallContext context{images, store, journal, faults, "plug_in_test", report, observer};
  int32_t image_id = 0, layer = 0, channel = 0;
};

// One row of the mask table. The expected numbers are the five integers that follow the status in
// the answer, with x2 and y2 one past the last selected pixel.
struct MaskCase {
  const char* what;
  std::optional<Rect> selection;  // image coordinates; the layer is 8x6 at (10, 20)
  std::vector<int32_t> expected;  // non_empty, x1, y1, x2, y2
};

// The answer is the selection minus the layer's offset, clamped to 0..8 and 0..6. For the row
// "inside", x runs from 12 - 10 = 2 to 2 + 3 = 5 and y from 21 - 20 = 1 to 1 + 2 = 3. A selection
// without area counts as no selection and gives the whole drawable with non_empty 0. One that
// misses the drawable keeps non_empty 1 but collapses: x 30..35 becomes 8..8.
TEST_F(HostProcedures, MaskBoundsMoveTheSelectionIntoTheDrawableAndClampIt) {
  const MaskCase cases[] = {
      {"nothing selected", std::nullopt, {0, 0, 0, 8, 6}},
      {"empty selection", Rect{12, 22, 0, 3}, {0, 0, 0, 8, 6}},
      {"inside", Rect{12, 21, 3, 2}, {1, 2, 1, 5, 3}},
      {"overhanging every side", Rect{0, 0, 100, 80}, {1, 0, 0, 8, 6}},
      {"overhanging the lower right", Rect{15, 23, 50, 50}, {1, 5, 3, 8, 6}},
      {"missing to the right", Rect{40, 20, 5, 5}, {1, 8, 0, 8, 5}},
      {"missing above", Rect{10, 0, 5, 5}, {1, 0, 0, 5, 0}},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.what);
    images.set_selection(image_id, c.selection);
    const auto answer = call("gimp-drawable-mask-bounds", {drawable_arg(layer)});
    // A status and five integers. It has to stop the test on a short answer, because the next line
    // indexes into it.
    ASSERT_EQ(answer.size(), 6u);
    EXPECT_EQ(answer[0], Param::status(Status::Success));
    std::vector<int32_t> values;
    for (size_t i = 1; i < answer.size(); ++i) values.push_back(answer[i].integer);
    EXPECT_EQ(values, c.expected);
  }
}

// The colour bytes are copied first, since the call rewrites the layer's pixels. Pixel i moves
// from offset i * 3 to i * 4, with 255 put behind it: pixel 2 goes from bytes 6..8 to bytes 8..10,
// and byte 11 is its alpha. The step must appear both in the image's undo list and in the report.
TEST_F(HostProcedures, AddAlphaGivesALayerOpaqueAlphaAsOneUndoStep) {
  const std::vector<uint8_t> rgb = d(layer).pixels;
  EXPECT_EQ(call("gimp-layer-add-alpha", {Param::id(ParamType::Layer, layer)}),
            std::vector<Param>{Param::status(Status::Success)});
  ASSERT_EQ(d(layer).format, PixelFormat::Rgba);
  ASSERT_EQ(d(layer).pixels.size(), 8u * 6 * 4);
  for (size_t i = 0; i < 8 * 6; ++i) {
    EXPECT_TRUE(std::equal(rgb.begin() + i * 3, rgb.begin() + i * 3 + 3, d(layer).pixels.begin() + i * 4));
    EXPECT_EQ(d(layer).pixels[i * 4 + 3], 255);
  }
  const std::vector<UndoStep> one_step = {{"Add Alpha Channel", layer}};
  EXPECT_EQ(image().undo, one_step);
  EXPECT_EQ(report.undo_steps, one_step);

  // Already has alpha: nothing changes.
  const std::vector<uint8_t> rgba = d(layer).pixels;
  // Asking again is a success, not an error, yet it must add no second undo step; otherwise the
  // user would have a step that undoes nothing.
  EXPECT_EQ(call("gimp-layer-add-alpha", {Param::id(ParamType::Layer, layer)})[0], Param::status(Status::Success));
  EXPECT_EQ(d(layer).pixels, rgba);
  EXPECT_EQ(image().undo, one_step);
}

// Each row adds a layer of one encoding, gives it alpha, checks the result byte for byte and rolls
// it back. The size of the opaque entry is the size of one component, so bpp_after is four times
// that: two bytes for half make 8, eight bytes for double make 32. The fixture's journal is used
// again for the next row, so it must work on after a roll-back.
TEST_F(HostProcedures, EveryPrecisionGainsOpaqueAlphaAndRollsBackWhole) {
  const struct {
    Encoding encoding;
    const char* before;  // babl names, as gimp-drawable-get-format answers
    const char* after;
    int bpp_after;
    std::vector<uint8_t> opaque;  // alpha 1.0, native byte order
  } cases[] = {
      {{Precision::U8, Curve::Perceptual}, "R'G'B' u8", "R'G'B'A u8", 4, {0xFF}},
      {{Precision::U8, Curve::Linear}, "RGB u8", "RGBA u8", 4, {0xFF}},
      {{Precision::U16, Curve::Perceptual}, "R'G'B' u16", "R'G'B'A u16", 8, {0xFF, 0xFF}},
      {{Precision::U32, Curve::Linear}, "RGB u32", "RGBA u32", 16, {0xFF, 0xFF, 0xFF, 0xFF}},
      {{Precision::Half, Curve::Perceptual}, "R'G'B' half", "R'G'B'A half", 8, {0x00, 0x3C}},
      {{Precision::Float, Curve::Linear}, "RGB float", "RGBA float", 16, {0x00, 0x00, 0x80, 0x3F}},
      {{Precision::Double, Curve::Perceptual}, "R'G'B' double", "R'G'B'A double", 32,
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const int component = component_bytes(c.encoding.precision);
    // Six pixels of three components each, so the buffer grows with the precision: 18 bytes for U8
    // and 144 for Double.
    const int32_t id = images.add_drawable(image_id, PixelFormat::Rgb, 3, 2, 0, 0, pattern(3 * 2 * 3 * component),
                                           true, c.encoding);
    ASSERT_NE(id, 0);
    // Item 0 of an answer is its status, so the checks below read item 1. They use at(), which
    // throws on an answer that has a status alone, and the test then fails without reading past
    // the end.
    auto ask = [&](const char* name) { return call_gimp3_procedure(context, name, {wire3::Value::int_of("GimpDrawable", id)}); };
    EXPECT_EQ(ask("gimp-drawable-get-format").at(1), wire3::Value::string(std::string(c.before)));
    const std::vector<uint8_t> rgb = d(id).pixels;

    EXPECT_EQ(call_gimp3_procedure(context, "gimp-layer-add-alpha", {wire3::Value::int_of("GimpLayer", id)}),
              std::vector<wire3::Value>{wire3::Value::status(Status::Success)});
    EXPECT_EQ(ask("gimp-drawable-get-format").at(1), wire3::Value::string(std::string(c.after)));
    EXPECT_EQ(ask("gimp-drawable-get-bpp").at(1), wire3::Value::gint(c.bpp_after));
    EXPECT_EQ(d(id).encoding, c.encoding);
    // Strides in bytes before and after the change. For half, the colour part is 3 * 2 = 6 and the
    // whole pixel 6 + 2 = 8, so pixel 1 is compared from byte 6 of the old buffer with byte 8 of
    // the new one, and its alpha lies at bytes 14 and 15.
    const size_t colour = 3 * static_cast<size_t>(component), pixel = colour + c.opaque.size();
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_TRUE(std::equal(rgb.begin() + i * colour, rgb.begin() + (i + 1) * colour, d(id).pixels.begin() + i * pixel));
      EXPECT_TRUE(std::equal(c.opaque.begin(), c.opaque.end(), d(id).pixels.begin() + i * pixel + colour));
    }

    // A journal that keeps no pixels spreads them out in their own buffer, to the same bytes.
    const int32_t in_place = images.add_drawable(image_id, PixelFormat::Rgb, 3, 2, 0, 0, rgb, true, c.encoding);
    // A second journal over the same images and store. Changes made through light_context are
    // recorded there and not in the fixture's journal, although both contexts write to the same
    // report.
    RunJournal light{images, store, false};
    HostCallContext light_context{images, store, light, faults, "plug_in_test", report, observer};
    EXPECT_EQ(call_gimp3_procedure(light_context, "gimp-layer-add-alpha", {wire3::Value::int_of("GimpLayer", in_place)}),
              std::vector<wire3::Value>{wire3::Value::status(Status::Success)});
    EXPECT_EQ(d(in_place).pixels, d(id).pixels);
    // The newer journal goes first. Both have added a step to the same image's undo list, so
    // undoing them in reverse lets each find the list as its own calls left it. The empty list
    // checked below shows that both steps are gone.
    light.roll_back();

    journal.roll_back();
    EXPECT_EQ(d(id).format, PixelFormat::Rgb);
    EXPECT_EQ(d(id).encoding, c.encoding);
    EXPECT_EQ(d(id).pixels, rgb);
    EXPECT_TRUE(image().undo.empty());
  }
}

// Without pixels kept for a roll-back, alpha and the shadow's merge go into
// the layer's own buffer with the same result, nothing is saved, and a roll
// back still takes back the undo steps.
TEST_F(HostProcedures, AJournalThatKeepsNoPixelsWorksInTheLayersOwnBuffer) {
  RunJournal light{images, store, false};
  HostCallContext light_context{images, store, light, faults, "plug_in_test", report, observer};
  const std::vector<uint8_t> rgb = d(layer).pixels;
  // Growing from RGB to RGBA needs 144 / 3 * 4 = 192 bytes. With that much reserved, a vector that
  // grows in place keeps its address, so the pointer taken on the next line can tell work in the
  // layer's own buffer from a copy. Without the reserve, the buffer could move for a harmless
  // reason and fail the test.
  d(layer).pixels.reserve(rgb.size() / 3 * 4);
  const uint8_t* buffer = d(layer).pixels.data();
  EXPECT_EQ(call_host_procedure(light_context, "gimp-layer-add-alpha", {Param::id(ParamType::Layer, layer)}),
            std::vector<Param>{Param::status(Status::Success)});
  ASSERT_EQ(d(layer).format, PixelFormat::Rgba);
  EXPECT_EQ(d(layer).pixels.data(), buffer);
  for (size_t i = 0; i < 8 * 6; ++i) {
    EXPECT_TRUE(std::equal(rgb.begin() + i * 3, rgb.begin() + i * 3 + 3, d(layer).pixels.begin() + i * 4));
    EXPECT_EQ(d(layer).pixels[i * 4 + 3], 255);
  }
  // Taken after the alpha was added, because the shadow has to match the layer's present format:
  // 192 bytes, not 144. Nothing is selected, so the merge covers the whole layer, alpha included,
  // and each byte ends as 0x5a.
  std::vector<uint8_t>& shadow = d(layer).shadow_buffer();
  std::fill(shadow.begin(), shadow.end(), 0x5a);
  call_host_procedure(light_context, "gimp-drawable-merge-shadow", {drawable_arg(layer), Param::int32(1)});
  EXPECT_EQ(d(layer).pixels.data(), buffer);
  EXPECT_EQ(d(layer).pixels, std::vector<uint8_t>(8 * 6 * 4, 0x5a));
  EXPECT_EQ(image().undo.size(), 2u);
  EXPECT_EQ(light.saved_pixel_bytes(), 0u);

  // With no saved pixels, a roll-back can restore the undo list but not the image: the layer stays
  // RGBA with the merged bytes. Code that needs the old picture after a failure must use a journal
  // that keeps pixels.
  light.roll_back();
  EXPECT_TRUE(image().undo.empty());
  EXPECT_EQ(d(layer).format, PixelFormat::Rgba);
  EXPECT_EQ(d(layer).pixels, std::vector<uint8_t>(8 * 6 * 4, 0x5a));
}

// Compares whole answers, so both the status and the exact wording count. The order of the checks
// shows in the rows: an unknown name, then arguments of the wrong type or number, then an id that
// does not exist. The message names the argument by what the procedure calls it, "drawable",
// "item" or "image".
TEST_F(HostProcedures, Gimp3CallsTheHostCannotAnswerGetTheRealHostsRefusals) {
  using wire3::Value;
  // A null message leaves the status alone in the answer, which differs from a status followed by
  // an empty string.
  const auto refusal = [](Status status, const char* message) {
    std::vector<Value> answer = {Value::status(status)};
    if (message) answer.push_back(Value::string(std::string(message)));
    return answer;
  };
  const struct {
    const char* name;
    std::vector<Value> args;
    std::vector<Value> answer;
  } cases[] = {
      {"gimp-nothing", {}, refusal(Status::CallingError, "Procedure 'gimp-nothing' not found")},
      {"gimp-drawable-get-width", {Value::string(std::string("2"))},
       refusal(Status::CallingError, "Procedure 'gimp-drawable-get-width' has been called with the wrong arguments")},
      {"gimp-drawable-get-width", {}, 
       refusal(Status::CallingError, "Procedure 'gimp-drawable-get-width' has been called with the wrong arguments")},
      {"gimp-drawable-get-width", {Value::int_of("GimpDrawable", 999)},
       refusal(Status::CallingError, "Invalid ID for argument 'drawable'")},
      {"gimp-item-get-image", {Value::int_of("GimpItem", 999)}, refusal(Status::CallingError, "Invalid ID for argument 'item'")},
      {"gimp-image-get-parasite", {Value::int_of("GimpImage", 999), Value::string(std::string("p"))},
       refusal(Status::CallingError, "Invalid ID for argument 'image'")},
      // A missing parasite is an execution error with nothing after it.
      {"gimp-image-get-parasite", {Value::int_of("GimpImage", image_id), Value::string(std::string("p"))},
       refusal(Status::ExecutionError, nullptr)},
      // The id queries answer false, not an error, for an id they do not know.
      {"gimp-item-id-is-layer", {Value::gint(999)}, {Value::status(Status::Success), Value::boolean(false)}},
      {"gimp-item-id-is-channel", {Value::gint(channel)}, {Value::status(Status::Success), Value::boolean(true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_gimp3_procedure(context, c.name, c.args), c.answer);
  }
  // Refused calls are logged as well, one entry for each row. GIMP 3 calls go to calls3, while the
  // list for GIMP 2.10 calls stays empty.
  EXPECT_EQ(report.calls3.size(), std::size(cases));
  EXPECT_TRUE(report.calls.empty());
}

// Follows the length of the undo list: 1 for the earlier step, 2 after the alpha, 3 after the
// merge. Ending the nested group leaves it at 3; ending the outer group folds the last two into
// one, leaving 2. The folded step bears the name given to the context, not the name of either step
// in it.
TEST_F(HostProcedures, AGimp3UndoGroupMakesTheStepsInsideItOne) {
  using wire3::Value;
  auto call3 = [&](const char* name, std::vector<Value> args) { return call_gimp3_procedure(context, name, args); };
  const Value image_arg = Value::int_of("GimpImage", image_id);
  // Put straight into the model, so the journal has no part in it. Neither the group nor the
  // roll-back may touch this step.
  image().undo.push_back({"Earlier", layer});
  EXPECT_EQ(call3("gimp-image-undo-group-end", {image_arg}),
            (std::vector<Value>{Value::status(Status::ExecutionError),
                                Value::string(std::string(
                                    "Procedure 'gimp-image-undo-group-end' without an open undo group"))}));
  call3("gimp-image-undo-group-start", {image_arg});
  call3("gimp-layer-add-alpha", {Value::int_of("GimpLayer", layer)});
  call3("gimp-image-undo-group-start", {image_arg});  // nested: still the one group
  call3("gimp-drawable-merge-shadow", {Value::int_of("GimpDrawable", layer), Value::boolean(true)});
  call3("gimp-image-undo-group-end", {image_arg});
  EXPECT_EQ(image().undo.size(), 3u);  // not yet: the outer group is open
  call3("gimp-image-undo-group-end", {image_arg});
  const std::vector<UndoStep> grouped = {{"Earlier", layer}, {"plug_in_test", layer}};
  EXPECT_EQ(image().undo, grouped);
  EXPECT_EQ(report.undo_steps, (std::vector<UndoStep>{{"plug_in_test", layer}}));
  // The roll-back comes after two recorded steps have become one. It has to return to the list as
  // it was before the calls, rather than take off one entry for each change it recorded.
  journal.roll_back();
  EXPECT_EQ(image().undo, (std::vector<UndoStep>{{"Earlier", layer}}));
}

// These calls are answered from the list of registrations alone, without an image or a context.
// The procedure is found by its install name; a call for a name not in the list and a call with
// too few arguments get different messages. The fields are checked last, after both refusals, so a
// refused call that overwrote the label would be noticed.
TEST(Gimp3Registration, AttributesGoToTheNamedProcedureOnly) {
  using wire3::Value;
  std::vector<Gimp3Registration> registrations(1);
  registrations[0].install.name = "plug-in-a";
  const auto text = [](const char* t) { return Value::string(std::string(t)); };
  EXPECT_EQ(answer_registration_call(registrations, "gimp-pdb-set-proc-menu-label", {text("plug-in-a"), text("_A")}),
            std::vector<Value>{Value::status(Status::Success)});
  EXPECT_EQ(answer_registration_call(registrations, "gimp-pdb-add-proc-menu-path", {text("plug-in-a"), text("<Image>/A")})[0],
            Value::status(Status::Success));
  EXPECT_EQ(answer_registration_call(registrations, "gimp-pdb-set-proc-menu-label", {text("plug-in-b"), text("_B")}),
            (std::vector<Value>{Value::status(Status::CallingError),
                                text("Procedure 'gimp-pdb-set-proc-menu-label' has been called for procedure "
                                     "'plug-in-b'. The plug-in has however not installed that procedure.")}));
  EXPECT_EQ(answer_registration_call(registrations, "gimp-pdb-set-proc-menu-label", {text("plug-in-a")}),
            (std::vector<Value>{Value::status(Status::CallingError),
                                text("Procedure 'gimp-pdb-set-proc-menu-label' has been called with the wrong arguments")}));
  EXPECT_EQ(registrations[0].menu_label, "_A");
  EXPECT_EQ(registrations[0].menu_paths, std::vector<std::string>{"<Image>/A"});
}

// The first call has the right argument type, LAYER, but the id of a channel, so the refusal must
// come from looking at the drawable itself. The second part switches on the fault after context
// was built, and so also relies on the context reading the fixture's faults at the time of the
// call.
TEST_F(HostProcedures, AddAlphaRefusesChannelsAndTheInjectedFault) {
  EXPECT_EQ(call("gimp-layer-add-alpha", {Param::id(ParamType::Layer, channel)}), kCallingError);
  EXPECT_EQ(d(channel).format, PixelFormat::Gray);

  faults.refuse_add_alpha = true;
  const std::vector<uint8_t> before = d(layer).pixels;
  EXPECT_EQ(call("gimp-layer-add-alpha", {Param::id(ParamType::Layer, layer)}), kCallingError);
  EXPECT_EQ(d(layer).format, PixelFormat::Rgb);
  EXPECT_EQ(d(layer).pixels, before);
  EXPECT_TRUE(image().undo.empty());
}

// Fills the shadow with one value, so a merged pixel is easy to tell from an old one. The
// selection becomes x 12 - 10 = 2 up to 5 and y 21 - 20 = 1 up to 71, cut off at the layer's
// height of 6.
TEST_F(HostProcedures, MergeShadowReplacesOnlyTheSelectedPixels) {
  // A reference to the layer's own shadow vector, filled again twice below. Those fills count on a
  // merge leaving the buffer in place at its full size; if it were emptied, they would write
  // nothing.
  std::vector<uint8_t>& shadow = d(layer).shadow_buffer();
  std::fill(shadow.begin(), shadow.end(), 0xee);
  const std::vector<uint8_t> before = d(layer).pixels;
  images.set_selection(image_id, Rect{12, 21, 3, 50});  // drawable x 2..4, y 1..5

  EXPECT_EQ(call("gimp-drawable-merge-shadow", {drawable_arg(layer), Param::int32(1)})[0],
            Param::status(Status::Success));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x < 5 && y >= 1;
      for (int c = 0; c < 3; ++c) {
        // Rows follow one another without padding, so the pixel at (2, 1) starts at (1 * 8 + 2) *
        // 3 = 30.
        const size_t i = (static_cast<size_t>(y) * 8 + x) * 3 + c;
        EXPECT_EQ(d(layer).pixels[i], inside ? 0xee : before[i]) << x << "," << y;
      }
    }
  EXPECT_EQ(image().undo, (std::vector<UndoStep>{{"plug_in_test", layer}}));

  // Without undo: merged, no step. A selection that misses: nothing at all.
  std::fill(shadow.begin(), shadow.end(), 0x11);
  images.set_selection(image_id, std::nullopt);
  call("gimp-drawable-merge-shadow", {drawable_arg(layer), Param::int32(0)});
  EXPECT_EQ(d(layer).pixels, std::vector<uint8_t>(8 * 6 * 3, 0x11));
  // At (40, 30) in the layer's coordinates this lies outside its 8x6 pixels. The next merge does
  // ask for an undo step, but as no pixel changes it must not add one: the list stays at the one
  // step from the first merge.
  images.set_selection(image_id, Rect{50, 50, 5, 5});
  std::fill(shadow.begin(), shadow.end(), 0x22);
  call("gimp-drawable-merge-shadow", {drawable_arg(layer), Param::int32(1)});
  EXPECT_EQ(d(layer).pixels, std::vector<uint8_t>(8 * 6 * 3, 0x11));
  EXPECT_EQ(image().undo.size(), 1u);
}

// Reading a key that was not stored is refused, so a plug-in can tell that from stored data. The
// final comparison takes in the whole store, not just the key: the refused call for "empty" must
// not leave an empty record behind, and the one for "key" must keep the old three bytes.
TEST_F(HostProcedures, DataStoreKeepsTheExactBytes) {
  const std::vector<Param> nothing_stored = kCallingError;
  EXPECT_EQ(call("gimp-procedural-db-get-data", {text_arg("key")}), nothing_stored);
  EXPECT_EQ(call("gimp-procedural-db-get-data-size", {text_arg("key")}), nothing_stored);

  EXPECT_EQ(call("gimp-procedural-db-set-data", {text_arg("key"), Param::int32(3), Param::byte_array({1, 2, 3})}),
            std::vector<Param>{Param::status(Status::Success)});
  EXPECT_EQ(call("gimp-procedural-db-get-data-size", {text_arg("key")}),
            (std::vector<Param>{Param::status(Status::Success), Param::int32(3)}));
  EXPECT_EQ(call("gimp-procedural-db-get-data", {text_arg("key")}),
            (std::vector<Param>{Param::status(Status::Success), Param::int32(3), Param::byte_array({1, 2, 3})}));

  // A count that doesn't describe the array, or no bytes at all, is refused and changes nothing.
  EXPECT_EQ(call("gimp-procedural-db-set-data", {text_arg("key"), Param::int32(4), Param::byte_array({9, 9})}),
            kCallingError);
  EXPECT_EQ(call("gimp-procedural-db-set-data", {text_arg("key"), Param::int32(0), Param::byte_array({})}),
            kCallingError);
  EXPECT_EQ(call("gimp-procedural-db-set-data", {text_arg("empty"), Param::int32(0), Param::byte_array({})}),
            kCallingError);
  EXPECT_EQ(store, (DataStore{{"key", {1, 2, 3}}}));
}

// The steps build on one another and must stay in this order. Keys count towards the bytes: "a"
// with 40 is 41, and "b" with 58 is 59, which makes exactly 100; one byte more is refused. The
// parasites are counted apart from the store, against the same two limits: "p" takes 91, and "q"
// with 9 would take 10, making 101.
TEST_F(HostProcedures, StoringPastTheBoundsOfTheSessionEndsTheRun) {
  // Set on the context itself, because calls made directly do not pass through a Host and its
  // settings.
  context.tally.limits.max_data_records = 2;
  context.tally.limits.max_data_bytes = 100;
  auto set = [&](const std::string& key, size_t size) {
    return call("gimp-procedural-db-set-data",
                {text_arg(key), Param::int32(static_cast<int32_t>(size)), Param::byte_array(std::vector<uint8_t>(size, 1))});
  };
  auto attach = [&](const std::string& name, size_t size) {
    return call_gimp3_procedure(context, "gimp-image-attach-parasite",
                                {wire3::Value::int_of("GimpImage", image_id),
                                 wire3::Value::parasite_of(wire3::Parasite{name, 0, std::vector<uint8_t>(size, 2)})});
  };
  const struct {
    const char* what;
    std::function<void()> store;
    std::string refusal;  // empty: stored
  } steps[] = {
      {"a first record", [&] { set("a", 40); }, ""},
      {"a second", [&] { set("b", 40); }, ""},
      {"a third", [&] { set("c", 1); }, "the plug-in stored more than 2 data records"},
      {"a record replaced, within the bytes (keys count)", [&] { set("b", 58); }, ""},
      {"one byte more", [&] { set("b", 59); }, "the plug-in stored more than 100 bytes of data"},
      {"a first parasite", [&] { attach("p", 90); }, ""},
      {"a second", [&] { attach("q", 1); }, ""},
      {"a third", [&] { attach("r", 1); }, "the plug-in attached more than 2 parasites to an image"},
      {"a parasite replaced, past the bytes", [&] { attach("q", 9); },
       "the plug-in attached more than 100 bytes of parasites to an image"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Reaching a bound throws instead of giving the plug-in an answer. Both branches compare with
    // the expected refusal, so a step that is stored by mistake fails here just as one that is
    // refused by mistake does.
    try {
      step.store();
      EXPECT_EQ(step.refusal, "");
    } catch (const LimitExceeded& e) {
      EXPECT_EQ(e.what(), step.refusal);
    }
  }
  // What a refused call leaves: "b" keeps the 58 bytes of its last accepted size, and the refused
  // third parasite is not there.
  EXPECT_EQ(store.at("b").size(), 58u);
  EXPECT_EQ(image().parasites.size(), 2u);
}

// Covers a bad name, unknown ids, the id of an image used as a drawable, and arguments of the
// wrong number or type. Each must be refused with the bare status and still be logged under the
// name that was called.
TEST_F(HostProcedures, CallsTheHostCannotAcceptGetOnlyACallingError) {
  const struct {
    const char* name;
    std::vector<Param> args;
  } cases[] = {
      {"gimp-no-such-procedure", {}},
      {"gimp-drawable-width", {drawable_arg(999)}},
      {"gimp-drawable-width", {drawable_arg(image_id)}},
      {"gimp-drawable-width", {}},
      {"gimp-drawable-width", {drawable_arg(layer), drawable_arg(layer)}},
      {"gimp-drawable-width", {Param::int32(layer)}},
      {"gimp-item-is-layer", {drawable_arg(layer)}},  // takes an ITEM
      {"gimp-layer-add-alpha", {drawable_arg(layer)}},  // takes a LAYER
      {"gimp-drawable-merge-shadow", {drawable_arg(layer)}},
      {"gimp-progress-update", {Param::int32(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The report is shared by the rows, so it is emptied first; the checks below then look at this
    // row's call and no other.
    report.calls.clear();
    EXPECT_EQ(call(c.name, c.args), kCallingError);
    ASSERT_EQ(report.calls.size(), 1u);
    EXPECT_EQ(report.calls[0].name, c.name);
    EXPECT_EQ(report.calls[0].status(), Status::CallingError);
  }
  EXPECT_EQ(d(layer).format, PixelFormat::Rgb);
  EXPECT_TRUE(report.progress.empty());
}

// The observer gets its callback after the context was built, so the event must pass through the
// fixture's own observer object. An Init event carries the label and an Update the fraction;
// std::to_string prints six decimals, hence "update 0.250000". The same two events are kept in the
// report.
TEST_F(HostProcedures, ProgressReachesTheObserverAsItIsReported) {
  std::vector<std::string> seen;
  observer.on_progress = [&](const ProgressEvent& e) {
    seen.push_back(e.kind == ProgressEvent::Kind::Init ? "init " + e.label : "update " + std::to_string(e.fraction));
  };
  call("gimp-progress-init", {text_arg("Working"), Param::id(ParamType::Display, -1)});
  call("gimp-progress-update", {Param::real_number(0.25)});
  EXPECT_EQ(seen, (std::vector<std::string>{"init Working", "update 0.250000"}));
  ASSERT_EQ(report.progress.size(), 2u);
  EXPECT_EQ(report.progress[1].fraction, 0.25);
}

// Changes one drawable twice, overwrites one record and adds another, then undoes it all through
// the journal. The overwritten record must get its old byte back and the new one must vanish, so
// the journal has to tell replaced from added. The earlier undo step and the record put in
// directly beforehand have to survive.
TEST_F(HostProcedures, JournalPutsBackDrawablesUndoAndData) {
  image().undo.push_back({"Earlier", layer});
  store["kept"] = {5};
  const Drawable before = d(layer);
  call("gimp-layer-add-alpha", {Param::id(ParamType::Layer, layer)});
  call("gimp-drawable-merge-shadow", {drawable_arg(layer), Param::int32(1)});
  call("gimp-procedural-db-set-data", {text_arg("kept"), Param::int32(1), Param::byte_array({6})});
  call("gimp-procedural-db-set-data", {text_arg("new"), Param::int32(1), Param::byte_array({7})});
  // One earlier step, the alpha and the merge; storing data adds none. Checking this first makes
  // sure there is something to roll back.
  ASSERT_EQ(image().undo.size(), 3u);

  journal.roll_back();
  EXPECT_EQ(d(layer).format, before.format);
  EXPECT_EQ(d(layer).pixels, before.pixels);
  EXPECT_EQ(image().undo, (std::vector<UndoStep>{{"Earlier", layer}}));
  EXPECT_EQ(store, (DataStore{{"kept", {5}}}));
}

// One merge overwrites 3 * 2 pixels, or 18 bytes, so saving each of the hundred would take 1800
// bytes. The bound is the layer's own 144. Each round fills the shadow with a new value, so the
// roll-back must go back to the pixels before the first merge and not to those of a later one. The
// merges ask for no undo step and are still recorded.
TEST_F(HostProcedures, JournalNeverHoldsMoreThanTheDrawableHowOftenAPartIsMerged) {
  images.set_selection(image_id, Rect{12, 21, 3, 2});
  const std::vector<uint8_t> before = d(layer).pixels;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t>& shadow = d(layer).shadow_buffer();
    std::fill(shadow.begin(), shadow.end(), static_cast<uint8_t>(i));
    call("gimp-drawable-merge-shadow", {drawable_arg(layer), Param::int32(0)});
  }
  EXPECT_LE(journal.saved_pixel_bytes(), before.size());
  journal.roll_back();
  EXPECT_EQ(d(layer).pixels, before);
}

TEST_F(HostProcedures, JournalPutsBackEveryMixOfMergesAndFormatChanges) {
  // A merge saves what it overwrites; the order the saves are put back in
  // decides what overlapping areas end as.
  struct Step {
    enum { Merge, AddAlpha } kind;
    std::optional<Rect> selection;  // image coordinates; the layer is 8x6 at (10, 20)
    uint8_t fill;
  };
  const std::optional<Rect> whole = std::nullopt;
  // In the layer's coordinates, left covers x 0..3 over its full height and middle x 2..5, y 1..3,
  // so they overlap in x 2..3. As RGB they take 72 and 36 bytes. The sequence left, middle, left
  // comes to 180, more than the layer's 144.
  const Rect left{10, 20, 4, 6}, middle{12, 21, 4, 3};
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"one whole merge", {{Step::Merge, whole, 0xee}}},
      {"one part", {{Step::Merge, middle, 0xee}}},
      {"overlapping parts", {{Step::Merge, left, 0xee}, {Step::Merge, middle, 0x11}, {Step::Merge, left, 0x22}}},
      {"part, then a whole merge", {{Step::Merge, middle, 0xee}, {Step::Merge, whole, 0x11}}},
      {"part, alpha, part, whole",
       {{Step::Merge, middle, 0xee}, {Step::AddAlpha, {}, 0}, {Step::Merge, left, 0x11}, {Step::Merge, whole, 0x22}}},
      {"alpha, then a part", {{Step::AddAlpha, {}, 0}, {Step::Merge, middle, 0xee}}},
      // Saved parts that add up past the drawable become one saved drawable.
      {"parts past the drawable's size",
       {{Step::Merge, left, 0xee}, {Step::Merge, middle, 0x11}, {Step::Merge, left, 0x22}, {Step::Merge, middle, 0x33},
        {Step::Merge, left, 0x44}}},
      {"parts past the drawable's size, alpha, a part",
       {{Step::Merge, middle, 0xee}, {Step::Merge, left, 0x11}, {Step::Merge, left, 0x22}, {Step::AddAlpha, {}, 0},
        {Step::Merge, middle, 0x33}}},
  };
  const Drawable before = d(layer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Step& step : c.steps) {
      if (step.kind == Step::AddAlpha) {
        call("gimp-layer-add-alpha", {Param::id(ParamType::Layer, layer)});
        continue;
      }
      // Fetched again at each step: once alpha has been added the shadow needs four bytes a pixel,
      // so one taken before would no longer fit.
      std::vector<uint8_t>& shadow = d(layer).shadow_buffer();
      std::fill(shadow.begin(), shadow.end(), step.fill);
      images.set_selection(image_id, step.selection);
      call("gimp-drawable-merge-shadow", {drawable_arg(layer), Param::int32(1)});
    }
    // Each step, merge or alpha, adds exactly one undo step here, as no group is open. This check
    // and the next make sure the whole sequence took effect before the roll-back is judged.
    ASSERT_EQ(image().undo.size(), c.steps.size());
    ASSERT_NE(d(layer).pixels, before.pixels);
    // Measured against the original RGB size, even for the rows that add alpha and merge again in
    // the larger format.
    EXPECT_LE(journal.saved_pixel_bytes(), before.pixels.size());

    journal.roll_back();
    EXPECT_EQ(d(layer).format, before.format);
    EXPECT_EQ(d(layer).pixels, before.pixels);
    EXPECT_TRUE(image().undo.empty());
    images.set_selection(image_id, std::nullopt);
  }
}

// ---- runs of real processes ----

struct Snapshot {
  // Copies of what a run can change, taken before the run. Nothing in it refers to the host, so it
  // stays as it was while the run works on the originals.
  PixelFormat format;
  std::vector<uint8_t> pixels;
  std::vector<UndoStep> undo;
  DataStore data;
};

class HostRuns : public ::testing::Test {
 protected:
  // A 70x40 layer with 32x32 tiles gives a grid of 3 columns by 2 rows, with narrower tiles at the
  // right and lower ones at the bottom, so partial tiles are covered too. The undo step and the
  // data record are there so that a roll-back that clears the lists, instead of restoring them,
  // fails.
  HostRuns() {
    host.settings().tile_width = 32;
    host.settings().tile_height = 32;
    image_id = host.images().create_image(100, 60);
    layer = host.images().add_drawable(image_id, PixelFormat::Rgb, 70, 40, 5, 10, pattern(70 * 40 * 3));
    host.images().image(image_id)->undo.push_back({"Earlier", layer});
    host.data_store()["kept"] = {1, 2, 3};
  }

  // The argument list of the 2.10 test procedures: a run mode, the image and the drawable. It uses
  // the ids of this fixture, which also hold in a copy of its images.
  std::vector<Param> args() const {
    return {Param::int32(1), Param::id(ParamType::Image, image_id), drawable_arg(layer)};
  }
  Snapshot snapshot() {
    const Drawable& d = *host.images().drawable(layer);
    return {d.format, d.pixels, host.images().image(image_id)->undo, host.data_store()};
  }
  // The pixels are compared inside EXPECT_TRUE so that a failure prints one short line and not two
  // lists of 8400 bytes. The shadow must be empty after the run as well; it is not part of the
  // snapshot because its expected state does not depend on what came before.
  void expect_unchanged(const Snapshot& before) {
    const Snapshot now = snapshot();
    EXPECT_EQ(now.format, before.format);
    EXPECT_TRUE(now.pixels == before.pixels) << "pixels changed";
    EXPECT_EQ(now.undo, before.undo);
    EXPECT_EQ(now.data, before.data);
    EXPECT_TRUE(host.images().drawable(layer)->shadow.empty());
  }

  Host host;
  int32_t image_id = 0, layer = 0;
};

// Runs a real plug-in from start to finish and checks each pixel: those inside the selection are
// inverted, the others unchanged. With the layer at (5, 10), the selection becomes x 15 - 5 = 10
// up to 50 and y 15 - 10 = 5 up to 35.
TEST_F(HostRuns, ALibgimpPluginWorksThroughTheShadowBuffer) {
  host.images().set_selection(image_id, Rect{15, 15, 40, 30});  // drawable x 10..49, y 5..34
  const std::vector<uint8_t> before = host.images().drawable(layer)->pixels;

  const RunReport report = host.run(NIVREL_TEST_LIBGIMP_PLUGIN, "invert_in_shadow", args());
  ASSERT_TRUE(report.succeeded()) << format_text(report);
  EXPECT_EQ(report.status(), Status::Success);
  EXPECT_TRUE(report.exit.clean());

  const Drawable& d = *host.images().drawable(layer);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 70; ++x) {
      const bool inside = x >= 10 && x < 50 && y >= 5 && y < 35;
      const size_t i = (static_cast<size_t>(y) * 70 + x) * 3;
      ASSERT_EQ(d.pixels[i], inside ? 255 - before[i] : before[i]) << x << "," << y;
    }
  EXPECT_TRUE(d.shadow.empty());

  // The bounds touch tiles 0, 1, 3 and 4 of the 3x2 grid; only shadow tiles are written.
  std::set<uint32_t> written;
  // Collected in a set, since the order of the tiles, or a tile sent twice, does not matter here.
  // The number is row * 3 + column: x 10..49 spans columns 0 and 1, y 5..34 spans rows 0 and 1,
  // which gives 0, 1, 3 and 4.
  for (const TileTransfer& t : report.tiles_written) {
    EXPECT_TRUE(t.shadow);
    EXPECT_EQ(t.drawable_id, layer);
    written.insert(t.tile_num);
  }
  EXPECT_EQ(written, (std::set<uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(host.images().image(image_id)->undo,
            (std::vector<UndoStep>{{"Earlier", layer}, {"invert_in_shadow", layer}}));
  ASSERT_EQ(report.updates.size(), 1u);
  EXPECT_EQ(report.updates[0].area, (Rect{10, 5, 40, 30}));
}

TEST(HostDeepDrawables, APluginThatSeesEightBitsNeverGetsTheTilesOfADeeperOne) {
  // A GIMP 2.10 plug-in that never asks for its drawables' precision is told
  // they have 8-bit pixels, as GIMP tells it; their tiles it does not get.
  Host host;
  const int32_t image_id = host.images().create_image(8, 4);
  // Three components of two bytes make 6 bytes a pixel. The plug-in is nevertheless told 3, which
  // is checked below, and the run ends when it asks for a tile.
  const std::vector<uint8_t> pixels = pattern(8 * 4 * 6);
  const int32_t layer = host.images().add_drawable(image_id, PixelFormat::Rgb, 8, 4, 0, 0, pixels, true,
                                                   {Precision::U16, Curve::Perceptual});
  const RunReport report = host.run(NIVREL_TEST_LIBGIMP_PLUGIN, "invert_in_shadow",
                                    {Param::int32(1), Param::id(ParamType::Image, image_id), drawable_arg(layer)});
  EXPECT_EQ(report.failure, "protocol failure: tile of drawable " + std::to_string(layer) +
                                ", which is R'G'B' u16, asked for before the plug-in enabled its precision");
  const auto bpp = report.calls_to("gimp-drawable-bpp");
  ASSERT_FALSE(bpp.empty());
  EXPECT_EQ(bpp.front().answer.at(1).integer, 3);
  EXPECT_EQ(host.images().drawable(layer)->pixels, pixels);
  EXPECT_TRUE(host.images().image(image_id)->undo.empty());
}

// Each row fails in another way: by exiting, quitting, hanging, breaking the protocol or not
// starting. What they share is checked for all: no return values, no undo steps, and the image and
// data as before. The rows run on the same host, so a failed run must also leave it fit for the
// next.
TEST_F(HostRuns, AFailedRunIsReportedAndLeavesEverythingAsItWas) {
  const struct {
    const char* program;
    const char* procedure;
    std::string failure;  // the start of the reason
  } cases[] = {
      {NIVREL_TEST_LIBGIMP_PLUGIN, "overwrite_then_exit", "the plug-in exited without returning (exit status 1)"},
      {NIVREL_TEST_MISBEHAVING_PLUGIN, "exit_early", "the plug-in exited without returning (exit status 1)"},
      {NIVREL_TEST_MISBEHAVING_PLUGIN, "quit_without_returning", "the plug-in quit without returning"},
      {NIVREL_TEST_MISBEHAVING_PLUGIN, "hang", "the plug-in did not answer within 0.3 s"},
      {NIVREL_TEST_MISBEHAVING_PLUGIN, "garbage", "protocol failure: "},
      {NIVREL_TEST_MISBEHAVING_PLUGIN, "wrong_tile_shape", "protocol failure: "},
      {NIVREL_TEST_MISBEHAVING_PLUGIN, "tile_outside_grid", "protocol failure: "},
      {"/nonexistent/plug-in", "anything", "cannot start plug-in /nonexistent/plug-in: No such file or directory"},
  };
  host.settings().time_limit = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procedure);
    const Snapshot before = snapshot();
    const RunReport report = host.run(c.program, c.procedure, args());
    EXPECT_FALSE(report.succeeded());
    // Compares the start of the text, because some reasons go on with details. Where the actual
    // failure is shorter than expected, substr gives what there is and the comparison fails.
    EXPECT_EQ(report.failure.substr(0, c.failure.size()), c.failure) << report.failure;
    EXPECT_FALSE(report.return_values.has_value());
    EXPECT_TRUE(report.undo_steps.empty());
    expect_unchanged(before);
  }
}

TEST_F(HostRuns, ChangesMadeBeforeAFailureAreReallyMadeFirst) {
  // The rollback cases above prove something only if the plug-in got as far as changing the image.
  host.settings().time_limit = std::chrono::milliseconds(300);
  // Both procedures add alpha before they fail. Exactly one successful call shows that the
  // unchanged layer in the test above comes from the roll-back.
  for (const char* procedure : {"exit_early", "wrong_tile_shape"}) {
    SCOPED_TRACE(procedure);
    const RunReport report = host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, procedure, args());
    const auto add_alpha = report.calls_to("gimp-layer-add-alpha");
    ASSERT_EQ(add_alpha.size(), 1u);
    EXPECT_EQ(add_alpha[0].status(), Status::Success);
  }
  const RunReport report = host.run(NIVREL_TEST_LIBGIMP_PLUGIN, "overwrite_then_exit", args());
  EXPECT_FALSE(report.tiles_written.empty());
}

// A GIMP 3 plug-in that misbehaves gets what a 2.10 one gets: the same
// failure, a bounded wait, and the image, its parasites and undo as they were.
TEST_F(HostRuns, AMisbehavingGimp3PluginFailsAsA210OneDoes) {
  // The flag whole says how to compare: true demands the exact text, false just its beginning, for
  // the tile rows whose message goes on after the id or the tile number.
  const struct {
    const char* procedure;
    std::string failure;  // whole, or the start of it where it ends in the decoder's words
    bool whole;
  } cases[] = {
      {"exit_early", "the plug-in exited without returning (exit status 1)", true},
      {"quit_without_returning", "the plug-in quit without returning (exit status 0)", true},
      {"hang", "the plug-in did not answer within 1.5 s", true},
      {"add_alpha_then_hang", "the plug-in did not answer within 1.5 s", true},
      {"garbage", "protocol failure: PROC_RUN: value 0: unknown value kind 99", true},
      {"wrong_tile_shape", "protocol failure: tile 0 of drawable ", false},
      {"tile_outside_grid", "protocol failure: tile 1000 is outside drawable ", false},
      {"return_other_name", "protocol failure: PROC_RETURN for \"plug-in-other\" while running \"return_other_name\"",
       true},
  };
  // A GIMP 3 plug-in takes a tenth of a second or more to start, more on a
  // loaded machine: a shorter wait would fail the plug-ins that behave.
  host.settings().time_limit = std::chrono::milliseconds(1500);
  // The same three arguments in GIMP 3 form. The drawables come as an array of item ids, so that
  // more than one can be passed, where GIMP 2.10 takes a single id.
  const std::vector<wire3::Value> args3 = {wire3::Value::int_of("GimpRunMode", 1),
                                           wire3::Value::int_of("GimpImage", image_id),
                                           wire3::Value::id_array(std::string("GimpItem"), {layer})};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procedure);
    const Snapshot before = snapshot();
    const auto start = std::chrono::steady_clock::now();
    const RunReport report = host.run3(NIVREL_TEST_MISBEHAVING_PLUGIN, c.procedure, args3);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    EXPECT_EQ(report.protocol, Protocol::Gimp3);
    if (c.whole)
      EXPECT_EQ(report.failure, c.failure);
    else
      EXPECT_EQ(report.failure.substr(0, c.failure.size()), c.failure) << report.failure;
    EXPECT_FALSE(report.return_values3.has_value());
    EXPECT_TRUE(report.undo_steps.empty());
    expect_unchanged(before);
    EXPECT_TRUE(host.images().image(image_id)->parasites.empty());
    // The "hang" row stops before it touches the image, so there is no call to look for; the other
    // rows must have added alpha first.
    if (std::string(c.procedure) != "hang") {
      // It got as far as changing the image: the rollback above undid something.
      const auto add_alpha = report.calls3_to("gimp-layer-add-alpha");
      ASSERT_EQ(add_alpha.size(), 1u);
      EXPECT_EQ(add_alpha[0].status(), Status::Success);
    }
  }
  // The parasite exit_early attached before it died went with the rollback.
  const RunReport attached = host.run3(NIVREL_TEST_MISBEHAVING_PLUGIN, "exit_early", args3);
  ASSERT_EQ(attached.calls3_to("gimp-image-attach-parasite").size(), 1u);
  EXPECT_EQ(attached.calls3_to("gimp-image-attach-parasite")[0].status(), Status::Success);
  EXPECT_TRUE(host.images().image(image_id)->parasites.empty());
}

// Takes the arguments from nivrel_call but runs another procedure, check_config, with them. Two
// results are checked: succeeded() concerns the run itself, while status() is the plug-in's
// verdict on what it was given, with its message shown if that is bad.
TEST_F(HostRuns, AGimp3PluginGetsTheConfigAndTypeNamesLibgimpNeeds) {
  // Nivrel's own entry builds the arguments; the test plug-in checks them and CONFIG.
  const NivrelCall call = nivrel_call(Protocol::Gimp3, {1, image_id, {layer}, std::nullopt});
  ASSERT_TRUE(call.refusal.empty());
  EXPECT_EQ(call.procedure, "plug-in-nivrel");
  EXPECT_EQ(call.args3.size(), 3u);  // the colour left out: libgimp fills in the plug-in's default
  const RunReport report = host.run3(NIVREL_TEST_MISBEHAVING_PLUGIN, "check_config", call.args3);
  ASSERT_TRUE(report.succeeded()) << report.failure;
  EXPECT_EQ(report.status(), Status::Success) << report.returned_message();
}

// Two drawables give a refusal text in place of a usable call, so callers have to look at refusal
// first. With one drawable and no colour, the GIMP 2.10 list still has four entries: the colour is
// filled in as {1, 1, 1, 1}, whereas the GIMP 3 list leaves it out.
TEST(NivrelCall, TheGimp210BuildTakesExactlyOneDrawable) {
  EXPECT_EQ(nivrel_call(Protocol::Gimp2, {1, 1, {2, 3}, std::nullopt}).refusal,
            "a GIMP 2.10 plug-in takes exactly one drawable, not 2");
  const NivrelCall call = nivrel_call(Protocol::Gimp2, {0, 1, {2}, std::nullopt});
  EXPECT_EQ(call.procedure, "plug_in_nivrel");
  EXPECT_EQ(call.args2, (std::vector<Param>{Param::int32(0), Param::id(ParamType::Image, 1),
                                            Param::id(ParamType::Drawable, 2), Param::color({1, 1, 1, 1})}));
}

// The folder belongs to the host and lasts from run to run, so what a failed plug-in writes there
// could affect later ones. A first run creates the folder, a file is then put in by hand, and the
// failing run writes a file of its own. Afterwards the new file must be gone and the old one
// unchanged.
TEST_F(HostRuns, AFailedGimp3RunLeavesTheSessionsGimpFolderAsItWas) {
  const std::vector<wire3::Value> args3 = nivrel_call(Protocol::Gimp3, {1, image_id, {layer}, std::nullopt}).args3;
  ASSERT_TRUE(host.run3(NIVREL_TEST_MISBEHAVING_PLUGIN, "check_config", args3).succeeded());  // makes the folder
  const std::filesystem::path settings = std::filesystem::path(host.gimp3_directory()) / "plug-in-settings";
  std::filesystem::create_directories(settings);
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the next run starts.
  std::ofstream(settings / "kept.last") << "as it was\n";

  const RunReport report = host.run3(NIVREL_TEST_MISBEHAVING_PLUGIN, "write_settings_then_exit", args3);

  EXPECT_EQ(report.failure, "the plug-in exited without returning (exit status 1)");
  EXPECT_EQ(report.calls3_to("gimp-layer-add-alpha").size(), 1u);  // it got that far
  EXPECT_FALSE(std::filesystem::exists(settings / "GimpProcedureConfigRun-write_settings_then_exit.last"));
  std::ifstream kept(settings / "kept.last");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "as it was\n");
}

TEST_F(HostRuns, AGimp3TileWrittenThroughTheTransportNotOfferedIsAProtocolFailure) {
  const std::vector<wire3::Value> args3 = {wire3::Value::int_of("GimpRunMode", 1),
                                           wire3::Value::int_of("GimpImage", image_id),
                                           wire3::Value::id_array(std::string("GimpItem"), {layer})};
  // The plug-in answers with the transport it was not offered, so the two numbers in the message
  // are opposites: with shared memory on offer it sends use_shm 0, with the pipe on offer use_shm
  // 1.
  for (const bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory ? "shared memory offered" : "pipe offered");
    host.settings().shared_memory = shared_memory;
    const Snapshot before = snapshot();
    const RunReport report = host.run3(NIVREL_TEST_MISBEHAVING_PLUGIN, "wrong_transport", args3);
    EXPECT_EQ(report.failure, std::string("protocol failure: TILE_DATA with use_shm ") + (shared_memory ? "0" : "1") +
                                  " where the host offered " +
                                  (shared_memory ? "shared memory (use_shm 1)" : "the pipe (use_shm 0)"));
    expect_unchanged(before);
  }
}

// Segments created by this process that still exist, marked for removal or not.
int segments_created_here() {
  // Reads the kernel's table of System V segments and counts the rows whose creator is this
  // process. The column is looked up by its name in the header, not by a fixed position. A result
  // of -1 means the table or the column is missing; callers check for that before they compare
  // counts.
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  if (!std::getline(table, line)) return -1;
  std::istringstream header(line);
  std::vector<std::string> columns{std::istream_iterator<std::string>(header), {}};
  const auto cpid = std::find(columns.begin(), columns.end(), "cpid");
  if (cpid == columns.end()) return -1;
  const size_t column = static_cast<size_t>(cpid - columns.begin());
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(row), {}};
    if (fields.size() > column && fields[column] == std::to_string(getpid())) ++count;
  }
  return count;
}

TEST(SharedMemory, ASegmentCanBeAttachedByIdUntilItsOwnerGoes) {
  // A baseline, so the test compares differences and is not upset by segments this process already
  // had.
  const int before = segments_created_here();
  ASSERT_GE(before, 0) << "no /proc/sysvipc/shm";
  {
    std::optional<SharedMemorySegment> segment = SharedMemorySegment::create(4096);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segments_created_here(), before + 1);
    std::fill_n(segment->data(), 4096, uint8_t{0x5a});

    // What the plug-in does with the id, though the segment is already marked for removal.
    void* other = shmat(segment->id(), nullptr, SHM_RDONLY);
    ASSERT_NE(other, reinterpret_cast<void*>(-1)) << std::strerror(errno);
    EXPECT_EQ(static_cast<const uint8_t*>(other)[4095], 0x5a);
    // Our own extra attachment has to go. A segment marked for removal exists until the last
    // attachment ends, so without this the final count would still include it.
    shmdt(other);

    // Moving must hand over the segment as a whole. The emptied optional is destroyed right away,
    // and if the moved-from object still detached or removed anything, the count or the read
    // through the new owner would show it.
    SharedMemorySegment moved = std::move(*segment);
    segment.reset();
    EXPECT_EQ(segments_created_here(), before + 1);
    EXPECT_EQ(moved.data()[0], 0x5a);
  }
  EXPECT_EQ(segments_created_here(), before);
}

// The child creates a segment and ends without running a destructor, as a crashed host would. It
// passes the id up through a pipe, and the parent then asks the kernel about it. This works
// because the segment is marked for removal from the start: the kernel drops the attachment when
// the process ends, and the segment with it.
TEST(SharedMemory, ASegmentGoesWithAnOwnerThatDiesWithoutCleaningUp) {
  int id_pipe[2];
  ASSERT_EQ(pipe(id_pipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* kept = new std::optional<SharedMemorySegment>(SharedMemorySegment::create(4096));  // never destroyed
    const int id = *kept ? (*kept)->id() : -1;
    // _exit skips destructors and exit handlers, so no C++ clean-up can remove the segment. It
    // also keeps the child from running on into the parent's tests.
    _exit(write(id_pipe[1], &id, sizeof id) == sizeof id ? 0 : 1);
  }
  // Closed before reading: if the parent kept its own write end, a child that died without writing
  // would leave the read below waiting for ever.
  close(id_pipe[1]);
  int id = -1;
  ASSERT_EQ(read(id_pipe[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
  close(id_pipe[0]);
  int status = 0;
  // The attachment lasts as long as the process does, so asking about the segment before the child
  // has ended would give a false failure.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_NE(id, -1) << "the child could not create a segment";
  shmid_ds info{};
  EXPECT_EQ(shmctl(id, IPC_STAT, &info), -1) << "segment " << id << " outlived its owner";
}

// What a run leaves behind that must not depend on how tile pixels travel.
struct RunOutcome {
  std::string failure;
  std::vector<uint8_t> pixels;
  std::vector<UndoStep> undo;
  std::vector<TileTransfer> tiles_read, tiles_written;
};

// Runs each job twice, first with shared memory and then with the pipe, and compares everything a
// caller can see, including the lists of tiles and their order. For the job that fails, the pixels
// must equal those before the run; for the one that succeeds, they must differ.
TEST_F(HostRuns, SharedMemoryAndThePipeGiveTheSameRun) {
  host.images().set_selection(image_id, Rect{15, 15, 40, 30});
  const std::vector<uint8_t> before = host.images().drawable(layer)->pixels;
  const struct {
    const char* procedure;
    bool succeeds;
  } jobs[] = {
      {"invert_in_shadow", true},      // reads and writes through the shadow buffer
      {"overwrite_then_exit", false},  // writes in place, then dies: rolled back
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.procedure);
    std::vector<RunOutcome> outcomes;
    for (const bool shared_memory : {true, false}) {
      // A new host for each run with copies of the settings, images and data. The first run can
      // therefore not influence the second, and the fixture's ids stay valid in the copied images.
      Host h(host.settings());
      h.settings().shared_memory = shared_memory;
      h.images() = host.images();
      h.data_store() = host.data_store();
      const RunReport report = h.run(NIVREL_TEST_LIBGIMP_PLUGIN, job.procedure, args());
      // Confirms which transport was really used. Without it, a host that quietly fell back to the
      // pipe would be compared with itself and pass.
      EXPECT_EQ(report.used_shared_memory, shared_memory);
      EXPECT_FALSE(report.tiles_written.empty());
      const Drawable& d = *h.images().drawable(layer);
      outcomes.push_back({report.failure, d.pixels, h.images().image(image_id)->undo, report.tiles_read,
                          report.tiles_written});
    }
    EXPECT_EQ(outcomes[0].failure, outcomes[1].failure);
    EXPECT_TRUE(outcomes[0].pixels == outcomes[1].pixels) << "pixels differ";
    EXPECT_EQ(outcomes[0].undo, outcomes[1].undo);
    EXPECT_EQ(outcomes[0].tiles_read, outcomes[1].tiles_read);
    EXPECT_EQ(outcomes[0].tiles_written, outcomes[1].tiles_written);
    EXPECT_EQ(outcomes[0].failure.empty(), job.succeeds) << outcomes[0].failure;
    EXPECT_EQ(outcomes[0].pixels != before, job.succeeds);
  }
}

TEST_F(HostRuns, ATileWrittenThroughTheTransportNotOfferedIsAProtocolFailure) {
  for (const bool shared_memory : {true, false}) {
    SCOPED_TRACE(shared_memory ? "shared memory offered" : "pipe offered");
    host.settings().shared_memory = shared_memory;
    const Snapshot before = snapshot();
    const RunReport report = host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, "wrong_transport", args());
    EXPECT_EQ(report.failure.rfind("protocol failure: TILE_DATA with use_shm ", 0), 0u) << report.failure;
    EXPECT_EQ(report.calls_to("gimp-layer-add-alpha").size(), 1u);
    expect_unchanged(before);
  }
}

// Covers the ways a run can end, including a plug-in that cannot be started. In that row the
// report still says shared memory was used, so the segment exists before the start is tried and
// must be removed on that path too.
TEST_F(HostRuns, NoSharedMemorySegmentOutlivesARun) {
  const struct {
    const char* program;
    const char* procedure;
  } cases[] = {
      {NIVREL_TEST_LIBGIMP_PLUGIN, "invert_in_shadow"},     // returns
      {NIVREL_TEST_LIBGIMP_PLUGIN, "overwrite_then_exit"},  // exits midway
      {NIVREL_TEST_MISBEHAVING_PLUGIN, "garbage"},          // killed for a protocol failure
      {NIVREL_TEST_MISBEHAVING_PLUGIN, "hang"},             // killed at the time limit
      {"/nonexistent/plug-in", "anything"},                 // never starts
  };
  host.settings().time_limit = std::chrono::milliseconds(300);
  const int before = segments_created_here();
  ASSERT_GE(before, 0) << "no /proc/sysvipc/shm";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procedure);
    const RunReport report = host.run(c.program, c.procedure, args());
    EXPECT_TRUE(report.used_shared_memory);
    EXPECT_EQ(segments_created_here(), before);
  }
}

// A segment the caller keeps serves run after run, and goes with the first
// run that fails: whatever that plug-in left attached to it reaches no other.
TEST_F(HostRuns, AKeptSegmentServesTheNextRunUntilARunFails) {
  const struct {
    const char* program;
    const char* procedure;
  } failing[] = {
      {NIVREL_TEST_LIBGIMP_PLUGIN, "overwrite_then_exit"},  // exits midway
      {NIVREL_TEST_MISBEHAVING_PLUGIN, "garbage"},          // killed for a protocol failure
      {"/nonexistent/plug-in", "anything"},                 // never starts
  };
  host.settings().time_limit = std::chrono::milliseconds(300);
  const int before = segments_created_here();
  ASSERT_GE(before, 0) << "no /proc/sysvipc/shm";
  // Owned by the test and lent to the host through a pointer. A successful run leaves the segment
  // here, the next one uses it again, and a failed run empties the optional.
  std::optional<SharedMemorySegment> kept;
  host.settings().kept_segment = &kept;
  for (const auto& c : failing) {
    SCOPED_TRACE(c.procedure);
    ASSERT_TRUE(host.run(NIVREL_TEST_LIBGIMP_PLUGIN, "invert_in_shadow", args()).succeeded());
    ASSERT_TRUE(kept.has_value());
    // The same id after the second run shows that the segment was reused, not replaced by a new
    // one. The count of one more than before shows that no second one was made beside it.
    const int id = kept->id();
    const RunReport again = host.run(NIVREL_TEST_LIBGIMP_PLUGIN, "invert_in_shadow", args());
    EXPECT_TRUE(again.succeeded()) << again.failure;
    EXPECT_TRUE(again.used_shared_memory);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->id(), id);
    EXPECT_EQ(segments_created_here(), before + 1);

    EXPECT_FALSE(host.run(c.program, c.procedure, args()).succeeded());
    EXPECT_FALSE(kept.has_value());
    EXPECT_EQ(segments_created_here(), before);
  }
  // The fixture's host outlives this function, while kept ends with it, so the host must not go on
  // pointing to it.
  host.settings().kept_segment = nullptr;
}

TEST(HostQuery, CollectsTheRegistration) {
  Host host;
  const QueryReport report = host.query(NIVREL_TEST_LIBGIMP_PLUGIN);
  ASSERT_TRUE(report.succeeded()) << format_text(report);
  EXPECT_FALSE(report.has_init);
  ASSERT_EQ(report.procedures.size(), 1u);
  EXPECT_EQ(report.procedures[0].name, "invert_in_shadow");
  EXPECT_EQ(report.procedures[0].params.size(), 3u);
}

// Formats a report filled in by hand, with no process involved. The lines are searched for one by
// one, so other parts of the report may change. In the text, values appear under their GIMP 3 type
// names; the JSON gives both the type name and the kind that was sent, and spells out a status
// beside its number.
TEST(Reports, Gimp3CallsAndValuesAreShownWithTheirTypeNames) {
  RunReport report;
  report.protocol = Protocol::Gimp3;
  report.procedure = "plug-in-nivrel";
  report.return_values3 = {{wire3::Value::status(Status::CallingError), wire3::Value::string(std::string("no"))}};
  report.calls3.push_back({"gimp-drawable-get-format",
                           {wire3::Value::int_of("GimpDrawable", 2)},
                           {wire3::Value::status(Status::Success), wire3::Value::string(std::string("R'G'B'A u8"))}});
  report.calls3.push_back(
      {"gimp-image-attach-parasite",
       {wire3::Value::int_of("GimpImage", 1), wire3::Value::parasite_of(wire3::Parasite{"p", 1, {1, 2, 3}})},
       {wire3::Value::status(Status::Success)}});
  const std::string text = format_text(report);
  for (const std::string line :
       {"returned: (GimpPDBStatusType calling error, gchararray \"no\")\n", "calls into the host: 2\n",
        "  gimp-drawable-get-format(GimpDrawable 2) -> GimpPDBStatusType success, gchararray \"R'G'B'A u8\"\n",
        "  gimp-image-attach-parasite(GimpImage 1, GimpParasite \"p\" flags 1, 3 bytes) -> GimpPDBStatusType success\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  const std::string json = format_json(report);
  for (const std::string part :
       {"\"protocol\":\"GIMP 3\"", "{\"type\":\"GimpDrawable\",\"kind\":\"INT\",\"value\":2}",
        "{\"type\":\"GimpPDBStatusType\",\"kind\":\"INT\",\"value\":1,\"status\":\"calling error\"}"})
    EXPECT_NE(json.find(part), std::string::npos) << part << "\nin:\n" << json;
}

TEST(Reports, JsonKeepsBytesThatAreNotUtf8ApartAndRecoverable) {
  // Each byte outside a valid sequence is U+DC00 plus the byte; valid text is kept as it is.
  const struct {
    // When adding a row, mind that C++ takes as many hex digits as follow \x. The inputs here go
    // on with a character that is no hex digit, such as the t after \xe9, or with another escape.
    std::string bytes, json;
  } cases[] = {
      {"a\xff.png", R"("a\udcff.png")"},
      {"a\xfe.png", R"("a\udcfe.png")"},
      {"\xc3", R"("\udcc3")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},  // an encoded surrogate is not UTF-8
      {"\xf4\x90\x80\x80", R"("\udcf4\udc90\udc80\udc80")"},
      {"\xe9t\xe9", R"("\udce9t\udce9")"},  // Latin-1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(host::json_string(c.bytes), c.json);
  }
}

// Puts into one message the characters that need care in JSON: quote, backslash, newline, a
// control character, a byte that is not UTF-8, and valid UTF-8 for U+007F, U+202E and U+009B.
// Those last three are escaped although JSON allows them, since they can upset a terminal, whereas
// an ordinary accented letter stays as it is.
TEST(Reports, JsonEscapesWhatThePluginSent) {
  RunReport report;
  report.procedure = "p";
  report.failure = "protocol failure: \"x\"";
  report.messages = {"a\"b\\c\nd\x01\xff\xc3\xa9\x7f\xe2\x80\xae\xc2\x9b"};
  report.progress = {{ProgressEvent::Kind::Update, "", 0.5}};
  report.tiles_read = {{2, 7, true}};
  const std::string json = format_json(report);
  // The expected text is pieced together from three literals. In a raw literal \xc3 would be four
  // plain characters, so the two real bytes of the letter need an ordinary literal between the raw
  // ones.
  EXPECT_NE(json.find(R"("messages":["a\"b\\c\nd\u0001\udcff)" "\xc3\xa9" R"(\u007f\u202e\u009b"])"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("failure":"protocol failure: \"x\"")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("fraction":0.5)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("tiles_read":{"count":1,"shadow":1,"tiles":[{"drawable":2,"tile":7,"shadow":true}]})"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
}


// ---- bounds on time, memory and what a plug-in leaves behind ----

using std::chrono::milliseconds;

// Every name in a folder.
std::set<std::string> names_in(const std::string& dir) {
  // Looks at one level and returns bare names, without the path. A folder that does not exist
  // makes the iterator throw, which fails the test.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Runs with a private temporary folder, so that what a run leaves there can be seen.
class HostBounds : public HostRuns {
 protected:
  HostBounds() {
    // mkdtemp writes the chosen name over the X characters, so it needs an array it may change and
    // not a string literal. The folder is created before TMPDIR is pointed at it.
    char pattern[] = "/tmp/nivrel-bounds-test-XXXXXX";
    temp = mkdtemp(pattern);
    // The old value is copied at once, since the pointer getenv returns need not stay valid after
    // setenv. The host was already built by the base fixture, so these tests rely on it reading
    // TMPDIR when a run starts.
    const char* old = getenv("TMPDIR");
    if (old) old_tmpdir = old;
    setenv("TMPDIR", temp.c_str(), 1);
    // Beside the folder, not in it, and not through it: a path through the folder names nothing once the
    // folder is gone, so the file could not be removed after it.
    const std::filesystem::path folder(temp);
    pid_file = folder.parent_path() / (folder.filename().string() + ".pid");
    host.settings().environment = {{"NIVREL_TEST_PID_FILE", pid_file}};
  }
  // Puts the variable back for the tests that follow in this process. An old value that was empty
  // is treated like none and removed.
  ~HostBounds() override {
    if (old_tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
  }
  // Runs before the destructor, while the paths are still known. Removal ignores errors, as many
  // tests write no pid file. The check then lists the parent folder and looks for the name there,
  // which is reliable even though the private folder is gone.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(pid_file, ignored);
    std::filesystem::remove_all(temp, ignored);
    const std::filesystem::path folder(temp);
    EXPECT_EQ(names_in(folder.parent_path()).count(folder.filename().string() + ".pid"), 0u)
        << "a pid file is left in " << folder.parent_path();
  }
  // Reads the pid that the test plug-in noted for the child it left behind. A missing or
  // unreadable file gives 0, so callers must check for a positive number before they use it: to
  // kill(), 0 means the caller's own process group.
  pid_t lingering_child() {
    std::ifstream file(pid_file);
    pid_t pid = 0;
    file >> pid;
    return pid;
  }

  std::string temp, old_tmpdir, pid_file;
};

TEST_F(HostBounds, APluginsChildrenEndWithItAndItsExitIsNoticedAtOnce) {
  // The child holds the pipe open after the plug-in has gone: waiting for
  // end of file would take the whole time limit.
  host.settings().time_limit = milliseconds(20'000);
  const struct {
    const char* procedure;
    std::string failure;
  } cases[] = {
      {"fork_and_exit", "the plug-in exited without returning (exit status 1)"},
      {"fork_and_return", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procedure);
    const Snapshot before = snapshot();
    const auto start = Clock::now();
    const RunReport report = host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, c.procedure, args());
    // Far below the 20 s limit, so a host that waited for the pipe to close would fail here. The
    // second row is a run that succeeds: the plug-in's child has to end then, too.
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_EQ(report.failure, c.failure);
    const pid_t child = lingering_child();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ended_soon(child)) << "the plug-in's child " << child << " is still running";
    if (!c.failure.empty()) expect_unchanged(before);
  }
}

// Sets one of the two limits short and the other long, so the failure shows which one acted. A
// silent plug-in reaches the wait limit. One that keeps reporting progress does not, as each
// message starts a new wait, and is stopped by the limit on the whole run.
TEST_F(HostBounds, TheTimeLimitsAreThoseOfTheSettings) {
  // Measured by the time actually waited: the defaults are far longer.
  const struct {
    const char* procedure;
    milliseconds wait_limit, run_limit;
    std::string failure;
    LimitReached limit;
  } cases[] = {
      {"add_alpha_then_hang", milliseconds(300), milliseconds(60'000), "the plug-in did not answer within 0.3 s",
       LimitReached::Wait},
      {"endless_progress", milliseconds(20'000), milliseconds(700), "the plug-in ran longer than the limit of 0.7 s",
       LimitReached::Run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procedure);
    host.settings().time_limit = c.wait_limit;
    host.settings().run_limit = c.run_limit;
    const Snapshot before = snapshot();
    const auto start = Clock::now();
    const RunReport report = host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, c.procedure, args());
    const double waited = seconds_since(start);
    // The shorter limit is the one that must act: 0.3 s in the first row and 0.7 s in the second.
    // The lower bound proves the host really waited that long; the 5 s on top leave room for a
    // loaded machine.
    const double limit = std::chrono::duration<double>(std::min(c.wait_limit, c.run_limit)).count();
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, limit + 5.0);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_EQ(report.limit_reached, c.limit);
    EXPECT_EQ(report.exit.describe(), "killed by signal 9 (Killed)");
    expect_unchanged(before);
  }
}

TEST_F(HostBounds, ARunCancelledThroughTheDescriptorStopsRollsBackAndCleansUp) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Both ends get an owner right away, so they are closed however the test leaves this function.
  UniqueFd cancel_read(ends[0]), cancel_write(ends[1]);
  host.settings().cancel_fd = cancel_read.get();
  host.settings().time_limit = milliseconds(30'000);

  // What a signal handler does: one byte into the pipe, mid-run, once the
  // plug-in has changed the image and gone quiet.
  const Snapshot before = snapshot();
  RunObserver observer;
  Clock::time_point cancelled;
  // Called in the midst of the run, when the plug-in has added alpha and reported progress. The
  // cancellation thus always meets a changed image, without a delay that would have to be guessed.
  observer.on_progress = [&](const ProgressEvent&) {
    cancelled = Clock::now();
    ASSERT_EQ(write(cancel_write.get(), "x", 1), 1);
  };
  RunReport report = host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, "add_alpha_show_progress_then_hang", args(), observer);
  EXPECT_LT(seconds_since(cancelled), 10.0);  // not the 30 s of the time limit
  EXPECT_EQ(report.failure, "the run was interrupted");
  EXPECT_TRUE(report.interrupted);
  EXPECT_EQ(report.calls_to("gimp-layer-add-alpha").size(), 1u);
  EXPECT_EQ(report.exit.describe(), "killed by signal 9 (Killed)");
  expect_unchanged(before);
  EXPECT_EQ(names_in(temp), std::set<std::string>{});

  // Once cancelled, a run does not even start.
  report = host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, "add_alpha_then_hang", args());
  EXPECT_EQ(report.failure, "the run was interrupted");
  EXPECT_TRUE(report.interrupted);
  EXPECT_EQ(report.exit.kind, ExitStatus::Kind::Running);  // never started
  const QueryReport query = host.query(NIVREL_TEST_MISBEHAVING_PLUGIN);
  EXPECT_EQ(query.failure, "the run was interrupted");
  EXPECT_TRUE(query.interrupted);
}

// Separates three things: how many calls are allowed, how many are kept, and what the observer
// sees. Of 2000 calls, 100 are kept and 1900 counted as omitted, and the next one ends the run.
// The observer still gets each event, so a progress display works on after the report has stopped
// growing.
TEST_F(HostBounds, APluginThatKeepsTalkingIsStoppedAndTheReportStaysBounded) {
  RunLimits& limits = host.settings().limits;
  limits.max_calls = 2000;
  limits.max_kept_entries = 100;
  limits.max_kept_bytes = 1 << 20;
  size_t observed = 0;
  RunObserver observer;
  observer.on_progress = [&](const ProgressEvent&) { ++observed; };

  RunReport report = host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, "endless_progress", args(), observer);
  EXPECT_EQ(report.failure, "the plug-in made more than 2000 calls into the host");
  EXPECT_EQ(report.calls.size(), 100u);
  EXPECT_EQ(report.omitted.calls, 1900u);
  EXPECT_EQ(report.progress.size(), 100u);
  EXPECT_EQ(report.omitted.progress, 1900u);
  EXPECT_EQ(observed, 2000u);  // the observer sees every event, kept or not
  EXPECT_EQ(report.progress[0].label, "Forever");
  EXPECT_NE(format_text(report).find("calls into the host: 2000 (the first 100 listed)\n"), std::string::npos);
  EXPECT_NE(format_json(report).find(R"("omitted":{"calls":1900,"progress":1900,)"), std::string::npos);

  // 64 KiB messages: the byte bound is reached long before the count.
  report = host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, "endless_messages", args());
  EXPECT_EQ(report.failure, "the plug-in made more than 2000 calls into the host");
  // The same text sits in the message list and in the arguments of the logged call, and both
  // copies count. One MiB holds at most sixteen pieces of 64 KiB across the two lists, so the
  // bytes run out well before the hundred entries. Kept and omitted must still add up to 2000.
  size_t kept_bytes = 0;
  for (const std::string& message : report.messages) kept_bytes += message.size();
  for (const ProcedureCall& call : report.calls) kept_bytes += call.args.at(0).text->size();
  EXPECT_LE(kept_bytes, size_t{1} << 20);
  EXPECT_GT(report.messages.size(), 0u);
  EXPECT_EQ(report.messages.size() + report.omitted.messages, 2000u);
  EXPECT_EQ(report.calls.size() + report.omitted.calls, 2000u);
}

// Tests the bounds in a real run, where the limit comes from the settings and the records already
// in the session count. The byte limit is 3 * 1048576 = 3145728, as the message says. At least one
// record must have been accepted first, so the unchanged store is the work of the roll-back.
TEST_F(HostBounds, StoringPastTheDataBoundsEndsTheRunAndKeepsTheStoreAsItWas) {
  host.settings().limits.max_data_records = 5;
  host.settings().limits.max_data_bytes = 3 << 20;
  const struct {
    const char* procedure;
    std::string failure;
  } cases[] = {
      // The store holds "kept" already: four more fit.
      {"endless_records", "the plug-in stored more than 5 data records"},
      {"large_records", "the plug-in stored more than 3145728 bytes of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procedure);
    const Snapshot before = snapshot();
    const RunReport report = host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, c.procedure, args());
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_FALSE(report.calls_to("gimp-procedural-db-set-data").empty());
    expect_unchanged(before);
  }
}

TEST_F(HostBounds, ARegistrationWithoutEndIsStopped) {
  const struct {
    const char* query;
    std::string failure;
  } cases[] = {
      {"endless_registrations", "the plug-in registered more than 50 procedures"},
      {"large_registrations", "the plug-in's registrations take more than 4194304 bytes"},
  };
  host.settings().limits.max_registrations = 50;
  host.settings().limits.max_registration_bytes = 4 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // A query names no procedure, so the test plug-in is told through its environment what to do.
    // The assignment replaces the whole list, including the pid file entry made by the fixture.
    host.settings().environment = {{"NIVREL_TEST_QUERY", c.query}};
    const QueryReport report = host.query(NIVREL_TEST_MISBEHAVING_PLUGIN);
    EXPECT_EQ(report.failure, c.failure);
    EXPECT_LE(report.procedures.size(), 50u);
  }
  // With the variable gone, the same plug-in registers normally. That query passes under the same
  // limits, which shows they stop the flood and not an ordinary registration.
  host.settings().environment = {};
  EXPECT_TRUE(host.query(NIVREL_TEST_MISBEHAVING_PLUGIN).succeeded());
}

TEST_F(HostBounds, TextThePluginSentCannotForgeALineOrReachTheTerminalRaw) {
  const RunReport report = host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, "forged_text", args());
  // The doubled backslashes stand for a backslash followed by a letter in the output: the newline
  // and the escape character from the plug-in appear as visible text, so the reason stays on one
  // line.
  EXPECT_EQ(report.failure,
            "protocol failure: PROC_RETURN for \"other\\nnivrel-run: the run succeeded\\x1b[0m\" while running "
            "\"forged_text\"");
  ASSERT_EQ(report.messages.size(), 1u);  // kept as sent; escaped where shown

  for (const std::string& shown : {format_text(report), format_json(report)}) {
    // Newline is the one control character allowed, as the reports use it themselves. The cast
    // matters where char is signed: the bytes of UTF-8 text would be negative and fail the
    // comparison.
    for (const char c : shown) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);  // the one-byte CSI of C1
    // No line may begin with the host's own prefix, or text from the plug-in could pass for a
    // message from the host.
    EXPECT_EQ(shown.find("\nnivrel-run:"), std::string::npos) << shown;
  }
  const std::string text = format_text(report);
  EXPECT_NE(text.find("  \"\\x1b[2J\\x1b]0;owned\\x07done\\nnivrel-run: the run succeeded\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  | \\x1b[32mnivrel-run: the run succeeded\\x1b[0m\n"), std::string::npos) << text;
}

// The children of `pid`, as /proc lists them.
std::vector<pid_t> children_of(pid_t pid) {
  // Lists the children started by the main thread of the process. If the file cannot be opened,
  // for instance because the process has ended, the list is empty.
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

TEST_F(HostBounds, AHostKilledOutrightTakesItsPluginAlongAndTheNextRunSweepsItsFolders) {
  const pid_t killed_host = fork();
  ASSERT_GE(killed_host, 0);
  // The fork has its own copy of the fixture's host and plays the host that gets killed. The _exit
  // keeps it from tidying up the parent's fixture should the run ever return.
  if (killed_host == 0) {
    host.settings().time_limit = milliseconds(60'000);
    host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, "add_alpha_then_hang", args());
    _exit(0);
  }
  // Wait until its run has made its folders and started the plug-in.
  std::vector<pid_t> plugin;
  // Waits up to about 5 s for both signs, the three folders and the plug-in process. Killing the
  // host sooner could find it before the plug-in exists, and there would be nothing to test.
  for (int i = 0; i < 500 && (names_in(temp).size() < 3 || plugin.empty()); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    plugin = children_of(killed_host);
  }
  ASSERT_EQ(names_in(temp).size(), 3u);  // swap, GIMP folder, cache folder
  ASSERT_EQ(plugin.size(), 1u);
  ::kill(killed_host, SIGKILL);
  // Collects the killed process, so that it has really ended and is no zombie when the next run
  // looks for folders without an owner.
  ASSERT_EQ(waitpid(killed_host, nullptr, 0), killed_host);

  EXPECT_TRUE(ended_soon(plugin[0])) << "the plug-in outlived its host";
  EXPECT_EQ(names_in(temp).size(), 3u);  // nobody was left to remove them
  const RunReport report = host.run(NIVREL_TEST_LIBGIMP_PLUGIN, "invert_in_shadow", args());
  EXPECT_TRUE(report.succeeded()) << report.failure;
  EXPECT_EQ(names_in(temp), std::set<std::string>{});
}

TEST_F(HostBounds, TemporaryFoldersNameTheirOwnerAndThoseOfEndedOwnersAreSwept) {
  // A process that has ended: its tag, taken while it ran.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  // The tag has to be read while the process runs, since its start time can no longer be looked up
  // afterwards. The child then gets killed and collected, which leaves a tag whose owner has
  // certainly ended.
  const std::string ended = owner_tag(child);
  ::kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const std::string running = owner_tag(getpid());
  ASSERT_FALSE(ended.empty());
  ASSERT_FALSE(running.empty());
  // The tag's fields: pid, start time, boot, pid namespace.
  auto with_field = [](const std::string& tag, size_t index, const std::string& value) {
    // Splits the tag at its dots, replaces one field and joins the four again. This gives tags of
    // the right form that differ from a real one in a single respect.
    std::vector<std::string> fields(1);
    for (char c : tag) {
      if (c == '.')
        fields.emplace_back();
      else
        fields.back().push_back(c);
    }
    fields.at(index) = value;
    return fields[0] + "." + fields[1] + "." + fields[2] + "." + fields[3];
  };
  // Needs a boot value that is not the present one, so it takes zeros unless the real tag has
  // them, and ones in that case.
  const std::string other_boot =
      with_field(ended, 2, ended.find(".00000000.") == std::string::npos ? "00000000" : "11111111");
  const std::string other_namespace = with_field(ended, 3, "1");  // pid 1's namespace on no real system

  // Lies outside the temporary folder and is reached through a link whose name looks like that of
  // a folder to sweep. If the sweep followed the link, the file inside would be lost.
  const std::string elsewhere = temp + "-elsewhere";
  std::filesystem::create_directories(elsewhere + "/inside");
  std::ofstream(elsewhere + "/inside/file") << "keep";
  // Gives each folder a subfolder with a file, so that sweeping it takes a recursive removal;
  // removing an empty directory would not do.
  auto make_dir = [&](const std::string& name) {
    std::filesystem::create_directories(temp + "/" + name + "/sub");
    std::ofstream(temp + "/" + name + "/sub/file") << "x";
  };
  make_dir("nivrel-swap-" + ended + "-Ab12Cd");
  make_dir("nivrel-gimp-directory-" + ended + "-Zz9Yy8");
  make_dir("nivrel-swap-" + other_boot + "-Qq1Ww2");
  make_dir("nivrel-swap-" + running + "-Ee3Rr4");       // its owner runs
  make_dir("nivrel-swap-" + other_namespace + "-Nn1Ss2");  // its owner's pid means nothing here
  make_dir("nivrel-swap-Tt5Yy6");                       // names no owner
  make_dir("nivrel-swap-1x2.3.abc.4-Uu7Ii8");           // not a tag
  make_dir("other-swap-" + ended + "-Oo9Pp0");          // not ours
  std::filesystem::create_directory_symlink(elsewhere, temp + "/nivrel-swap-" + ended + "-Link00");
  std::ofstream(temp + "/nivrel-swap-" + ended + "-File00") << "a file";
  // Giving a folder to another user takes root, so this row is left out otherwise. It matters most
  // under root, where the file system would not stop the sweep from removing a stranger's folder.
  const bool can_chown = geteuid() == 0;
  if (can_chown) {
    make_dir("nivrel-swap-" + ended + "-Other0");
    ASSERT_EQ(chown((temp + "/nivrel-swap-" + ended + "-Other0").c_str(), 4242, 4242), 0);
  }

  // A run sweeps before it starts.
  const RunReport report = host.run(NIVREL_TEST_LIBGIMP_PLUGIN, "invert_in_shadow", args());
  ASSERT_TRUE(report.succeeded()) << report.failure;

  // What must be left. Missing from it are the first three folders made: two whose owner has ended
  // and one from another boot. Anything in doubt stays: a running owner, another namespace, a name
  // without a proper tag, a link, a plain file.
  std::set<std::string> expected = {
      "nivrel-swap-" + running + "-Ee3Rr4", "nivrel-swap-" + other_namespace + "-Nn1Ss2", "nivrel-swap-Tt5Yy6",
      "nivrel-swap-1x2.3.abc.4-Uu7Ii8",
      "other-swap-" + ended + "-Oo9Pp0",   "nivrel-swap-" + ended + "-Link00", "nivrel-swap-" + ended + "-File00"};
  if (can_chown) expected.insert("nivrel-swap-" + ended + "-Other0");
  EXPECT_EQ(names_in(temp), expected);
  EXPECT_TRUE(std::filesystem::exists(elsewhere + "/inside/file"));
  std::filesystem::remove_all(elsewhere);

  // The run's own folders, seen from a stand-in that stops midway, carry this process's tag.
  host.settings().time_limit = milliseconds(300);
  // The names present before the run, so that the watcher records just the folders this run adds.
  const std::set<std::string> before_run = names_in(temp);
  std::set<std::string> seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    // Looks every 20 ms, while the hanging plug-in keeps its folders there for about 300 ms, so
    // the watcher has several chances to see them.
    while (!done) {
      for (const std::string& name : names_in(temp))
        if (!before_run.count(name)) seen.insert(name);
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  host.run(NIVREL_TEST_MISBEHAVING_PLUGIN, "add_alpha_then_hang", args());
  done = true;
  // The set has no lock. Joining first makes sure the watcher has finished with it before this
  // thread reads it.
  watcher.join();
  EXPECT_EQ(names_in(temp), before_run);
  ASSERT_EQ(seen.size(), 3u);
  for (const std::string& name : seen) {
    // rfind with position 0 tests for a prefix. Each name must carry the tag of this process,
    // which is what lets a later run decide whether its owner is still there.
    const bool swap = name.rfind("nivrel-swap-" + running + "-", 0) == 0;
    const bool gimp = name.rfind("nivrel-gimp-directory-" + running + "-", 0) == 0;
    const bool cache = name.rfind("nivrel-plugin-cache-" + running + "-", 0) == 0;
    EXPECT_TRUE(swap || gimp || cache) << name;
  }
}

}  // namespace
}  // namespace host
