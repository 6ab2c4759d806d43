// The plug-in pipe protocol of libgimp-2.0: big-endian encoding and a
// bounded, validating decoder.
#include "host/wire2.h"

#include "host/wire_bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>

namespace host::wire2 {

// Translates between Message records and the big-endian bytes of the pipe, in both directions.
// encode checks that the body fits the message type and appends the fields through a Writer;
// decode reads the type code first, then fills the matching body through a Reader over a
// ByteSource. No overall message length goes on the wire, so both directions must walk the same
// fields in the same order: one field missed shifts everything after it. Array parameters take
// their length from the INT32 before them, so decoding hands along the parameters already read.
// Malformed input ends in ProtocolError, an unwritable record in std::invalid_argument.
static_assert(std::numeric_limits<double>::is_iec559, "the wire carries IEEE-754 doubles");

namespace {

using wire_bytes::load16;
using wire_bytes::load32;
using wire_bytes::load_double;
using wire_bytes::Reader;
using wire_bytes::str;
using wire_bytes::Writer;

// The types whose value is a plain INT32 id. Encoding and Param::operator== reach it from their
// default branches, so a new identifier type must be listed here or encode_param refuses it.
bool is_identifier(ParamType t) {
  switch (t) {
    case ParamType::Item:
    case ParamType::Display:
    case ParamType::Image:
    case ParamType::Layer:
    case ParamType::Channel:
    case ParamType::Drawable:
    case ParamType::Selection:
    case ParamType::Vectors:
      return true;
    default:
      return false;
  }
}

// Relies on the enumerators running without gaps from 0 to Status, which is 21: code 21 passes and
// 22 does not. A type added after Status must become the new upper end here.
bool is_known(ParamType t) { return static_cast<uint32_t>(t) <= static_cast<uint32_t>(ParamType::Status); }

// ---------------------------------------------------------------- encoding

void write_color(Writer& w, const Color& c) {
  // Four doubles, 32 bytes for each color, in the order that read_color and the COLORARRAY branch
  // load them from offsets 0, 8, 16 and 24.
  w.f64(c.red);
  w.f64(c.green);
  w.f64(c.blue);
  w.f64(c.alpha);
}

// Writes the type code, then the value. Arrays go out without a length of their own: the caller
// must put an INT32 holding the element count directly before them, for instance INT32 3 and then
// a FLOATARRAY of three reals, because array_length reads it from there.
void encode_param(Writer& w, const Param& p) {
  w.u32(static_cast<uint32_t>(p.type));
  switch (p.type) {
    case ParamType::Int32:
    case ParamType::Status:
      w.i32(p.integer);
      return;
    case ParamType::Int16:
      w.i16(p.integer);
      return;
    case ParamType::Int8:
      // Keeps the low eight bits, so -1 goes out as 255. decode_param reads the byte as unsigned,
      // so it comes back as 255, not -1.
      w.u8(static_cast<uint8_t>(p.integer));
      return;
    case ParamType::Float:
      w.f64(p.real);
      return;
    case ParamType::String:
      w.text(p.text);
      return;
    case ParamType::Int32Array:
      for (int32_t v : p.integers) w.i32(v);
      return;
    case ParamType::Int16Array:
      for (int32_t v : p.integers) w.i16(v);
      return;
    case ParamType::Int8Array:
      w.bytes(p.bytes.data(), p.bytes.size());
      return;
    case ParamType::FloatArray:
      for (double v : p.reals) w.f64(v);
      return;
    case ParamType::StringArray:
      for (const Text& t : p.texts) w.text(t);
      return;
    case ParamType::Color:
      // A COLOR has no count on the wire and the reader takes exactly 32 bytes, so none or two
      // would put the rest of the message out of step. The type code is already written by now;
      // the catch in encode takes it back out.
      if (p.colors.size() != 1)
        throw std::invalid_argument("a COLOR parameter holds exactly one color, not " + str(p.colors.size()));
      write_color(w, p.colors.front());
      return;
    case ParamType::ColorArray:
      for (const Color& c : p.colors) write_color(w, c);
      return;
    case ParamType::Parasite:
      if (!p.parasite) {
        w.u32(0);  // a null name: nothing follows
        return;
      }
      w.string(p.parasite->name);
      w.u32(p.parasite->flags);
      // Unlike the array types, a parasite carries its own data size, so it needs no INT32
      // parameter before it.
      w.count(p.parasite->data.size());
      w.bytes(p.parasite->data.data(), p.parasite->data.size());
      return;
    default:
      // Identifier types share the INT32 layout; a type value outside the protocol ends in the
      // throw below.
      if (is_identifier(p.type)) {
        w.i32(p.integer);
        return;
      }
      throw std::invalid_argument("cannot encode parameter type " + str(static_cast<uint32_t>(p.type)));
  }
}

void encode_params(Writer& w, const std::vector<Param>& params) {
  w.count(params.size());
  for (const Param& p : params) encode_param(w, p);
}

// Writes no count, unlike encode_params: an install record puts the counts of both its lists ahead
// of the first one, so the caller writes them.
void encode_defs(Writer& w, const std::vector<ParamDef>& defs) {
  for (const ParamDef& d : defs) {
    w.u32(static_cast<uint32_t>(d.type));
    w.string(d.name);
    w.string(d.description);
  }
}

// The order here is the wire format, and decode_config must mirror it line by line. A new field
// has to go into both and into fields(const Config&), or equality ignores it.
void encode_config(Writer& w, const Config& c) {
  w.u32(c.version);
  w.u32(c.tile_width);
  w.u32(c.tile_height);
  w.i32(c.shm_id);
  w.i8(c.check_size);
  w.i8(c.check_type);
  w.i8(c.show_help_button);
  w.i8(c.use_cpu_accel);
  w.i8(c.use_opencl);
  w.i8(c.export_exif);
  w.i8(c.export_xmp);
  w.i8(c.export_iptc);
  w.i8(c.export_profile);
  w.i8(c.show_tooltips);
  w.i32(c.min_colors);
  w.i32(c.gdisp_id);
  w.text(c.app_name);
  w.text(c.wm_class);
  w.text(c.display_name);
  w.i32(c.monitor_number);
  w.u32(c.timestamp);
  w.text(c.icon_theme_dir);
  w.u64(c.tile_cache_size);
  w.text(c.swap_path);
  w.i32(c.num_processors);
  w.text(c.swap_compression);
}

// Seven 32-bit fields, with bpp ahead of width and height. Shared by encode_tile_data and
// encode_tile_header so that both produce the same header.
void encode_tile_fields(Writer& w, const TileData& d) {
  w.i32(d.drawable_id);
  w.u32(d.tile_num);
  w.u32(d.shadow);
  w.u32(d.bpp);
  w.u32(d.width);
  w.u32(d.height);
  w.u32(d.use_shm);
}

void encode_tile_data(Writer& w, const TileData& d) {
  encode_tile_fields(w, d);
  if (d.use_shm != 0) return;  // the pixels travel through shared memory
  uint64_t expected = 0;
  // No pixel count goes on the wire, only the dimensions, so the vector must match them exactly: a
  // 64 x 64 tile of 4 bytes per pixel needs 16384 bytes. The test on the helper's result comes
  // first, so `expected` is compared only once it has been worked out.
  if (!wire_bytes::tile_bytes(d.width, d.height, d.bpp, expected) || d.pixels.size() != expected)
    throw std::invalid_argument("TILE_DATA of " + str(d.width) + " x " + str(d.height) + " x " + str(d.bpp) +
                                " carries " + str(d.pixels.size()) + " pixel bytes");
  w.bytes(d.pixels.data(), d.pixels.size());
}

// Returns the body as T, or throws when the variant holds another alternative. encode calls it
// before writing the type code. The reference points into `m` and lives no longer than it does.
template <class T>
const T& body_of(const Message& m) {
  if (const T* b = std::get_if<T>(&m.body)) return *b;
  throw std::invalid_argument(std::string("the body of a ") + name_of(m.type) + " message has the wrong kind");
}

// ---------------------------------------------------------------- decoding

Color read_color(Reader& r) {
  uint8_t b[32];
  r.bytes(b, sizeof b);
  return Color{load_double(b), load_double(b + 8), load_double(b + 16), load_double(b + 24)};
}

// The element count of an array parameter: the INT32 just before it. Its
// elements, `each` bytes in memory, are charged to the message.
size_t array_length(Reader& r, ParamType type, const std::vector<Param>& before, size_t each) {
  // The count is an ordinary parameter that was decoded just before and stays in the list; an
  // array can't be the first parameter.
  if (before.empty())
    throw ProtocolError(std::string(name_of(type)) + " in first place has no INT32 count before it");
  const Param& count = before.back();
  if (count.type != ParamType::Int32)
    throw ProtocolError(std::string(name_of(type)) + " is preceded by " + name_of(count.type) +
                        ", not by the INT32 that gives its length");
  // A zero or negative count means an empty array, with no element bytes to read. Past this line
  // the value is positive, so the cast to unsigned can't change it.
  if (count.integer <= 0) return 0;
  const auto n = static_cast<uint32_t>(count.integer);
  if (n > kMaxArrayLength)
    throw ProtocolError(std::string(name_of(type)) + " of " + str(n) + " elements exceeds the limit of " +
                        str(kMaxArrayLength));
  // Charged before the caller resizes, so an array over the message's budget fails before its
  // memory is taken. The charge counts bytes in memory, not on the wire: an INT16ARRAY of 1000
  // elements is charged 4000, though it arrives as 2000.
  r.charge(n, each);
  return n;
}

// Expects the type code to have been read and checked already. `before` holds the parameters
// decoded so far, and only the array types look at it.
Param decode_param(Reader& r, ParamType type, const std::vector<Param>& before) {
  Param p;
  p.type = type;
  switch (type) {
    case ParamType::Int32:
    case ParamType::Status:
      p.integer = r.i32();
      break;
    case ParamType::Int16:
      p.integer = r.i16();
      break;
    case ParamType::Int8:
      p.integer = r.u8();
      break;
    case ParamType::Float:
      p.real = r.f64();
      break;
    case ParamType::String:
      p.text = r.text();
      break;
    case ParamType::Int32Array:
      // The vector gets its final size first, then each element is stored by index as it is read;
      // the other fixed-size arrays work the same way.
      p.integers.resize(array_length(r, type, before, sizeof(int32_t)));
      r.elements<4>(p.integers.size(),
                    [&](size_t i, const uint8_t* b) { p.integers[i] = static_cast<int32_t>(load32(b)); });
      break;
    case ParamType::Int16Array:
      // Elements take two bytes on the wire but are held as int32_t, hence the larger size in the
      // charge. The cast to int16_t restores the sign: 0xFFFF becomes -1.
      p.integers.resize(array_length(r, type, before, sizeof(int32_t)));
      r.elements<2>(p.integers.size(),
                    [&](size_t i, const uint8_t* b) { p.integers[i] = static_cast<int16_t>(load16(b)); });
      break;
    case ParamType::Int8Array:
      p.bytes.resize(array_length(r, type, before, 1));
      r.bytes(p.bytes.data(), p.bytes.size());
      break;
    case ParamType::FloatArray:
      p.reals.resize(array_length(r, type, before, sizeof(double)));
      r.elements<8>(p.reals.size(), [&](size_t i, const uint8_t* b) { p.reals[i] = load_double(b); });
      break;
    case ParamType::StringArray: {
      const size_t n = array_length(r, type, before, sizeof(Text));
      p.texts.reserve(n);
      // A null element is kept as nullopt, so the positions and the count stay as sent.
      for (size_t i = 0; i < n; ++i) p.texts.push_back(r.text());
      break;
    }
    case ParamType::Color:
      // Stores exactly one color, as encode_param demands of a COLOR.
      p.colors = {read_color(r)};
      break;
    case ParamType::ColorArray: {
      p.colors.resize(array_length(r, type, before, sizeof(Color)));
      r.elements<32>(p.colors.size(), [&](size_t i, const uint8_t* b) {
        p.colors[i] = Color{load_double(b), load_double(b + 8), load_double(b + 16), load_double(b + 24)};
      });
      break;
    }
    case ParamType::Parasite: {
      Text name = r.text();
      if (!name) break;  // a null parasite: nothing follows its name
      Parasite parasite;
      parasite.name = std::move(*name);
      parasite.flags = r.u32();
      // The size comes from the other side, so it is held to the limit and charged to the message
      // before the buffer is resized.
      const uint32_t size = r.u32();
      if (size > kMaxStringBytes)
        throw ProtocolError("parasite of " + str(size) + " bytes exceeds the limit of " + str(kMaxStringBytes) +
                            " bytes");
      r.charge(size);
      parasite.data.resize(size);
      r.bytes(parasite.data.data(), size);
      p.parasite = std::move(parasite);
      break;
    }
    default:  // the identifier types
      // param_type has already refused codes past STATUS, so only identifiers arrive here. A new
      // type without a case of its own would also be read as an INT32.
      p.integer = r.i32();
      break;
  }
  return p;
}

// The cast may come before the check because ParamType has uint32_t as its fixed underlying type,
// so it can hold any code. The error gives the number, as an unknown type has no name.
ParamType param_type(uint32_t code) {
  const auto type = static_cast<ParamType>(code);
  if (!is_known(type)) throw ProtocolError("unknown parameter type " + str(code));
  return type;
}

// Accepts a count equal to kMaxParams and refuses one above it. Callers run it before they charge
// or reserve anything for the count.
uint32_t bounded_count(uint32_t n, const char* what) {
  if (n > kMaxParams)
    throw ProtocolError(std::string(what) + " of " + str(n) + " exceeds the limit of " + str(kMaxParams));
  return n;
}

std::vector<Param> decode_params(Reader& r) {
  const uint32_t count = bounded_count(r.u32(), "parameter count");
  // Pays for all the records before reserving them, so a count beyond the budget fails without the
  // allocation.
  r.charge(count, sizeof(Param));
  std::vector<Param> params;
  params.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    try {
      const ParamType type = param_type(r.u32());
      // decode_param finishes before push_back changes the list, so it sees exactly the parameters
      // before this one, the last of them being a possible array count.
      params.push_back(decode_param(r, type, params));
    } catch (const ProtocolError& e) {
      // Adds the position, and decode adds the message name in front, giving for example
      // "PROC_RUN: parameter 2: unknown parameter type 99". Only ProtocolError is rewrapped; other
      // errors of the source, such as time limits, pass through unchanged.
      throw ProtocolError("parameter " + str(i) + ": " + e.what());
    }
  }
  return params;
}

// `count` must already be bounded by the caller. `what` only names the list in error messages.
std::vector<ParamDef> decode_defs(Reader& r, uint32_t count, const char* what) {
  r.charge(count, sizeof(ParamDef));
  std::vector<ParamDef> defs;
  defs.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    try {
      ParamDef d;
      d.type = param_type(r.u32());
      d.name = r.string_or_empty();
      d.description = r.string_or_empty();
      defs.push_back(std::move(d));
    } catch (const ProtocolError& e) {
      throw ProtocolError(std::string(what) + " " + str(i) + ": " + e.what());
    }
  }
  return defs;
}

