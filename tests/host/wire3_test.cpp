// The libgimp-3.0 codec against hand-written bytes: layouts, round trips,
// truncation and refusals.
#include "host/wire3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace host::wire3 {
namespace {

using Bytes = std::vector<uint8_t>;

// Lets an expected message be written as a sequence of fields, each part appended in the order
// given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// The length counts the closing NUL: "p" becomes 0, 0, 0, 2, 'p', 0, and an empty string still has
// length 1.
Bytes str(const std::string& s) {
  return cat({be32(static_cast<uint32_t>(s.size() + 1)), Bytes(s.begin(), s.end()), {0}});
}
// A null string is a length of 0 with nothing after it, not even a NUL, which keeps it distinct
// from str("").
const Bytes kNull = be32(0);

// Also checks that nothing is left in the source, so a decoder that stops early is noticed even
// when the message compares equal.
Message decode_whole(const Bytes& bytes, DecodeLimits limits = {}) {
  BufferSource source(bytes);
  Message m = wire3::decode(source, limits);
  EXPECT_EQ(source.remaining(), 0u) << "bytes left after the message";
  return m;
}

// Returns the full error text so that tests can compare it exactly. Exceptions other than
// ProtocolError pass through and fail the test.
std::string refusal(const Bytes& bytes, DecodeLimits limits = {}) {
  BufferSource source(bytes);
  try {
    wire3::decode(source, limits);
  } catch (const ProtocolError& e) {
    return e.what();
  }
  return "(accepted)";
}

Color rgba_u8(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return Color{{r, g, b, a}, std::string("R'G'B'A u8"), {}}; }

// The arguments of a run as GIMP sends them: run mode, image, drawables, colour.
TEST(Wire3Layout, ImageProcedureRunIsByteExact) {
  Value run_mode = Value::int_of("GimpRunMode", 1);
  Value image = Value::int_of("GimpImage", 1);
  // The list carries its own count, so unlike an array in wire2 it needs no INT32 before it.
  Value drawables = Value::id_array(std::string("GimpItem"), {2});
  Value color = Value::color(Color{{1, 2, 3, 4}, std::string("R'G'B'A u8"), {9}});
  // Each value is its kind, its type name and then what that kind requires. A colour has three
  // variable parts: the pixel bytes behind their length, the format name, and further bytes behind
  // a second length, here the single 9.
  const Bytes expected = cat({be32(5), str("plug-in-nivrel"), be32(4),
                              be32(0), str("GimpRunMode"), be32(1),
                              be32(0), str("GimpImage"), be32(1),
                              be32(11), str("GimpCoreObjectArray"), str("GimpItem"), be32(1), be32(2),
                              be32(7), str("GeglColor"), be32(4), {1, 2, 3, 4}, str("R'G'B'A u8"), be32(1), {9}});
  const Message m = proc_run("plug-in-nivrel", {run_mode, image, drawables, color});
  EXPECT_EQ(encode(m), expected);
  EXPECT_EQ(decode_whole(expected), m);
}

// The two colours differ in pixel size, 4 bytes against 1, and only the second has trailing bytes,
// so a fixed-size colour record would shift everything behind it. Fields not set here appear with
// the defaults of Config, such as the 0xFFFFFFFF after the eight single bytes; changing a default
// means changing these bytes too.
TEST(Wire3Layout, ConfigPutsTheColoursAfterCheckTypeAndEndsWithProcessors) {
  Config c;
  c.tile_width = 128;
  c.tile_height = 64;
  c.shm_id = 7;
  c.check_custom_color1 = rgba_u8(1, 1, 1, 1);
  c.check_custom_color2 = Color{{2}, std::string("Y u8"), {5, 5}};
  c.export_comment = 1;
  c.app_name = std::string("a");
  c.swap_path = std::string("/s");
  c.swap_compression = std::nullopt;
  c.tile_cache_size = 0x0102030405060708ull;
  c.num_processors = 3;
  const Bytes expected = cat({be32(1), be32(128), be32(64), be32(7), {1, 1},
                              be32(4), {1, 1, 1, 1}, str("R'G'B'A u8"), be32(0),
                              be32(1), {2}, str("Y u8"), be32(2), {5, 5},
                              {0, 1, 0, 0, /*comment*/ 1, 0, 0, 0}, be32(0xFFFFFFFF), str("a"), kNull, kNull,
                              be32(0), be32(0), kNull, {1, 2, 3, 4, 5, 6, 7, 8}, str("/s"), kNull, be32(3)});
  EXPECT_EQ(encode(config(c)), expected);
  EXPECT_EQ(decode_whole(expected), config(c));
}

TEST(Wire3Layout, InstallCarriesRichDefinitions) {
  // Initialised by position, so the order of ParamDef's members matters here. An enum adds one
  // integer after the flags, the 1 that ends this definition on the wire.
  ParamDef run_mode{DefKind::Enum, std::string("GParamEnum"), std::string("GimpRunMode"), std::string("run-mode"),
                    std::string("Run mode"), std::string("The run mode"), 3, {1}, {}, {}, {}, {}};
  // param_class, nick and blurb stay unset and must be written as null strings, not left out. What
  // this kind adds after the flags is a type name instead of a number.
  ParamDef drawables;
  drawables.kind = DefKind::IdArray;
  drawables.value_type = std::string("GimpCoreObjectArray");
  drawables.name = std::string("drawables");
  drawables.flags = 259;
  drawables.text = std::string("GimpDrawable");
  const Bytes expected = cat({be32(9), str("plug-in-nivrel"), be32(1), be32(2), be32(0),
                              be32(3), str("GParamEnum"), str("GimpRunMode"), str("run-mode"), str("Run mode"),
                              str("The run mode"), be32(3), be32(1),
                              be32(10), kNull, str("GimpCoreObjectArray"), str("drawables"), kNull, kNull, be32(259),
                              str("GimpDrawable")});
  const Message m = proc_install({"plug-in-nivrel", 1, {run_mode, drawables}, {}});
  EXPECT_EQ(encode(m), expected);
  EXPECT_EQ(decode_whole(expected), m);
}

// Fills only what the kinds have in common. Kinds with data of their own need it added before
// encoding; without it the record is incomplete, which the encoder test below makes use of.
ParamDef def_of(DefKind kind) {
  ParamDef d;
  d.kind = kind;
  d.param_class = std::string("GParamX");
  d.value_type = std::string("gx");
  d.name = std::string("n");
  d.flags = 1;
  return d;
}

// Every value and definition kind, in one message each way.
std::vector<Message> every_kind() {
  std::vector<ParamDef> defs;
  // Walks the kinds by number, which also makes defs[k] the definition of kind k. The bound is
  // File, so a kind added after it would not be covered until the bound is moved.
  for (uint32_t k = 0; k <= static_cast<uint32_t>(DefKind::File); ++k) {
    ParamDef d = def_of(static_cast<DefKind>(k));
    // The number of integers has to suit the kind: three for Int, Unit and Resource, one for Enum,
    // Boolean, Id and GeglColor, two for File. INT64_MIN and INT64_MAX show that Int keeps all 64
    // bits.
    switch (d.kind) {
      case DefKind::Int: d.integers = {INT64_MIN, INT64_MAX, -1}; break;
      case DefKind::Unit: case DefKind::Resource: d.integers = {1, 0, -3}; break;
      case DefKind::Enum: case DefKind::Boolean: case DefKind::Id: d.integers = {-7}; break;
      case DefKind::Choice: d.text = std::string("a"); d.choices = {{std::string("a"), 4, std::string("A"), {}}}; break;
      case DefKind::Double: d.reals = {-1.5, 1e300, 0.25}; break;
      case DefKind::String: case DefKind::IdArray: d.text = std::string("t"); break;
      case DefKind::GeglColor: d.integers = {1}; d.color = rgba_u8(255, 0, 0, 255); break;
      case DefKind::File: d.integers = {-1, 1}; d.text = std::nullopt; break;
      // The remaining kinds are encoded with just the common part from def_of().
      default: break;
    }
    defs.push_back(d);
  }
  Value strv; strv.kind = ValueKind::Strv; strv.type_name = std::string("GStrv"); strv.texts = {std::string("x"), std::nullopt};
  Value file; file.kind = ValueKind::File; file.type_name = std::string("GFile"); file.text = std::string("file:///a");
  Value babl; babl.kind = ValueKind::BablFormat; babl.type_name = std::string("GimpBablFormat"); babl.text = std::string("Y u8"); babl.bytes = {1, 2};
  Value colors; colors.kind = ValueKind::ColorArray; colors.type_name = std::string("GimpColorArray");
  // The second colour has no pixel bytes and an empty format name, which must come back as empty
  // and not as null.
  colors.colors = {rgba_u8(1, 2, 3, 4), Color{{}, std::string(""), {}}};
  Value array; array.kind = ValueKind::Array; array.type_name = std::string("GimpInt32Array"); array.bytes = {1, 0, 0, 0};
  Value options; options.kind = ValueKind::ExportOptions; options.type_name = std::string("GimpExportOptions");
  // A definition can itself be a value. It is copied from the list above, so this has to come
  // after the loop has filled it.
  Value def; def.kind = ValueKind::ParamDef; def.type_name = std::string("GParamParam"); def.defs = {defs[4]};
  // A value list inside a value list, so the decoder has to return to the outer list correctly
  // once the inner one ends.
  Value nested; nested.kind = ValueKind::ValueArray; nested.type_name = std::string("GimpValueArray");
  nested.values = {Value::gint(5), Value::string(std::nullopt)};
  const std::vector<Value> values = {
      Value::status(Status::Success), Value::boolean(true), Value::real_number(-0.5), Value::string(""),
      strv, Value::gbytes({}), file, babl, Value::color(rgba_u8(9, 8, 7, 6)), colors,
      Value::parasite_of(Parasite{"p", 1, {0, 255}}), Value::parasite_of(std::nullopt), array,
      Value::id_array(std::nullopt, {}), options, def, nested};
  return {proc_run("a", values), proc_return("b", {}), proc_install({"c", 3, defs, {defs[1]}}),
          Message{MessageType::ProcUninstall, ProcUninstall{"d"}}, Message{MessageType::TempProcRun, ProcCall{"e", {}}},
          Message{MessageType::HasInit, {}}, Message{MessageType::ExtensionAck, {}}, quit()};
}

// Most of these records have lengths inside lengths. Cutting at each byte shows that a short input
// is reported as truncated at any depth, and is not taken for a bad kind or an oversized length.
TEST(Wire3RoundTrip, EveryKindRoundTripsAndEveryPrefixIsTruncated) {
  for (const Message& m : every_kind()) {
    SCOPED_TRACE(wire2::name_of(m.type));
    const Bytes bytes = encode(m);
    EXPECT_EQ(decode_whole(bytes), m);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      const std::string why = refusal(Bytes(bytes.begin(), bytes.begin() + cut));
      // ASSERT stops at the first bad cut, since one mistake would otherwise be repeated for a
      // large share of the positions.
      ASSERT_NE(why.find("truncated input"), std::string::npos) << "cut at " << cut << ": " << why;
    }
  }
}

