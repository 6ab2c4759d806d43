// The wire codec against hand-written bytes: encodings, round trips and refusals.
#include "host/wire2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace host::wire2 {
namespace {

using Bytes = std::vector<uint8_t>;

::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  // Reporting through an AssertionResult puts both strings into the failure output, so a wrong
  // refusal can be read straight from the log. A plain bool inside EXPECT_TRUE would print only
  // that it was false.
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not contain \"" << part << "\"";
}

// Joins the parts in the order given. Because each part is a Bytes, braced literals such as {'p',
// 0} can stand beside be32() results in one call.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Most significant byte first, by shifts, so the result does not depend on the byte order of the
// machine running the test. For example 258 gives 0, 0, 1, 2.
Bytes be32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Beyond returning the message, this checks that decoding stopped exactly at the end of the input.
// The check is an EXPECT, not an ASSERT, so the message still reaches the caller and its
// comparison runs as well.
Message decode_whole(const Bytes& bytes, DecodeLimits limits = {}) {
  BufferSource source(bytes);
  Message m = decode(source, limits);
  EXPECT_EQ(source.remaining(), 0u) << "bytes left after the message";
  return m;
}

// Turns a refusal into text that can be compared. Only ProtocolError is caught, so an exception of
// another type escapes and fails the test instead of passing for a refusal. Bytes left over after
// an accepted message are not looked at here.
std::string refusal(const Bytes& bytes, DecodeLimits limits = {}) {
  BufferSource source(bytes);
  try {
    decode(source, limits);
  } catch (const ProtocolError& e) {
    return e.what();
  }
  return "(accepted)";
}

// The value stays a full int32 in the parameter and only the type is changed, so narrowing is left
// to the encoder: -2 goes out as 0xFF, 0xFE and must come back as -2.
Param int16(int32_t v) { Param p = Param::int32(v); p.type = ParamType::Int16; return p; }
// Goes through int32 so that 200 can be held as it is. One byte on the wire, 0xC8, has to decode
// to 200 and not to -56.
Param int8(int32_t v) { Param p = Param::int32(v); p.type = ParamType::Int8; return p; }
// Sets the elements but no count. An array's length travels in the INT32 parameter before it, so a
// caller has to put a matching Param::int32 in front, as the array cases in the table do.
Param ints(ParamType t, std::vector<int32_t> v) { Param p; p.type = t; p.integers = std::move(v); return p; }
Param reals(std::vector<double> v) { Param p; p.type = ParamType::FloatArray; p.reals = std::move(v); return p; }
// An entry of std::nullopt and an entry of "" are different values: the first is written as length
// 0, the second as length 1 followed by the NUL.
Param texts(std::vector<Text> v) { Param p; p.type = ParamType::StringArray; p.texts = std::move(v); return p; }
Param colors(std::vector<Color> v) { Param p; p.type = ParamType::ColorArray; p.colors = std::move(v); return p; }
// With std::nullopt the type is still PARASITE but there is nothing to describe, and on the wire
// only a null name follows the type code, with no flags or size.
Param parasite(std::optional<Parasite> v) { Param p; p.type = ParamType::Parasite; p.parasite = std::move(v); return p; }

// ---------------------------------------------------------------- parameters

// PROC_RUN "p", then the list: the bytes below are the list itself.
const Bytes kRunHeader = {0, 0, 0, 5, /* name */ 0, 0, 0, 2, 'p', 0};

// The list leaves out the message type and procedure name, which the test adds from kRunHeader. A
// new case therefore needs only its own count and parameters.
struct ParamCase {
  const char* label;
  std::vector<Param> params;
  Bytes list;  // count, then type code and value of each parameter
};