// Reads in the order encode_config writes. The values are taken as they come, with no range
// checks, and a null text stays distinct from an empty one.
Config decode_config(Reader& r) {
  Config c;
  c.version = r.u32();
  c.tile_width = r.u32();
  c.tile_height = r.u32();
  c.shm_id = r.i32();
  c.check_size = r.i8();
  c.check_type = r.i8();
  c.show_help_button = r.i8();
  c.use_cpu_accel = r.i8();
  c.use_opencl = r.i8();
  c.export_exif = r.i8();
  c.export_xmp = r.i8();
  c.export_iptc = r.i8();
  c.export_profile = r.i8();
  c.show_tooltips = r.i8();
  c.min_colors = r.i32();
  c.gdisp_id = r.i32();
  c.app_name = r.text();
  c.wm_class = r.text();
  c.display_name = r.text();
  c.monitor_number = r.i32();
  c.timestamp = r.u32();
  c.icon_theme_dir = r.text();
  c.tile_cache_size = r.u64();
  c.swap_path = r.text();
  c.num_processors = r.i32();
  c.swap_compression = r.text();
  return c;
}


ProcInstall decode_install(Reader& r) {
  ProcInstall p;
  // The order of this list is the order on the wire, and encode has the same list for writing.
  for (std::string* s : {&p.name, &p.blurb, &p.help, &p.author, &p.copyright, &p.date, &p.menu_path,
                         &p.image_types})
    *s = r.string_or_empty();
  p.type = r.u32();
  const uint32_t nparams = bounded_count(r.u32(), "parameter definition count");
  // Both counts stand before either list, so this one must be read before the first definition is
  // decoded.
  const uint32_t nreturn = bounded_count(r.u32(), "return value definition count");
  p.params = decode_defs(r, nparams, "parameter definition");
  p.return_values = decode_defs(r, nreturn, "return value definition");
  return p;
}

