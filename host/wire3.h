// The plug-in pipe protocol of libgimp-3.0 (protocol version 0x0115): typed
// values that carry their GType name, rich parameter definitions, and their
// big-endian encoding. Message numbers and the tile messages are those of
// libgimp-2.0, so the tile records, byte sources and errors are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/wire2.h"

namespace host::wire3 {

constexpr uint32_t kProtocolVersion = 0x0115;  // argv[2], in decimal: "277"

using wire2::BufferSource;
using wire2::ByteSource;
using wire2::MessageType;
using wire2::Parasite;  // the same name, flags and bytes in both protocols
using wire2::ProcUninstall;
using wire2::ProtocolError;
using wire2::Status;  // same numbers 0-4; on the wire a GimpPDBStatusType INT
using wire2::Text;
using wire2::TileData;
using wire2::TileReq;

// Bounds on what the host accepts, checked before allocating.
constexpr uint32_t kMaxStringBytes = wire2::kMaxStringBytes;
constexpr uint32_t kMaxArrayLength = wire2::kMaxArrayLength;  // elements of a list, bytes of a byte array
constexpr uint32_t kMaxParams = wire2::kMaxParams;
constexpr uint32_t kMaxColorBytes = 40;         // one pixel of the widest babl encoding
constexpr uint32_t kMaxNesting = 8;             // value arrays inside value arrays

enum class ValueKind : uint32_t {
  Int = 0,
  Double = 1,
  String = 2,
  Strv = 3,
  Bytes = 4,
  File = 5,
  BablFormat = 6,
  GeglColor = 7,
  ColorArray = 8,
  Parasite = 9,
  Array = 10,
  IdArray = 11,
  ExportOptions = 12,
  ParamDef = 13,
  ValueArray = 14,
};

// A colour as babl sees it: one pixel's bytes in the sender's memory order,
// the encoding that names them, and an ICC profile (empty: none, sRGB).
struct Color {
  std::vector<uint8_t> pixel;
  Text encoding;
  std::vector<uint8_t> icc;
  bool operator==(const Color& o) const { return pixel == o.pixel && encoding == o.encoding && icc == o.icc; }
};


enum class DefKind : uint32_t {
  Default = 0,
  Int = 1,
  Unit = 2,
  Enum = 3,
  Choice = 4,
  Boolean = 5,
  Double = 6,
  String = 7,
  GeglColor = 8,
  Id = 9,
  IdArray = 10,
  ExportOptions = 11,
  Resource = 12,
  File = 13,
};

struct Choice {
  Text nick;
  int32_t id = 0;
  Text label, help;
  bool operator==(const Choice& o) const {
    return nick == o.nick && id == o.id && label == o.label && help == o.help;
  }
};

// A parameter definition. The tail depends on `kind`:
//   Int       integers = {min, max, default} (64-bit on the wire)
//   Unit      integers = {allow_pixels, allow_percent, default unit}
//   Enum, Boolean, Id   integers = {default or none_ok}
//   Resource  integers = {none_ok, default_to_context, default id}
//   File      integers = {action, none_ok}, text = default URI
//   Double    reals = {min, max, default}
//   String    text = default
//   IdArray   text = element type name
//   Choice    text = default nick, choices
//   GeglColor integers = {has_alpha}, color = default
struct ParamDef {
  DefKind kind = DefKind::Default;
  Text param_class, value_type, name, nick, blurb;  // param_class: "GParamEnum", "GimpParamImage", ...
  uint32_t flags = 0;
  std::vector<int64_t> integers;
  std::vector<double> reals;
  Text text;
  std::vector<Choice> choices;
  Color color;
  bool operator==(const ParamDef& o) const;
};

// One typed value. `type_name` is the GType name that tells libgimp how to
// rebuild it. Only the members that belong to `kind` are meaningful:
//   integer  Int (integers, booleans, enums, object ids)
//   real     Double
//   text     String, File (URI), BablFormat (encoding), IdArray (element type)
//   texts    Strv
//   bytes    Bytes, Array (raw, sender's byte order), BablFormat (ICC)
//   colors   GeglColor (exactly one), ColorArray
//   parasite Parasite (nullopt: a NULL parasite)
//   ids      IdArray
//   defs     ParamDef (exactly one)
//   values   ValueArray
struct Value {
  ValueKind kind = ValueKind::Int;
  Text type_name;
  int32_t integer = 0;
  double real = 0;
  Text text;
  std::vector<Text> texts;
  std::vector<uint8_t> bytes;
  std::vector<Color> colors;
  std::optional<Parasite> parasite;
  std::vector<int32_t> ids;
  std::vector<ParamDef> defs;
  std::vector<Value> values;