// Each expected list is spelled out by hand instead of being built by the encoder, so it is an
// independent reference. Doubles are big-endian IEEE 754: -2.5 is -1.25 * 2^1, which gives the
// exponent field 0x400, with the sign 0xC00, and the fraction .25 as the next digit 4, hence 0xC0,
// 0x04 and six zeros. In the last case the count -5 survives as a parameter while the array after
// it has no bytes.
const std::vector<ParamCase> kParamCases = {
    {"int32", {Param::int32(-2)}, {0, 0, 0, 1, /*INT32*/ 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}},
    {"int16", {int16(-2)}, {0, 0, 0, 1, /*INT16*/ 0, 0, 0, 1, 0xFF, 0xFE}},
    {"int8 is unsigned", {int8(200)}, {0, 0, 0, 1, /*INT8*/ 0, 0, 0, 2, 0xC8}},
    {"float", {Param::real_number(-2.5)}, {0, 0, 0, 1, /*FLOAT*/ 0, 0, 0, 3, 0xC0, 0x04, 0, 0, 0, 0, 0, 0}},
    {"string", {Param::string("hi")}, {0, 0, 0, 1, /*STRING*/ 0, 0, 0, 4, 0, 0, 0, 3, 'h', 'i', 0}},
    {"empty string", {Param::string("")}, {0, 0, 0, 1, 0, 0, 0, 4, /*length 1*/ 0, 0, 0, 1, 0}},
    {"null string", {Param::string(std::nullopt)}, {0, 0, 0, 1, 0, 0, 0, 4, /*length 0*/ 0, 0, 0, 0}},
    {"int32array",
     {Param::int32(2), ints(ParamType::Int32Array, {1, -1})},
     {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, /*INT32ARRAY*/ 0, 0, 0, 5, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"int16array",
     {Param::int32(2), ints(ParamType::Int16Array, {258, -2})},
     {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, /*INT16ARRAY*/ 0, 0, 0, 6, 0x01, 0x02, 0xFF, 0xFE}},
    {"int8array",
     {Param::int32(3), Param::byte_array({0xAB, 0x00, 0xFF})},
     {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, /*INT8ARRAY*/ 0, 0, 0, 7, 0xAB, 0x00, 0xFF}},
    {"floatarray",
     {Param::int32(2), reals({1.0, 0.5})},
     {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, /*FLOATARRAY*/ 0, 0, 0, 8,
      0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0}},
    {"stringarray with null and empty",
     {Param::int32(3), texts({std::string("a"), std::nullopt, std::string("")})},
     {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, /*STRINGARRAY*/ 0, 0, 0, 9,
      0, 0, 0, 2, 'a', 0, /*null*/ 0, 0, 0, 0, /*empty*/ 0, 0, 0, 1, 0}},
    {"color",
     {Param::color({1.0, 0.5, 0.0, 0.25})},
     {0, 0, 0, 1, /*COLOR*/ 0, 0, 0, 10, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0xD0, 0, 0, 0, 0, 0, 0}},
    {"identifiers",
     {Param::id(ParamType::Item, 1), Param::id(ParamType::Display, 2), Param::id(ParamType::Image, 3),
      Param::id(ParamType::Layer, 4), Param::id(ParamType::Channel, 5), Param::id(ParamType::Drawable, -1),
      Param::id(ParamType::Selection, 7), Param::id(ParamType::Vectors, 0x01020304)},
     {0, 0, 0, 8, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0, 0, 12, 0, 0, 0, 2, 0, 0, 0, 13, 0, 0, 0, 3,
      0, 0, 0, 14, 0, 0, 0, 4, 0, 0, 0, 15, 0, 0, 0, 5, 0, 0, 0, 16, 0xFF, 0xFF, 0xFF, 0xFF,
      0, 0, 0, 17, 0, 0, 0, 7, 0, 0, 0, 19, 0x01, 0x02, 0x03, 0x04}},
    {"colorarray",
     {Param::int32(1), colors({{0.0, 0.0, 0.0, 1.0}})},
     {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, /*COLORARRAY*/ 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
    {"parasite",
     {parasite(Parasite{"q", 1, {9, 8}})},
     {0, 0, 0, 1, /*PARASITE*/ 0, 0, 0, 20, 0, 0, 0, 2, 'q', 0, /*flags*/ 0, 0, 0, 1, /*size*/ 0, 0, 0, 2, 9, 8}},
    {"null parasite", {parasite(std::nullopt)}, {0, 0, 0, 1, 0, 0, 0, 20, /*null name*/ 0, 0, 0, 0}},
    {"status", {Param::status(Status::Success)}, {0, 0, 0, 1, /*STATUS*/ 0, 0, 0, 21, 0, 0, 0, 3}},
    {"no parameters", {}, {0, 0, 0, 0}},
    {"negative count is an empty array",
     {Param::int32(-5), Param::byte_array({})},
     {0, 0, 0, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFB, 0, 0, 0, 7}},
};

// Both directions are held against the same fixed bytes. A plain round trip would also pass if
// encoder and decoder shared one mistake, such as swapped fields.
TEST(WireParams, EncodeAndDecodeEveryType) {
  for (const ParamCase& c : kParamCases) {
    SCOPED_TRACE(c.label);
    const Message message = proc_run("p", c.params);
    const Bytes bytes = cat({kRunHeader, c.list});
    EXPECT_EQ(encode(message), bytes);
    EXPECT_EQ(decode_whole(bytes), message);
  }
}

// Round-trip comparisons rely on this equality: a decoded parameter fills just the members its
// type uses, so leftovers in the others must not count.
TEST(WireParams, EqualityLooksOnlyAtTheTypesMember) {
  Param a = Param::int32(5);
  Param b = a;
  b.real = 3;
  b.text = "x";
  b.bytes = {1};
  EXPECT_EQ(a, b);
  // The integer is still 5 on both sides, so the inequality has to come from the type itself.
  b.type = ParamType::Drawable;
  EXPECT_NE(a, b);
  Param s = Param::string(std::nullopt), e = Param::string("");
  // A leftover integer on a STRING must not matter, while null against empty text must. Once both
  // texts are null the two are equal, although the 9 is still there.
  s.integer = 9;
  EXPECT_NE(s, e);
  e.text = std::nullopt;
  EXPECT_EQ(s, e);
  Param odd = Param::int32(1), other = odd;  // a type outside the protocol: every member counts
  odd.type = other.type = static_cast<ParamType>(99);
  other.reals = {1};
  EXPECT_NE(odd, other);
}

// ---------------------------------------------------------------- messages

Config distinct_config() {
  // Neighbouring fields get different values, so two fields written in the wrong order change the
  // bytes. The values also probe width and sign: the timestamp lies above the int32 range,
  // tile_cache_size has eight different bytes, and the three strings app_name, wm_class and
  // display_name cover text, null and empty.
  Config c;
  c.tile_width = 64;
  c.tile_height = 32;
  c.shm_id = -1;
  c.check_size = 1, c.check_type = 2, c.show_help_button = 3, c.use_cpu_accel = 4, c.use_opencl = 5;
  c.export_exif = 6, c.export_xmp = 7, c.export_iptc = 8, c.export_profile = 9, c.show_tooltips = -1;
  c.min_colors = 144;
  c.gdisp_id = 7;
  c.app_name = "app";
  c.wm_class = std::nullopt;
  c.display_name = "";
  c.monitor_number = 2;
  c.timestamp = 0xDEADBEEF;
  c.icon_theme_dir = "i";
  c.tile_cache_size = 0x0102030405060708;
  c.swap_path = "/tmp";
  c.num_processors = 4;
  c.swap_compression = "fast";
  return c;
}

// The version word comes right after the message type although distinct_config() sets no such
// field. String lengths include the NUL, so "app" is written with length 4.
TEST(WireMessages, ConfigByteLayout) {
  const Bytes expected = {
      0, 0, 0, 1,                                  // CONFIG
      0, 0, 0, 0x1A,                               // version
      0, 0, 0, 64, 0, 0, 0, 32,                    // tile_width, tile_height
      0xFF, 0xFF, 0xFF, 0xFF,                      // shm_ID -1
      1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF,             // check_size .. show_tooltips (int8 each)
      0, 0, 0, 144, 0, 0, 0, 7,                    // min_colors, gdisp_ID
      0, 0, 0, 4, 'a', 'p', 'p', 0,                // app_name
      0, 0, 0, 0,                                  // wm_class: null
      0, 0, 0, 1, 0,                               // display_name: ""
      0, 0, 0, 2, 0xDE, 0xAD, 0xBE, 0xEF,          // monitor_number, timestamp
      0, 0, 0, 2, 'i', 0,                          // icon_theme_dir
      1, 2, 3, 4, 5, 6, 7, 8,                      // tile_cache_size (uint64)
      0, 0, 0, 5, '/', 't', 'm', 'p', 0,           // swap_path
      0, 0, 0, 4,                                  // num_processors
      0, 0, 0, 5, 'f', 'a', 's', 't', 0,           // swap_compression
  };
  EXPECT_EQ(encode(config(distinct_config())), expected);
  EXPECT_EQ(decode_whole(expected), config(distinct_config()));
}

TEST(WireMessages, ExactLayouts) {
  TileData read;
  read.drawable_id = 2, read.tile_num = 3, read.shadow = 1, read.bpp = 1, read.width = 2, read.height = 1;
  read.pixels = {0xAA, 0xBB};
  // Same geometry as the tile above, but the pixels are taken to lie in shared memory. They have
  // to be cleared, because the message ends after use_shm and a decoded message would have none to
  // compare.
  TileData shm = read;
  shm.use_shm = 1;
  shm.pixels.clear();
  // Fields left unset are written as empty strings, length 1 and a NUL, and not as null ones. Both
  // counts, nparams and nreturn_vals, come before the first definition, so the decoder knows both
  // before it reads either list.
  ProcInstall install;
  install.name = "n";
  install.type = 1;
  install.params = {{ParamType::Int32, "run-mode", "d"}};
  const struct {
    Message message;
    Bytes bytes;
  } cases[] = {
      {quit(), {0, 0, 0, 0}},
      {tile_ack(), {0, 0, 0, 3}},
      {Message{MessageType::HasInit, {}}, {0, 0, 0, 12}},
      {tile_req({-1, 0, 0}), {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
      {tile_data(read), {0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, /*bpp*/ 0, 0, 0, 1, /*w*/ 0, 0, 0, 2,
                         /*h*/ 0, 0, 0, 1, /*use_shm*/ 0, 0, 0, 0, 0xAA, 0xBB}},
      {tile_data(shm), {0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2,
                        0, 0, 0, 1, /*use_shm*/ 0, 0, 0, 1 /* no pixels */}},
      {Message{MessageType::ProcUninstall, ProcUninstall{"n"}}, {0, 0, 0, 10, 0, 0, 0, 2, 'n', 0}},
      {Message{MessageType::ProcInstall, install},
       {0, 0, 0, 9, 0, 0, 0, 2, 'n', 0, /* blurb .. image_types: "" */ 0, 0, 0, 1, 0, 0, 0, 0, 1, 0,
        0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0,
        /*type*/ 0, 0, 0, 1, /*nparams*/ 0, 0, 0, 1, /*nreturn_vals*/ 0, 0, 0, 0,
        /*INT32*/ 0, 0, 0, 0, 0, 0, 0, 9, 'r', 'u', 'n', '-', 'm', 'o', 'd', 'e', 0, 0, 0, 0, 2, 'd', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.message.type));
    EXPECT_EQ(encode(c.message), c.bytes);
    EXPECT_EQ(decode_whole(c.bytes), c.message);
  }
}

// Covers the type codes 0 to 12, with TILE_DATA in both its forms. The contents must obey the
// codec's own rules or encoding would throw: 3 bytes * 2 * 2 gives the 12 pixel bytes, and the
// byte array of two follows an INT32 of 2.
std::vector<Message> one_of_each_type() {
  TileData pixels;
  pixels.drawable_id = 5, pixels.tile_num = 7, pixels.bpp = 3, pixels.width = 2, pixels.height = 2;
  pixels.pixels = Bytes(12, 0x5A);
  TileData shm;
  shm.drawable_id = -1, shm.use_shm = 1;
  ProcInstall install{"plug-in-nivrel", "blurb", "help", "author", "(c)", "2024", "<Image>/Filters/N",
                      "RGB*", 1,
                      {{ParamType::Int32, "run-mode", "mode"}, {ParamType::Image, "image", ""},
                       {ParamType::Drawable, "drawable", "d"}},
                      {{ParamType::Int32, "n", "bytes"}}};
  const std::vector<Param> args = {Param::int32(1), Param::id(ParamType::Image, 1),
                                   Param::id(ParamType::Drawable, 2), Param::string("x"),
                                   Param::int32(2), Param::byte_array({1, 2})};
  return {
      quit(),
      config(Config{}),
      tile_req({3, 9, 1}),
      tile_ack(),
      tile_data(pixels),
      tile_data(shm),
      proc_run("plug-in-nivrel", args),
      proc_return("gimp-drawable-width", {Param::status(Status::Success), Param::int32(640)}),
      Message{MessageType::TempProcRun, ProcCall{"temp", args}},
      Message{MessageType::TempProcReturn, ProcCall{"temp", {Param::status(Status::CallingError)}}},
      Message{MessageType::ProcInstall, install},
      Message{MessageType::ProcUninstall, ProcUninstall{"plug-in-nivrel"}},
      Message{MessageType::ExtensionAck, {}},
      Message{MessageType::HasInit, {}},
  };
}

// Cutting at each length from 0 to one byte short of the whole puts the end of input inside every
// field once. Each cut must be reported as truncation, not as some other error and not as a
// shorter valid message.
TEST(WireMessages, EveryTypeRoundTripsAndEveryPrefixIsTruncated) {
  for (const Message& m : one_of_each_type()) {
    SCOPED_TRACE(name_of(m.type));
    const Bytes bytes = encode(m);
    EXPECT_EQ(decode_whole(bytes), m);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      EXPECT_TRUE(Contains(refusal(Bytes(bytes.begin(), bytes.begin() + cut)), "truncated input"));
    }
  }
}

// Messages carry no overall length, so a decoder that read one byte too many or too few would
// spoil the next message. Decoding the whole sequence from one source shows that each call stops
// where the next begins.
TEST(WireMessages, AStreamDecodesMessageAfterMessage) {
  Bytes stream = {0xEE};  // encode appends: what is already there stays
  for (const Message& m : one_of_each_type()) encode(m, stream);
  EXPECT_EQ(stream.front(), 0xEE);
  // The marker byte is not part of any message and has to go before decoding, or the first type
  // code would be read one byte off.
  stream.erase(stream.begin());
  BufferSource source(stream);
  for (const Message& m : one_of_each_type()) EXPECT_EQ(decode(source), m);
  EXPECT_EQ(source.remaining(), 0u);
}

// Names in these messages are plain strings that cannot hold null, so null becomes "". This is
// tested in one direction only, since encoding the result would write length 1 and a NUL in place
// of length 0.
TEST(WireMessages, NullStringsInNamesDecodeAsEmpty) {
  Bytes install = {0, 0, 0, 9};
  for (int i = 0; i < 8; ++i) install = cat({install, be32(0)});  // eight null strings
  // After the eight strings come the type 1 and two counts of zero, which end the message with no
  // definitions.
  install = cat({install, be32(1), be32(0), be32(0)});
  ProcInstall expected;
  expected.type = 1;
  EXPECT_EQ(decode_whole(install), (Message{MessageType::ProcInstall, expected}));
  EXPECT_EQ(decode_whole({0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0}), proc_return("", {}));
}

// ---------------------------------------------------------------- refusals

struct Refusal {
  const char* label;
  Bytes bytes;
  // A part of the expected message, not all of it, so the entries can pin down just the words that
  // identify the refusal.
  const char* says;
  // The default is 16384 bytes, exactly what kTile64 announces. Lowering it by one, as one entry
  // does, is enough to have that tile refused.
  size_t max_tile_bytes = 64 * 64 * 4;
};

// Only the header of a tile: 4 * 64 * 64 promises 16384 pixel bytes, but none are here. Used alone
// with a lower limit it must fail on the size; followed by 100 bytes it must fail as truncated.
const Bytes kTile64 = {0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, /*bpp*/ 0, 0, 0, 4,
                       /*w*/ 0, 0, 0, 64, /*h*/ 0, 0, 0, 64, /*use_shm*/ 0, 0, 0, 0};

// Many entries stop right after the offending length or count. If the decoder tried to read on
// before checking, it would report truncated input and the expected text would not match. In the
// overflow entry three factors of 2^32 - 1 come to nearly 2^96, which does not fit 64 bits, so the
// size must be recognised as too large before a wrapped product is used.
const std::vector<Refusal> kRefusals = {
    {"unknown message type", be32(99), "unknown message type 99"},
    {"first type past the table", be32(13), "unknown message type 13"},
    {"unknown parameter type", cat({kRunHeader, be32(1), be32(22)}), "PROC_RUN: parameter 0: unknown parameter type 22"},
    {"unknown definition type",
     cat({be32(9), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0), be32(1), be32(1),
          be32(0), be32(99)}),
     "unknown parameter type 99"},
    {"string over the limit (nothing allocated or read)", cat({be32(10), be32(5000000)}),
     "string of 5000000 bytes exceeds the limit"},
    {"string one byte over", cat({be32(10), be32(kMaxStringBytes + 1)}), "exceeds the limit"},
    {"string without its NUL", {0, 0, 0, 10, 0, 0, 0, 2, 'a', 'b'}, "does not end in a NUL"},
    {"parameter count over the limit", cat({kRunHeader, be32(kMaxParams + 1)}), "parameter count of 1025 exceeds"},
    {"definition count over the limit",
     cat({be32(9), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0), be32(1),
          be32(kMaxParams + 1), be32(0)}),
     "parameter definition count of 1025 exceeds the limit"},
    {"return value definition count over the limit",
     cat({be32(9), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0), be32(0), be32(1), be32(0),
          be32(kMaxParams + 1)}),
     "return value definition count of 1025 exceeds the limit"},
    {"array over the limit", cat({kRunHeader, be32(2), be32(0), be32(kMaxArrayLength + 1), be32(7)}),
     "INT8ARRAY of 1048577 elements exceeds the limit"},
    {"string array over the limit", cat({kRunHeader, be32(2), be32(0), be32(0x7FFFFFFF), be32(9)}),
     "exceeds the limit"},
    {"parasite over the limit", cat({kRunHeader, be32(1), be32(20), be32(2), {'p', 0}, be32(0), be32(0xFFFFFFFF)}),
     "parasite of 4294967295 bytes exceeds the limit"},
    {"array in first place", cat({kRunHeader, be32(1), be32(5)}), "INT32ARRAY in first place"},
    {"array after a non-INT32", cat({kRunHeader, be32(2), be32(1), {0, 3}, be32(7)}),
     "INT8ARRAY is preceded by INT16"},
    {"array after a STATUS", cat({kRunHeader, be32(2), be32(21), be32(3), be32(8)}), "preceded by STATUS"},
    {"tile pixels over the limit", kTile64, "(16384 bytes) exceeds the limit of 16383", 16383},
    {"tile size that overflows", cat({be32(4), be32(1), be32(0), be32(0), be32(~0u), be32(~0u), be32(~0u), be32(0)}),
     "over 2^64"},
    {"tile pixels cut short", cat({kTile64, Bytes(100)}), "TILE_DATA: truncated input"},
    {"empty input", {}, "truncated input"},
};

TEST(WireRefusals, MalformedInputIsAProtocolError) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.label);
    EXPECT_TRUE(Contains(refusal(r.bytes, DecodeLimits{r.max_tile_bytes}), r.says));
  }
}