// A tuple of references to the members, so comparing two of them copies nothing. A member left out
// of the list would silently drop out of operator==.
auto fields(const Config& c) {
  return std::tie(c.version, c.tile_width, c.tile_height, c.shm_id, c.check_size, c.check_type,
                  c.show_help_button, c.use_cpu_accel, c.use_opencl, c.export_exif, c.export_xmp, c.export_iptc,
                  c.export_profile, c.show_tooltips, c.min_colors, c.gdisp_id, c.app_name, c.wm_class,
                  c.display_name, c.monitor_number, c.timestamp, c.icon_theme_dir, c.tile_cache_size,
                  c.swap_path, c.num_processors, c.swap_compression);
}

// Includes the pixels whatever use_shm says, so two shared-memory tiles with different leftover
// pixels compare unequal.
auto fields(const TileData& d) {
  return std::tie(d.drawable_id, d.tile_num, d.shadow, d.bpp, d.width, d.height, d.use_shm, d.pixels);
}

auto fields(const ProcInstall& p) {
  return std::tie(p.name, p.blurb, p.help, p.author, p.copyright, p.date, p.menu_path, p.image_types, p.type,
                  p.params, p.return_values);
}

}  // namespace

// ---------------------------------------------------------------- records

bool Param::operator==(const Param& o) const {
  // Compares only the member that belongs to the type, so leftovers in the others don't count.
  // INT32 5 and INT16 5 differ, since the types do.
  if (type != o.type) return false;
  switch (type) {
    case ParamType::Int32:
    case ParamType::Int16:
    case ParamType::Int8:
    case ParamType::Status:
      return integer == o.integer;
    case ParamType::Float:
      // Plain floating-point equality: a NaN differs even from itself, and 0.0 equals -0.0. The
      // same holds for arrays of reals and for colors.
      return real == o.real;
    case ParamType::String:
      return text == o.text;
    case ParamType::Int32Array:
    case ParamType::Int16Array:
      return integers == o.integers;
    case ParamType::Int8Array:
      return bytes == o.bytes;
    case ParamType::FloatArray:
      return reals == o.reals;
    case ParamType::StringArray:
      return texts == o.texts;
    case ParamType::Color:
    case ParamType::ColorArray:
      return colors == o.colors;
    case ParamType::Parasite:
      return parasite == o.parasite;
    default:
      if (is_identifier(type)) return integer == o.integer;
      // A type the protocol doesn't know: no member belongs to it, so compare them all.
      return integer == o.integer && real == o.real && text == o.text && integers == o.integers &&
             bytes == o.bytes && reals == o.reals && texts == o.texts && colors == o.colors &&
             parasite == o.parasite;
  }
}