// Tile messages have the same layout in both codecs, so the bytes come from the wire2 encoder and
// only the decoding is done here. The 16 pixel bytes are 8 * 2 * 1.
TEST(Wire3RoundTrip, TileMessagesDecodeAsWire2WritesThem) {
  wire2::TileData d;
  d.drawable_id = 2;
  d.tile_num = 3;
  d.bpp = 8;
  d.width = 2;
  d.height = 1;
  d.pixels.assign(16, 0xAB);
  for (const wire2::Message& m : {wire2::tile_data(d), wire2::tile_req({-1, 0, 0}), wire2::tile_ack()}) {
    const Message decoded = decode_whole(wire2::encode(m));
    EXPECT_EQ(decoded.type, m.type);
    if (m.type == MessageType::TileData) {
      EXPECT_EQ(std::get<TileData>(decoded.body), d);
    }
    if (m.type == MessageType::TileReq) {
      EXPECT_EQ(std::get<TileReq>(decoded.body), (TileReq{-1, 0, 0}));
    }
  }
}

// A PROC_RUN whose only value starts with these bytes (kind, type name, ...).
Bytes run_with(const Bytes& value) { return cat({be32(5), str("p"), be32(1), value}); }

TEST(Wire3Refusals, LengthsOverALimitAreRefusedBeforeReadingOn) {
  // Lowered to 16 so that a tile of 2 x 3 pixels at 4 bytes, 24 in all, is already too large
  // without any pixel data in the input.
  DecodeLimits small;
  small.max_tile_bytes = 16;
  struct Case {
    const char* label;
    Bytes bytes;
    DecodeLimits limits;
    std::string message;
  };
  // Most inputs end at the number that is out of range, usually one past its limit: 41 for a
  // colour pixel, 1025 for a count. A decoder that read on first would report truncated input
  // instead.
  const std::vector<Case> cases = {
      {"unknown message", be32(13), {}, "unknown message type 13"},
      {"unknown value kind", run_with(cat({be32(15)})), {}, "PROC_RUN: value 0: unknown value kind 15"},
      {"unknown definition kind", cat({be32(9), str("p"), be32(1), be32(1), be32(0), be32(14)}), {},
       "PROC_INSTALL: parameter definition 0: unknown definition kind 14"},
      {"string", run_with(cat({be32(2), be32(kMaxStringBytes + 1)})), {},
       "PROC_RUN: value 0: string of 4194305 bytes exceeds the limit of 4194304 bytes"},
      {"string without NUL", run_with(cat({be32(2), be32(2), {'a', 'b'}})), {},
       "PROC_RUN: value 0: string of 2 bytes does not end in a NUL"},
      {"colour pixel", run_with(cat({be32(7), str("GeglColor"), be32(41)})), {},
       "PROC_RUN: value 0: colour of 41 exceeds the limit of 40"},
      {"byte array", run_with(cat({be32(4), str("GBytes"), be32(kMaxStringBytes + 1)})), {},
       "PROC_RUN: value 0: byte array of 4194305 exceeds the limit of 4194304"},
      {"id list", run_with(cat({be32(11), kNull, kNull, be32(kMaxArrayLength + 1)})), {},
       "PROC_RUN: value 0: id list of 1048577 exceeds the limit of 1048576"},
      {"value count", cat({be32(6), str("p"), be32(kMaxParams + 1)}), {},
       "PROC_RETURN: value count of 1025 exceeds the limit of 1024"},
      {"definition count", cat({be32(9), str("p"), be32(1), be32(kMaxParams + 1)}), {},
       "PROC_INSTALL: parameter definition count of 1025 exceeds the limit of 1024"},
      {"tile pixels", cat({be32(4), be32(1), be32(0), be32(0), be32(4), be32(2), be32(3), be32(0)}), small,
       "tile of 2 x 3 pixels at 4 bytes each (24 bytes) exceeds the limit of 16 bytes"},
      {"tile size overflow", cat({be32(4), be32(1), be32(0), be32(0), be32(0xFFFFFFFF), be32(0xFFFFFFFF),
                                  be32(0xFFFFFFFF), be32(0)}), small,
       "tile of 4294967295 x 4294967295 pixels at 4294967295 bytes each (over 2^64 bytes) exceeds the limit of 16 bytes"},
  };
  // The whole text is compared, including the leading message name and index, so a change of
  // wording or of the reported position shows up here.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.bytes, c.limits), c.message) << c.label;
}