// Counterpart to the one-past-the-limit entries above: each bound is inclusive, so a value equal
// to it must pass.
TEST(WireRefusals, LimitsThemselvesAreAccepted) {
  Param longest = Param::string(std::string(kMaxStringBytes - 1, 'x'));  // NUL makes it kMaxStringBytes
  std::vector<Param> many(kMaxParams, Param::int32(0));
  // The elements are nonzero so that an array merely resized and not filled would not compare
  // equal. Its count has to precede it as an INT32, which the loop below adds.
  Param widest = ints(ParamType::Int32Array, std::vector<int32_t>(kMaxArrayLength, -7));
  TileData tile;
  tile.bpp = 4, tile.width = 64, tile.height = 64;
  tile.pixels = Bytes(16384, 1);
  TileData shm_tile;  // no pixels follow, so no size limit applies
  shm_tile.bpp = shm_tile.width = shm_tile.height = 0xFFFFFFFF;
  // The low byte of 0x100 is zero, so a flag narrowed to eight bits would read as unset and the
  // decoder would look for pixels that are not there.
  shm_tile.use_shm = 0x100;  // any value but 0
  for (const Message& m : {proc_run("p", {longest}), proc_run("p", many),
                           proc_run("p", {Param::int32(kMaxArrayLength), widest}), tile_data(tile),
                           tile_data(shm_tile)}) {
    SCOPED_TRACE(name_of(m.type));
    EXPECT_EQ(decode_whole(encode(m), DecodeLimits{16384}), m);
  }
}