bool Config::operator==(const Config& o) const { return fields(*this) == fields(o); }
bool TileData::operator==(const TileData& o) const { return fields(*this) == fields(o); }
bool ProcInstall::operator==(const ProcInstall& o) const { return fields(*this) == fields(o); }

// The bodiless messages hold std::monostate, which encode insists on for these types.
Message quit() { return Message{MessageType::Quit, std::monostate{}}; }
Message tile_ack() { return Message{MessageType::TileAck, std::monostate{}}; }
Message config(Config c) { return Message{MessageType::Config, std::move(c)}; }
Message tile_req(TileReq r) { return Message{MessageType::TileReq, r}; }
Message tile_data(TileData d) { return Message{MessageType::TileData, std::move(d)}; }
// Has the same body type as proc_return; only the message type tells a call from its result.
Message proc_run(std::string name, std::vector<Param> params) {
  return Message{MessageType::ProcRun, ProcCall{std::move(name), std::move(params)}};
}
Message proc_return(std::string name, std::vector<Param> params) {
  return Message{MessageType::ProcReturn, ProcCall{std::move(name), std::move(params)}};
}

// Checks before copying, so a failed read leaves both the offset and the destination as they were.
// With 5 bytes left, a request for 8 throws and those 5 can still be read.
void BufferSource::read(uint8_t* into, size_t size) {
  if (size > remaining())
    throw ProtocolError("truncated input: " + str(size) + " more bytes wanted, " + str(remaining()) + " left");
  // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
  // bytes.
  if (size == 0) return;
  std::memcpy(into, bytes_.data() + offset_, size);
  offset_ += size;
}