TEST(Wire3Refusals, NestingAndTheMessageBudgetAreBounded) {
  // Each level adds a list of one value, whose kind is 14 and whose type name is null. The closing
  // zero is the count of the innermost list, so the input is complete at any depth and can only
  // fail for its nesting.
  auto nested = [](uint32_t levels) {
    Bytes b = cat({be32(5), str("p")});
    for (uint32_t level = 0; level < levels; ++level) b = cat({b, be32(1), be32(14), kNull});
    return cat({b, be32(0)});
  };
  // Exactly the permitted depth must decode; an exception here would fail the test. One more level
  // is refused.
  decode_whole(nested(kMaxNesting));
  const std::string deep = refusal(nested(kMaxNesting + 1));
  EXPECT_NE(deep.find(": value arrays nested deeper than 8 levels"), std::string::npos) << deep;

  // Two string lists, each within the budget, add up past what one message may take.
  DecodeLimits limits;
  limits.max_message_bytes = 1u << 20;
  // Makes one list take slightly more than half the budget in memory. If Text were 40 bytes, this
  // would be 1048576 / 40 / 2 + 16 = 13123 entries, or 524920 bytes, and two such lists would
  // exceed 1048576.
  const uint32_t entries = (1u << 20) / sizeof(Text) / 2 + 16;
  const Bytes strv_head = cat({be32(3), kNull, be32(entries)});
  // The second list has only its head and no entries. The refusal must therefore come from its
  // announced count added to what the first list used, before any entry is read; otherwise the
  // error would be truncated input.
  const Bytes wide = cat({be32(5), str("p"), be32(2), strv_head, Bytes(4 * entries, 0), strv_head});
  EXPECT_EQ(refusal(wide, limits), "PROC_RUN: value 1: message takes more than the limit of 1048576 bytes once decoded");
}

TEST(Wire3Encode, RefusesRecordsItCannotWriteFaithfully) {
  // Each of these breaks one rule: a colour value with two colours, a pixel one byte over the
  // limit of 40, and an Int definition without its three integers.
  Value two_colors = Value::color(rgba_u8(1, 1, 1, 1));
  two_colors.colors.push_back(rgba_u8(2, 2, 2, 2));
  Value wide = Value::color(Color{Bytes(41, 0), std::string("x"), {}});
  ParamDef short_int = def_of(DefKind::Int);
  // The leading 7 stands for earlier output, which has to survive unchanged when an encode fails.
  std::vector<uint8_t> out = {7};
  for (const Message& m : {proc_run("p", {two_colors}), proc_run("p", {wide}), proc_install({"p", 1, {short_int}, {}})}) {
    EXPECT_THROW(encode(m, out), std::invalid_argument);
    EXPECT_EQ(out, Bytes{7}) << "output left as it was";
  }
  // This codec reads tile messages but does not write them; writing is left to wire2, as the tile
  // round trip above shows.
  EXPECT_THROW(encode(Message{MessageType::TileData, TileData{}}), std::invalid_argument);
}

}  // namespace
}  // namespace host::wire3