TEST(WireRefusals, OneMessageMayTakeOnlySoMuchMemoryOnceDecoded) {
  // Each part is within its own bound; together they are not. A null string
  // is four bytes on the wire and several times that in memory.
  const Param many_nulls = [] {
    Param p;
    p.type = ParamType::StringArray;
    // Comes to 4 MiB on the wire. The budget of 16777216 bytes leaves 16 bytes for each of the
    // 1048576 entries, and an optional string needs more than that.
    p.texts.assign(kMaxArrayLength, std::nullopt);
    return p;
  }();
  const std::string four_mib(kMaxStringBytes - 1, 's');
  constexpr size_t kBudget = limits::kMaxMessageBytes;
  // The parameter index is part of the expected text, so the test also fixes where in the list the
  // budget runs out.
  auto too_much = [](int param) {
    return "PROC_RUN: parameter " + std::to_string(param) +
           ": message takes more than the limit of 16777216 bytes once decoded";
  };
  // A longest string is 4 MiB and the budget 16 MiB. Four strings alone would use it up, leaving
  // nothing for the parameters themselves, so the refusal comes at index 3; three strings take 12
  // MiB and pass. With 20 parameters and 2000 bytes there are 100 bytes for each, and the error
  // names no parameter because it concerns the list as a whole.
  const struct {
    const char* what;
    Message message;
    size_t budget;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"a million null strings", proc_run("p", {Param::int32(kMaxArrayLength), many_nulls}), kBudget, too_much(1)},
      {"five longest strings", proc_run("p", std::vector<Param>(5, Param::string(four_mib))), kBudget, too_much(3)},
      {"three longest strings", proc_run("p", std::vector<Param>(3, Param::string(four_mib))), kBudget, ""},
      {"parameters past a small budget", proc_run("p", std::vector<Param>(20, Param::int32(1))), 2000,
       "PROC_RUN: message takes more than the limit of 2000 bytes once decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeLimits limits;
    limits.max_message_bytes = c.budget;
    const Bytes bytes = encode(c.message);
    // Accepted cases are compared in full, so a message near the budget must also arrive
    // undamaged.
    if (c.refusal.empty())
      EXPECT_EQ(decode_whole(bytes, limits), c.message);
    else
      EXPECT_EQ(refusal(bytes, limits), c.refusal);
  }
}