// ---------------------------------------------------------------- messages

void encode(const Message& m, std::vector<uint8_t>& out) {
  Writer w(out);
  // `out` may already hold earlier messages; this marks where the present one begins, so that a
  // failure removes only its own bytes.
  const size_t start = out.size();
  try {
    switch (m.type) {
      case MessageType::Quit:
      case MessageType::TileAck:
      case MessageType::ExtensionAck:
      case MessageType::HasInit:
        // Called only for its check: a message of these types that carries a body is refused.
        body_of<std::monostate>(m);
        w.u32(static_cast<uint32_t>(m.type));
        return;
      case MessageType::Config: {
        const Config& c = body_of<Config>(m);
        w.u32(static_cast<uint32_t>(m.type));
        encode_config(w, c);
        return;
      }
      case MessageType::TileReq: {
        const TileReq& r = body_of<TileReq>(m);
        w.u32(static_cast<uint32_t>(m.type));
        w.i32(r.drawable_id);
        w.u32(r.tile_num);
        w.u32(r.shadow);
        return;
      }
      case MessageType::TileData: {
        const TileData& d = body_of<TileData>(m);
        w.u32(static_cast<uint32_t>(m.type));
        encode_tile_data(w, d);
        return;
      }
      case MessageType::ProcRun:
      case MessageType::ProcReturn:
      case MessageType::TempProcRun:
      case MessageType::TempProcReturn: {
        const ProcCall& c = body_of<ProcCall>(m);
        w.u32(static_cast<uint32_t>(m.type));
        w.string(c.name);
        encode_params(w, c.params);
        return;
      }
      case MessageType::ProcInstall: {
        const ProcInstall& p = body_of<ProcInstall>(m);
        w.u32(static_cast<uint32_t>(m.type));
        for (const std::string* s : {&p.name, &p.blurb, &p.help, &p.author, &p.copyright, &p.date, &p.menu_path,
                                     &p.image_types})
          w.string(*s);
        w.u32(p.type);
        // Both counts go out before either list, as decode_install expects; encode_defs adds none
        // of its own.
        w.count(p.params.size());
        w.count(p.return_values.size());
        encode_defs(w, p.params);
        encode_defs(w, p.return_values);
        return;
      }
      case MessageType::ProcUninstall: {
        const ProcUninstall& u = body_of<ProcUninstall>(m);
        w.u32(static_cast<uint32_t>(m.type));
        w.string(u.name);
        return;
      }
    }
    // Reached only by a type value outside the enumeration, since each case above returns.
    throw std::invalid_argument("cannot encode message type " + str(static_cast<uint32_t>(m.type)));
  } catch (...) {
    // A record can fail when part of it is already written: a COLOR with two colors throws after
    // the message type, procedure name and parameter count have been appended.
    out.resize(start);  // leave `out` as it was
    throw;
  }
}