  static Value int_of(std::string type_name, int32_t v);
  static Value boolean(bool v) { return int_of("gboolean", v ? 1 : 0); }
  static Value gint(int32_t v) { return int_of("gint", v); }
  static Value status(Status s) { return int_of("GimpPDBStatusType", static_cast<int32_t>(s)); }
  static Value real_number(double v);
  static Value string(Text v);
  static Value gbytes(std::vector<uint8_t> v);
  static Value color(Color c);
  static Value id_array(Text element_type, std::vector<int32_t> ids);
  static Value parasite_of(std::optional<Parasite> p);

  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }
};

struct Config {
  uint32_t tile_width = 64;
  uint32_t tile_height = 64;
  int32_t shm_id = -1;
  int8_t check_size = 1;
  int8_t check_type = 1;
  Color check_custom_color1;
  Color check_custom_color2;
  int8_t show_help_button = 0;
  int8_t use_cpu_accel = 1;
  int8_t use_opencl = 0;
  int8_t export_color_profile = 0;
  int8_t export_comment = 0;
  int8_t export_exif = 0;
  int8_t export_xmp = 0;
  int8_t export_iptc = 0;
  int32_t default_display_id = -1;
  Text app_name = std::string("nivrel-host");
  Text wm_class;
  Text display_name;
  int32_t monitor_number = 0;
  uint32_t timestamp = 0;
  Text icon_theme_dir;
  uint64_t tile_cache_size = 0;
  Text swap_path = std::string("/tmp");
  Text swap_compression = std::string("fast");
  int32_t num_processors = 1;
  bool operator==(const Config& o) const;
};

// PROC_RUN, PROC_RETURN, TEMP_PROC_RUN and TEMP_PROC_RETURN share this body.
struct ProcCall {
  std::string name;
  std::vector<Value> values;
  bool operator==(const ProcCall& o) const { return name == o.name && values == o.values; }
};

// Everything else about a procedure arrives as gimp-pdb-* calls after this.
struct ProcInstall {
  std::string name;  // a NULL name decodes as ""
  uint32_t type = 0;
  std::vector<ParamDef> params;
  std::vector<ParamDef> return_values;
  bool operator==(const ProcInstall& o) const {
    return name == o.name && type == o.type && params == o.params && return_values == o.return_values;
  }
};

using Body = std::variant<std::monostate, Config, TileReq, TileData, ProcCall, ProcInstall, ProcUninstall>;

struct Message {
  MessageType type = MessageType::Quit;
  Body body;
  bool operator==(const Message& o) const { return type == o.type && body == o.body; }
};

Message quit();
Message config(Config c);
Message proc_run(std::string name, std::vector<Value> values);
Message proc_return(std::string name, std::vector<Value> values);
Message proc_install(ProcInstall install);

using wire2::DecodeLimits;

// Appends the message's bytes. Throws std::invalid_argument, leaving `out` as
// it was, for a record that cannot be written as it stands. Tile messages
// are written by wire2's encoder: their bytes are the same.
void encode(const Message& message, std::vector<uint8_t>& out);
std::vector<uint8_t> encode(const Message& message);

// Reads one whole message; throws ProtocolError on anything malformed or
// over a bound (limits.max_message_bytes counts the memory it takes once
// decoded), before allocating for it.
Message decode(ByteSource& source, const DecodeLimits& limits = {});

const char* name_of(ValueKind kind);  // "INT", "GEGL_COLOR", ... ; "unknown" otherwise

}  // namespace host::wire3