// Counts the calls decoding makes into its source.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(const Bytes& bytes) : inner_(bytes) {}
  // One call counts as one, whatever its size; that is what separates a bulk read from a loop over
  // single elements.
  void read(uint8_t* into, size_t size) override {
    ++calls;
    inner_.read(into, size);
  }
  int calls = 0;

 private:
  BufferSource inner_;
};

// Reading element by element would take at least 16384 calls for the tile and 100000 for either
// array. The bound of 200 leaves room for the header fields and for reading large data in blocks,
// so it does not tie the decoder to one block size.
TEST(WireDecode, PixelsAndByteArraysAreReadInBulk) {
  TileData tile;
  tile.bpp = 4, tile.width = 64, tile.height = 64;
  tile.pixels = Bytes(16384, 3);
  for (const Message& m : {tile_data(tile), proc_run("p", {Param::int32(100000), Param::byte_array(Bytes(100000))}),
                           proc_run("p", {Param::int32(100000), reals(std::vector<double>(100000, 1.5))})}) {
    const Bytes bytes = encode(m);
    CountingSource source(bytes);
    EXPECT_EQ(decode(source, DecodeLimits{16384}), m);
    EXPECT_LT(source.calls, 200) << name_of(m.type);
  }
}

// ---------------------------------------------------------------- encoder misuse