// Ignores header.pixels and doesn't compare their size with the dimensions; the caller answers for
// the bytes that follow. The output equals the start of what encode writes for the same tile.
void encode_tile_header(const TileData& header, std::vector<uint8_t>& out) {
  Writer w(out);
  w.u32(static_cast<uint32_t>(MessageType::TileData));
  encode_tile_fields(w, header);
}

std::vector<uint8_t> encode(const Message& message) {
  std::vector<uint8_t> out;
  encode(message, out);
  return out;
}

Message decode(ByteSource& source, const DecodeLimits& limits) {
  // A new Reader for each call, so each message starts with the full memory budget.
  Reader r(source, limits.max_message_bytes);
  const uint32_t code = r.u32();
  // Valid codes run without gaps from 0 to HasInit, which is 12. With no length on the wire,
  // nothing tells where an unknown message would end, so it can't be skipped.
  if (code > static_cast<uint32_t>(MessageType::HasInit))
    throw ProtocolError("unknown message type " + str(code));
  Message m;
  m.type = static_cast<MessageType>(code);
  try {
    switch (m.type) {
      case MessageType::Quit:
      case MessageType::TileAck:
      case MessageType::ExtensionAck:
      case MessageType::HasInit:
        // The body keeps its default, std::monostate, so the result equals what quit() and
        // tile_ack() build.
        break;
      case MessageType::Config:
        m.body = decode_config(r);
        break;
      case MessageType::TileReq: {
        TileReq t;
        t.drawable_id = r.i32();
        t.tile_num = r.u32();
        t.shadow = r.u32();
        m.body = t;
        break;
      }
      case MessageType::TileData:
        // Takes the whole limits, since pixels have a bound of their own, max_tile_bytes, apart
        // from the budget given to the Reader.
        m.body = wire_bytes::read_tile_data(r, limits);
        break;
      case MessageType::ProcRun:
      case MessageType::ProcReturn:
      case MessageType::TempProcRun:
      case MessageType::TempProcReturn: {
        ProcCall c;
        c.name = r.string_or_empty();
        c.params = decode_params(r);
        m.body = std::move(c);
        break;
      }
      case MessageType::ProcInstall:
        m.body = decode_install(r);
        break;
      case MessageType::ProcUninstall:
        m.body = ProcUninstall{r.string_or_empty()};
        break;
    }
  } catch (const ProtocolError& e) {
    // Puts the message name in front of the error. A failure while reading the type code itself
    // happens before this try and goes out without one.
    throw ProtocolError(std::string(name_of(m.type)) + ": " + e.what());
  }
  return m;
}

