// The plug-in pipe protocol of libgimp-2.0 (protocol version 0x001A):
// message and parameter records, and their big-endian encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "host/limits.h"

namespace host::wire2 {

constexpr uint32_t kProtocolVersion = 0x001A;

// Bounds on what the host accepts from a plug-in, checked before allocating.
using limits::kMaxArrayLength;
using limits::kMaxParams;
using limits::kMaxStringBytes;

// Raised for anything the host cannot accept from the other side: an unknown
// message or parameter type, a truncated payload, a length over a bound.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class MessageType : uint32_t {
  Quit = 0,
  Config = 1,
  TileReq = 2,
  TileAck = 3,
  TileData = 4,
  ProcRun = 5,
  ProcReturn = 6,
  TempProcRun = 7,
  TempProcReturn = 8,
  ProcInstall = 9,
  ProcUninstall = 10,
  ExtensionAck = 11,
  HasInit = 12,
};

enum class ParamType : uint32_t {
  Int32 = 0,
  Int16 = 1,
  Int8 = 2,
  Float = 3,
  String = 4,
  Int32Array = 5,
  Int16Array = 6,
  Int8Array = 7,
  FloatArray = 8,
  StringArray = 9,
  Color = 10,
  Item = 11,
  Display = 12,
  Image = 13,
  Layer = 14,
  Channel = 15,
  Drawable = 16,
  Selection = 17,
  ColorArray = 18,
  Vectors = 19,
  Parasite = 20,
  Status = 21,
};

enum class Status : int32_t {
  ExecutionError = 0,
  CallingError = 1,
  PassThrough = 2,
  Success = 3,
  Cancel = 4,
};

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const Color& o) const {
    return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
  }
};

struct Parasite {
  std::string name;
  uint32_t flags = 0;
  std::vector<uint8_t> data;
  bool operator==(const Parasite& o) const {
    return name == o.name && flags == o.flags && data == o.data;
  }
};

using Text = std::optional<std::string>;  // nullopt is the protocol's null string

// One typed value. Only the member that belongs to `type` is meaningful:
//   integer  INT32, INT16, INT8, STATUS and every identifier type
//   real     FLOAT
//   text     STRING
//   integers INT32ARRAY, INT16ARRAY
//   bytes    INT8ARRAY
//   reals    FLOATARRAY
//   texts    STRINGARRAY
//   colors   COLOR (exactly one) and COLORARRAY
//   parasite PARASITE (nullopt: a parasite with a null name)
struct Param {
  ParamType type = ParamType::Int32;
  int32_t integer = 0;
  double real = 0;
  Text text;
  std::vector<int32_t> integers;
  std::vector<uint8_t> bytes;
  std::vector<double> reals;
  std::vector<Text> texts;
  std::vector<Color> colors;
  std::optional<Parasite> parasite;

  static Param int32(int32_t v) { return of(ParamType::Int32, v); }
  static Param id(ParamType t, int32_t v) { return of(t, v); }
  static Param status(Status s) { return of(ParamType::Status, static_cast<int32_t>(s)); }
  static Param real_number(double v) {
    Param p;
    p.type = ParamType::Float;
    p.real = v;
    return p;
  }
  static Param string(Text v) {
    Param p;
    p.type = ParamType::String;
    p.text = std::move(v);
    return p;
  }
  static Param byte_array(std::vector<uint8_t> v) {
    Param p;
    p.type = ParamType::Int8Array;
    p.bytes = std::move(v);
    return p;
  }
  static Param color(Color c) {
    Param p;
    p.type = ParamType::Color;
    p.colors = {c};
    return p;
  }

  bool operator==(const Param& o) const;
  bool operator!=(const Param& o) const { return !(*this == o); }

 private:
  static Param of(ParamType t, int32_t v) {
    Param p;
    p.type = t;
    p.integer = v;
    return p;
  }
};

struct Config {
  uint32_t version = kProtocolVersion;
  uint32_t tile_width = 64;
  uint32_t tile_height = 64;
  int32_t shm_id = -1;
  int8_t check_size = 1;
  int8_t check_type = 1;
  int8_t show_help_button = 0;
  int8_t use_cpu_accel = 1;
  int8_t use_opencl = 0;
  int8_t export_exif = 0;
  int8_t export_xmp = 0;
  int8_t export_iptc = 0;
  int8_t export_profile = 0;
  int8_t show_tooltips = 0;
  int32_t min_colors = 144;
  int32_t gdisp_id = -1;
  Text app_name = std::string("nivrel-host");
  Text wm_class = std::string("nivrel-host");
  Text display_name = std::string("");
  int32_t monitor_number = 0;
  uint32_t timestamp = 0;
  Text icon_theme_dir = std::string("");
  uint64_t tile_cache_size = 0;
  Text swap_path = std::string("/tmp");
  int32_t num_processors = 1;
  Text swap_compression = std::string("fast");
  bool operator==(const Config& o) const;
};