TEST(WireEncode, RefusesMessagesItCannotWriteFaithfully) {
  // 4 * 2 * 2 asks for 16 bytes and only 15 are given. Written as it is, the message would make
  // the reader take its last pixel byte from whatever follows.
  TileData short_tile;
  short_tile.bpp = 4, short_tile.width = 2, short_tile.height = 2;
  short_tile.pixels = Bytes(15);
  // A COLOR parameter has room for one colour on the wire, so a second one would be lost without
  // notice. The encoder has to throw instead.
  Param two_colors = Param::color({});
  two_colors.colors.push_back({});
  const Message bad[] = {
      tile_data(short_tile),
      Message{MessageType::ProcRun, Config{}},  // body of the wrong kind
      Message{MessageType::Quit, TileReq{}},
      proc_run("p", {two_colors}),
      Message{static_cast<MessageType>(99), {}},
  };
  for (const Message& m : bad) {
    // The buffer starts with content because encode appends: after a failure neither the old bytes
    // may be lost nor a half-written message remain, or a stream holding earlier messages would be
    // spoiled.
    Bytes out = {1, 2};
    EXPECT_THROW(encode(m, out), std::invalid_argument);
    EXPECT_EQ(out, (Bytes{1, 2})) << "a failed encode leaves the buffer as it was";
  }
}

// Values just past the end of each table, 13 for messages and 22 for parameters, must give a
// printable fallback, since error texts and traces are built from these names.
TEST(WireNames, MessageAndParameterNames) {
  EXPECT_STREQ(name_of(MessageType::TempProcReturn), "TEMP_PROC_RETURN");
  EXPECT_STREQ(name_of(MessageType::HasInit), "HAS_INIT");
  EXPECT_STREQ(name_of(static_cast<MessageType>(13)), "unknown");
  EXPECT_STREQ(name_of(ParamType::ColorArray), "COLORARRAY");
  EXPECT_STREQ(name_of(ParamType::Status), "STATUS");
  EXPECT_STREQ(name_of(static_cast<ParamType>(22)), "unknown");
}

}  // namespace
}  // namespace host::wire2