// Returns string literals, so the pointer stays valid for the whole run. A value outside the
// enumeration matches no case and falls through to "unknown".
const char* name_of(MessageType type) {
  switch (type) {
    case MessageType::Quit: return "QUIT";
    case MessageType::Config: return "CONFIG";
    case MessageType::TileReq: return "TILE_REQ";
    case MessageType::TileAck: return "TILE_ACK";
    case MessageType::TileData: return "TILE_DATA";
    case MessageType::ProcRun: return "PROC_RUN";
    case MessageType::ProcReturn: return "PROC_RETURN";
    case MessageType::TempProcRun: return "TEMP_PROC_RUN";
    case MessageType::TempProcReturn: return "TEMP_PROC_RETURN";
    case MessageType::ProcInstall: return "PROC_INSTALL";
    case MessageType::ProcUninstall: return "PROC_UNINSTALL";
    case MessageType::ExtensionAck: return "EXTENSION_ACK";
    case MessageType::HasInit: return "HAS_INIT";
  }
  return "unknown";
}

// These names appear in decoding errors, as in "FLOATARRAY is preceded by STRING, not by the INT32
// that gives its length". A new type needs its entry here or such messages call it "unknown".
const char* name_of(ParamType type) {
  switch (type) {
    case ParamType::Int32: return "INT32";
    case ParamType::Int16: return "INT16";
    case ParamType::Int8: return "INT8";
    case ParamType::Float: return "FLOAT";
    case ParamType::String: return "STRING";
    case ParamType::Int32Array: return "INT32ARRAY";
    case ParamType::Int16Array: return "INT16ARRAY";
    case ParamType::Int8Array: return "INT8ARRAY";
    case ParamType::FloatArray: return "FLOATARRAY";
    case ParamType::StringArray: return "STRINGARRAY";
    case ParamType::Color: return "COLOR";
    case ParamType::Item: return "ITEM";
    case ParamType::Display: return "DISPLAY";
    case ParamType::Image: return "IMAGE";
    case ParamType::Layer: return "LAYER";
    case ParamType::Channel: return "CHANNEL";
    case ParamType::Drawable: return "DRAWABLE";
    case ParamType::Selection: return "SELECTION";
    case ParamType::ColorArray: return "COLORARRAY";
    case ParamType::Vectors: return "VECTORS";
    case ParamType::Parasite: return "PARASITE";
    case ParamType::Status: return "STATUS";
  }
  return "unknown";
}

}  // namespace host::wire2