struct TileReq {
  int32_t drawable_id = 0;
  uint32_t tile_num = 0;
  uint32_t shadow = 0;
  bool operator==(const TileReq& o) const {
    return drawable_id == o.drawable_id && tile_num == o.tile_num && shadow == o.shadow;
  }
};

struct TileData {
  int32_t drawable_id = 0;
  uint32_t tile_num = 0;
  uint32_t shadow = 0;
  uint32_t bpp = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t use_shm = 0;
  std::vector<uint8_t> pixels;  // width * height * bpp bytes unless use_shm
  bool operator==(const TileData& o) const;
};

// PROC_RUN, PROC_RETURN, TEMP_PROC_RUN and TEMP_PROC_RETURN share this body.
struct ProcCall {
  std::string name;
  std::vector<Param> params;
  bool operator==(const ProcCall& o) const { return name == o.name && params == o.params; }
};

struct ParamDef {
  ParamType type = ParamType::Int32;
  std::string name;
  std::string description;
  bool operator==(const ParamDef& o) const {
    return type == o.type && name == o.name && description == o.description;
  }
};

// A null string in an install record decodes as "".
struct ProcInstall {
  std::string name, blurb, help, author, copyright, date, menu_path, image_types;
  uint32_t type = 0;
  std::vector<ParamDef> params;
  std::vector<ParamDef> return_values;
  bool operator==(const ProcInstall& o) const;
};

struct ProcUninstall {
  std::string name;
  bool operator==(const ProcUninstall& o) const { return name == o.name; }
};

// Quit, TileAck, ExtensionAck and HasInit carry no body (std::monostate).
using Body = std::variant<std::monostate, Config, TileReq, TileData, ProcCall, ProcInstall, ProcUninstall>;

struct Message {
  MessageType type = MessageType::Quit;
  Body body;
  bool operator==(const Message& o) const { return type == o.type && body == o.body; }
};

// Constructors that pair a type with its body.
Message quit();
Message tile_ack();
Message config(Config c);
Message tile_req(TileReq r);
Message tile_data(TileData d);
Message proc_run(std::string name, std::vector<Param> params);
Message proc_return(std::string name, std::vector<Param> params);

// Where decoding reads its bytes from. `read` fills exactly `size` bytes or
// throws (ProtocolError for end of input; the process layer throws its own
// errors for time limits).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual void read(uint8_t* into, size_t size) = 0;
};

// A source over bytes already in memory; running out is a ProtocolError.
class BufferSource : public ByteSource {
 public:
  explicit BufferSource(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  void read(uint8_t* into, size_t size) override;
  size_t remaining() const { return bytes_.size() - offset_; }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t offset_ = 0;
};

struct DecodeLimits {
  // Largest pixel payload of one TILE_DATA; set from the tile size the host chose.
  size_t max_tile_bytes = 64 * 64 * 4;
  // Largest memory the rest of one decoded message may take.
  size_t max_message_bytes = limits::kMaxMessageBytes;
};

// Appends the message's bytes. Throws std::invalid_argument, leaving `out` as it
// was, for a record that cannot be written as it stands (a body of another
// message type, tile pixels of the wrong size, a COLOR without one colour).
void encode(const Message& message, std::vector<uint8_t>& out);
std::vector<uint8_t> encode(const Message& message);

// Appends the type and header of a TILE_DATA message, not its pixels: when
// use_shm is 0 the caller appends width * height * bpp bytes of them straight
// after, so that they can be copied into place once.
void encode_tile_header(const TileData& header, std::vector<uint8_t>& out);

// Reads one whole message; throws ProtocolError on anything malformed.
Message decode(ByteSource& source, const DecodeLimits& limits = {});

const char* name_of(MessageType type);  // "PROC_RUN", ... ; "unknown" otherwise
const char* name_of(ParamType type);    // "INT32", ...   ; "unknown" otherwise

}  // namespace host::wire2
