// The plug-in pipe protocol of libgimp-3.0: big-endian encoding and a
// bounded, validating decoder.
#include "host/wire3.h"

#include "host/wire_bytes.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>

namespace host::wire3 {

namespace {

using wire_bytes::Reader;
using wire_bytes::str;
using wire_bytes::Writer;

// ---------------------------------------------------------------- encoding

void write_bytes(Writer& w, const std::vector<uint8_t>& b) {
  // The count goes first so that read_bytes knows how many raw bytes follow. An empty vector is
  // written as four zero bytes and nothing more.
  w.count(b.size());
  w.bytes(b.data(), b.size());
}

// Writes pixel, encoding and profile in the order read_color takes them. A default Color has no
// pixel bytes, a null encoding and no profile, so it comes out as three zero words, 12 bytes in
// all.
void write_color(Writer& w, const Color& c) {
  // read_color refuses a longer pixel, so the same bound is applied here: 40 bytes pass, 41 throw
  // before any part of the colour is written.
  if (c.pixel.size() > kMaxColorBytes)
    throw std::invalid_argument("a colour of " + str(c.pixel.size()) + " bytes is over " + str(kMaxColorBytes));
  write_bytes(w, c.pixel);
  w.text(c.encoding);
  write_bytes(w, c.icc);
}

// The wire carries no count for these lists, so a wrong number of elements would shift the fields
// after them. The match has to be exact: two integers for an INT definition are refused, and so
// are four.
void need(size_t have, size_t want, const char* what) {
  if (have != want)
    throw std::invalid_argument(std::string(what) + " needs " + str(want) + " values, has " + str(have));
}

// Writes a common head of kind, five texts and flags, then a tail whose layout is decided by the
// kind alone. No length field covers the tail, so each case must write just what the same case of
// decode_def reads.
void encode_def(Writer& w, const ParamDef& d) {
  w.u32(static_cast<uint32_t>(d.kind));
  for (const Text* t : {&d.param_class, &d.value_type, &d.name, &d.nick, &d.blurb}) w.text(*t);
  w.u32(d.flags);
  switch (d.kind) {
    case DefKind::Default:
    case DefKind::ExportOptions:
      return;
    case DefKind::Int:
      need(d.integers.size(), 3, "an INT definition");
      for (int64_t v : d.integers) w.i64(v);
      return;
    case DefKind::Unit:
    case DefKind::Resource:
      need(d.integers.size(), 3, "a UNIT or RESOURCE definition");
      // The three integers that take 24 bytes in an INT definition take 12 here, because these
      // kinds have 32-bit fields. decode_def widens them back to int64_t.
      for (int64_t v : d.integers) w.i32(static_cast<int32_t>(v));
      return;
    case DefKind::Enum:
    case DefKind::Boolean:
    case DefKind::Id:
      need(d.integers.size(), 1, "an ENUM, BOOLEAN or ID definition");
      w.i32(static_cast<int32_t>(d.integers[0]));
      return;
    case DefKind::Choice:
      w.text(d.text);
      w.count(d.choices.size());
      for (const Choice& c : d.choices) {
        w.text(c.nick);
        w.i32(c.id);
        w.text(c.label);
        w.text(c.help);
      }
      return;
    case DefKind::Double:
      need(d.reals.size(), 3, "a DOUBLE definition");
      for (double v : d.reals) w.f64(v);
      return;
    case DefKind::String:
    case DefKind::IdArray:
      w.text(d.text);
      return;
    case DefKind::GeglColor:
      need(d.integers.size(), 1, "a GEGL_COLOR definition");
      w.i32(static_cast<int32_t>(d.integers[0]));
      write_color(w, d.color);
      return;
    case DefKind::File:
      need(d.integers.size(), 2, "a FILE definition");
      w.i32(static_cast<int32_t>(d.integers[0]));
      w.i32(static_cast<int32_t>(d.integers[1]));
      w.text(d.text);
      return;
  }
  // The cases above all return, so only a kind outside the enumerators gets here. Its head has
  // been written by then, and encode cuts it off again.
  throw std::invalid_argument("cannot encode definition kind " + str(static_cast<uint32_t>(d.kind)));
}

// Declared ahead because encode_value and encode_values call each other: a ValueArray holds a
// whole list of values.
void encode_values(Writer& w, const std::vector<Value>& values);

// Writes the kind, the type name and then the members that kind selects; the rest of the Value is
// not sent. Value::gint(5) takes 17 bytes: 4 for the kind, 4 + 5 for "gint" with its length and
// NUL, and 4 for the number.
void encode_value(Writer& w, const Value& v) {
  w.u32(static_cast<uint32_t>(v.kind));
  w.text(v.type_name);
  switch (v.kind) {
    case ValueKind::Int:
      w.i32(v.integer);
      return;
    case ValueKind::Double:
      w.f64(v.real);
      return;
    case ValueKind::String:
    case ValueKind::File:
      w.text(v.text);
      return;
    case ValueKind::Strv:
      w.count(v.texts.size());
      for (const Text& t : v.texts) w.text(t);
      return;
    case ValueKind::Bytes:
    case ValueKind::Array:
      write_bytes(w, v.bytes);
      return;
    case ValueKind::BablFormat:
      w.text(v.text);
      write_bytes(w, v.bytes);
      return;
    case ValueKind::GeglColor:
      // A single colour has no count on the wire, unlike a ColorArray, so exactly one must be
      // present before colors[0] is read.
      need(v.colors.size(), 1, "a GEGL_COLOR value");
      write_color(w, v.colors[0]);
      return;
    case ValueKind::ColorArray:
      w.count(v.colors.size());
      for (const Color& c : v.colors) write_color(w, c);
      return;
    case ValueKind::Parasite:
      // A null parasite is a lone zero word where the name's length would stand. A parasite named
      // "" has length 1 there, so the decoder can tell the two apart.
      if (!v.parasite) {
        w.u32(0);
        return;
      }
      w.string(v.parasite->name);
      w.u32(v.parasite->flags);
      write_bytes(w, v.parasite->data);
      return;
    case ValueKind::IdArray:
      w.text(v.text);
      w.count(v.ids.size());
      for (int32_t id : v.ids) w.i32(id);
      return;
    case ValueKind::ExportOptions:
      return;
    case ValueKind::ParamDef:
      need(v.defs.size(), 1, "a PARAM_DEF value");
      encode_def(w, v.defs[0]);
      return;
    case ValueKind::ValueArray:
      encode_values(w, v.values);
      return;
  }
  throw std::invalid_argument("cannot encode value kind " + str(static_cast<uint32_t>(v.kind)));
}

void encode_values(Writer& w, const std::vector<Value>& values) {
  w.count(values.size());
  for (const Value& v : values) encode_value(w, v);
}

// The fields go out without tags or lengths, so their order and widths must match decode_config
// step for step. A field added or moved in one has to be added or moved in the other, and a new
// one also belongs in fields() if equality is to see it.
void encode_config(Writer& w, const Config& c) {
  w.u32(c.tile_width);
  w.u32(c.tile_height);
  w.i32(c.shm_id);
  w.i8(c.check_size);
  w.i8(c.check_type);
  write_color(w, c.check_custom_color1);
  write_color(w, c.check_custom_color2);
  // The eight flags take one byte each, with no padding before the 32-bit display id.
  for (int8_t flag : {c.show_help_button, c.use_cpu_accel, c.use_opencl, c.export_color_profile, c.export_comment,
                      c.export_exif, c.export_xmp, c.export_iptc})
    w.i8(flag);
  w.i32(c.default_display_id);
  w.text(c.app_name);
  w.text(c.wm_class);
  w.text(c.display_name);
  w.i32(c.monitor_number);
  w.u32(c.timestamp);
  w.text(c.icon_theme_dir);
  w.u64(c.tile_cache_size);
  w.text(c.swap_path);
  w.text(c.swap_compression);
  w.i32(c.num_processors);
}

template <class T>
const T& body_of(const Message& m) {
  // The reference points into m and lives no longer than the message. get_if yields null when the
  // variant holds another type, so a body that does not fit the message type ends in
  // std::invalid_argument, not std::bad_variant_access.
  if (const T* b = std::get_if<T>(&m.body)) return *b;
  throw std::invalid_argument(std::string("the body of a ") + wire2::name_of(m.type) + " message has the wrong kind");
}

// ---------------------------------------------------------------- decoding

// A count of elements `element_bytes` large in memory, within `limit`, charged before anything is read.
uint32_t read_count(Reader& r, uint32_t limit, const char* what, size_t element_bytes) {
  // Two checks stand between a count from the wire and an allocation: the fixed limit for this
  // kind of list, then what is left of the message's budget. Callers may reserve or resize by the
  // result because both have passed.
  const uint32_t n = r.u32();
  if (n > limit) throw ProtocolError(std::string(what) + " of " + str(n) + " exceeds the limit of " + str(limit));
  r.charge(n, element_bytes);
  return n;
}

std::vector<uint8_t> read_bytes(Reader& r, uint32_t limit, const char* what) {
  // Each element costs one byte of budget. The vector is built after read_count returns, so an
  // oversized count throws before its memory is taken.
  std::vector<uint8_t> b(read_count(r, limit, what, 1));
  r.bytes(b.data(), b.size());
  return b;
}

Color read_color(Reader& r) {
  Color c;
  c.pixel = read_bytes(r, kMaxColorBytes, "colour");
  c.encoding = r.text();
  c.icc = read_bytes(r, kMaxStringBytes, "ICC profile");
  return c;
}

template <class F>
auto in_context(const std::string& where, F&& f) {
  // Puts the place of a failure in front of its message as the exception passes outwards, one
  // prefix per level, for example "PROC_INSTALL: parameter definition 2: unknown definition kind
  // 14". Exceptions other than ProtocolError pass through unchanged.
  try {
    return f();
  } catch (const ProtocolError& e) {
    throw ProtocolError(where + ": " + e.what());
  }
}

// Reads one definition in the order encode_def writes it. The size of the ParamDef itself is
// charged by the caller, in decode_install through read_count and in decode_value directly; a new
// caller has to do the same before storing the result.
ParamDef decode_def(Reader& r) {
  ParamDef d;
  const uint32_t kind = r.u32();
  // The enumerators run from 0 to File without gaps, so one upper bound is enough to make the cast
  // below yield a known kind. A kind added after File needs this bound moved.
  if (kind > static_cast<uint32_t>(DefKind::File)) throw ProtocolError("unknown definition kind " + str(kind));
  d.kind = static_cast<DefKind>(kind);
  for (Text* t : {&d.param_class, &d.value_type, &d.name, &d.nick, &d.blurb}) *t = r.text();
  d.flags = r.u32();
  switch (d.kind) {
    case DefKind::Default:
    case DefKind::ExportOptions:
      break;
    case DefKind::Int:
      for (int i = 0; i < 3; ++i) d.integers.push_back(r.i64());
      break;
    case DefKind::Unit:
    case DefKind::Resource:
      for (int i = 0; i < 3; ++i) d.integers.push_back(r.i32());
      break;
    case DefKind::Enum:
    case DefKind::Boolean:
    case DefKind::Id:
      d.integers.push_back(r.i32());
      break;
    case DefKind::Choice: {
      d.text = r.text();
      // This charge covers the Choice records; the characters of their texts are charged as
      // r.text() reads them. It has to come before reserve, so that a count over the budget fails
      // without allocating.
      const uint32_t n = read_count(r, kMaxParams, "choice count", sizeof(Choice));
      d.choices.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        Choice c;
        c.nick = r.text();
        c.id = r.i32();
        c.label = r.text();
        c.help = r.text();
        d.choices.push_back(std::move(c));
      }
      break;
    }
    case DefKind::Double:
      for (int i = 0; i < 3; ++i) d.reals.push_back(r.f64());
      break;
    case DefKind::String:
    case DefKind::IdArray:
      d.text = r.text();
      break;
    case DefKind::GeglColor:
      d.integers.push_back(r.i32());
      d.color = read_color(r);
      break;
    case DefKind::File:
      d.integers.push_back(r.i32());
      d.integers.push_back(r.i32());
      d.text = r.text();
      break;
  }
  return d;
}

std::vector<Value> decode_values(Reader& r, uint32_t depth);

// Fills only the members that belong to the kind and leaves the others at their defaults. depth is
// the number of value arrays around this value, 0 for one that stands directly in a procedure
// call.
Value decode_value(Reader& r, uint32_t depth) {
  Value v;
  const uint32_t kind = r.u32();
  // ValueArray is the highest of the gapless enumerators, so this bound moves with any kind added
  // after it.
  if (kind > static_cast<uint32_t>(ValueKind::ValueArray)) throw ProtocolError("unknown value kind " + str(kind));
  v.kind = static_cast<ValueKind>(kind);
  v.type_name = r.text();
  switch (v.kind) {
    case ValueKind::Int:
      v.integer = r.i32();
      break;
    case ValueKind::Double:
      v.real = r.f64();
      break;
    case ValueKind::String:
    case ValueKind::File:
      v.text = r.text();
      break;
    case ValueKind::Strv: {
      // As with choices, the slots are charged here and each string's characters when it is read.
      const uint32_t n = read_count(r, kMaxArrayLength, "string list", sizeof(Text));
      v.texts.reserve(n);
      for (uint32_t i = 0; i < n; ++i) v.texts.push_back(r.text());
      break;
    }
    case ValueKind::Bytes:
    case ValueKind::Array:
      v.bytes = read_bytes(r, kMaxStringBytes, "byte array");
      break;
    case ValueKind::BablFormat:
      v.text = r.text();
      v.bytes = read_bytes(r, kMaxStringBytes, "ICC profile");
      break;
    case ValueKind::GeglColor:
      v.colors.push_back(read_color(r));
      break;
    case ValueKind::ColorArray: {
      const uint32_t n = read_count(r, kMaxArrayLength, "colour list", sizeof(Color));
      v.colors.reserve(n);
      for (uint32_t i = 0; i < n; ++i) v.colors.push_back(read_color(r));
      break;
    }
    case ValueKind::Parasite: {
      // Read as a nullable text, not with string_or_empty, because the null is what tells an
      // absent parasite from one whose name is "".
      Text name = r.text();
      if (!name) break;  // a NULL parasite ends at its name
      Parasite p;
      p.name = std::move(*name);
      p.flags = r.u32();
      p.data = read_bytes(r, kMaxStringBytes, "parasite");
      v.parasite = std::move(p);
      break;
    }
    case ValueKind::IdArray: {
      v.text = r.text();
      const uint32_t n = read_count(r, kMaxArrayLength, "id list", sizeof(int32_t));
      v.ids.resize(n);
      for (uint32_t i = 0; i < n; ++i) v.ids[i] = r.i32();
      break;
    }
    case ValueKind::ExportOptions:
      break;
    case ValueKind::ParamDef:
      // A lone definition has no count for read_count to charge, so its size is taken from the
      // budget here.
      r.charge(sizeof(ParamDef));
      v.defs.push_back(decode_def(r));
      break;
    case ValueKind::ValueArray:
      // Bounds the recursion between decode_value and decode_values, and with it the stack a
      // message can use. With a limit of 8, the eighth array inside another is met at depth 7 and
      // read; a ninth is met at depth 8 and refused.
      if (depth >= kMaxNesting)
        throw ProtocolError("value arrays nested deeper than " + str(kMaxNesting) + " levels");
      v.values = decode_values(r, depth + 1);
      break;
  }
  return v;
}

std::vector<Value> decode_values(Reader& r, uint32_t depth) {
  const uint32_t n = read_count(r, kMaxParams, "value count", sizeof(Value));
  std::vector<Value> values;
  values.reserve(n);
  // Indexes in errors count from 0 and pile up through nested arrays: a bad third element of an
  // array that is itself the first value reports "value 0: value 2: ...".
  for (uint32_t i = 0; i < n; ++i)
    values.push_back(in_context("value " + str(i), [&] { return decode_value(r, depth); }));
  return values;
}

// Reserves n records without checking, so n must come from read_count, which has already bounded
// and charged it. The text in what names the list in error messages.
std::vector<ParamDef> decode_defs(Reader& r, uint32_t n, const char* what) {
  std::vector<ParamDef> defs;
  defs.reserve(n);
  for (uint32_t i = 0; i < n; ++i)
    defs.push_back(in_context(std::string(what) + " " + str(i), [&] { return decode_def(r); }));
  return defs;
}

Config decode_config(Reader& r) {
  Config c;
  c.tile_width = r.u32();
  c.tile_height = r.u32();
  c.shm_id = r.i32();
  c.check_size = r.i8();
  c.check_type = r.i8();
  c.check_custom_color1 = read_color(r);
  c.check_custom_color2 = read_color(r);
  // The list holds pointers, so the loop stores into c itself. Its order must stay that of the
  // flag list in encode_config.
  for (int8_t* flag : {&c.show_help_button, &c.use_cpu_accel, &c.use_opencl, &c.export_color_profile,
                       &c.export_comment, &c.export_exif, &c.export_xmp, &c.export_iptc})
    *flag = r.i8();
  c.default_display_id = r.i32();
  c.app_name = r.text();
  c.wm_class = r.text();
  c.display_name = r.text();
  c.monitor_number = r.i32();
  c.timestamp = r.u32();
  c.icon_theme_dir = r.text();
  c.tile_cache_size = r.u64();
  c.swap_path = r.text();
  c.swap_compression = r.text();
  c.num_processors = r.i32();
  return c;
}


ProcInstall decode_install(Reader& r) {
  ProcInstall p;
  p.name = r.string_or_empty();
  p.type = r.u32();
  // Both counts stand ahead of both lists on the wire, so the second is read before the first
  // definition. The memory for all the definitions is thus charged before either list is reserved.
  const uint32_t nparams = read_count(r, kMaxParams, "parameter definition count", sizeof(ParamDef));
  const uint32_t nreturn = read_count(r, kMaxParams, "return value definition count", sizeof(ParamDef));
  p.params = decode_defs(r, nparams, "parameter definition");
  p.return_values = decode_defs(r, nreturn, "return value definition");
  return p;
}

// Ties the members into a tuple of references that operator== compares in one step. A member left
// out here is ignored by equality. The references are valid only while the argument lives.
auto fields(const Config& c) {
  return std::tie(c.tile_width, c.tile_height, c.shm_id, c.check_size, c.check_type, c.check_custom_color1,
                  c.check_custom_color2, c.show_help_button, c.use_cpu_accel, c.use_opencl, c.export_color_profile,
                  c.export_comment, c.export_exif, c.export_xmp, c.export_iptc, c.default_display_id, c.app_name,
                  c.wm_class, c.display_name, c.monitor_number, c.timestamp, c.icon_theme_dir, c.tile_cache_size,
                  c.swap_path, c.swap_compression, c.num_processors);
}

auto fields(const ParamDef& d) {
  return std::tie(d.kind, d.param_class, d.value_type, d.name, d.nick, d.blurb, d.flags, d.integers, d.reals, d.text,
                  d.choices, d.color);
}

// Covers the members that do not belong to the kind as well, so two values of one kind differ if a
// stray member does. A NaN in real makes a value unequal even to its own copy.
auto fields(const Value& v) {
  return std::tie(v.kind, v.type_name, v.integer, v.real, v.text, v.texts, v.bytes, v.colors, v.parasite, v.ids,
                  v.defs, v.values);
}

}  // namespace

bool ParamDef::operator==(const ParamDef& o) const { return fields(*this) == fields(o); }
// Nested lists are compared element by element through this same operator, so the comparison goes
// as deep as the arrays do.
bool Value::operator==(const Value& o) const { return fields(*this) == fields(o); }
bool Config::operator==(const Config& o) const { return fields(*this) == fields(o); }

Value Value::int_of(std::string type_name, int32_t v) {
  Value value;
  // The kind is left at its default, which is Int; booleans, statuses and plain integers differ
  // only in the type name given here.
  value.type_name = std::move(type_name);
  value.integer = v;
  return value;
}

Value Value::real_number(double v) {
  Value value;
  value.kind = ValueKind::Double;
  value.type_name = std::string("gdouble");
  value.real = v;
  return value;
}

Value Value::string(Text v) {
  Value value;
  value.kind = ValueKind::String;
  value.type_name = std::string("gchararray");
  value.text = std::move(v);
  return value;
}

Value Value::gbytes(std::vector<uint8_t> v) {
  Value value;
  value.kind = ValueKind::Bytes;
  value.type_name = std::string("GBytes");
  value.bytes = std::move(v);
  return value;
}

Value Value::color(Color c) {
  Value value;
  value.kind = ValueKind::GeglColor;
  value.type_name = std::string("GeglColor");
  value.colors.push_back(std::move(c));
  return value;
}

// The element type goes into text, where encode_value looks for it, while type_name names the
// array type itself.
Value Value::id_array(Text element_type, std::vector<int32_t> ids) {
  Value value;
  value.kind = ValueKind::IdArray;
  value.type_name = std::string("GimpCoreObjectArray");
  value.text = std::move(element_type);
  value.ids = std::move(ids);
  return value;
}

// An empty optional is kept as it is and is later encoded as a null parasite.
Value Value::parasite_of(std::optional<Parasite> p) {
  Value value;
  value.kind = ValueKind::Parasite;
  value.type_name = std::string("GimpParasite");
  value.parasite = std::move(p);
  return value;
}

Message quit() { return Message{MessageType::Quit, std::monostate{}}; }
Message config(Config c) { return Message{MessageType::Config, std::move(c)}; }
// Builds the same body as proc_return; only the message type tells a call from its answer.
Message proc_run(std::string name, std::vector<Value> values) {
  return Message{MessageType::ProcRun, ProcCall{std::move(name), std::move(values)}};
}
Message proc_return(std::string name, std::vector<Value> values) {
  return Message{MessageType::ProcReturn, ProcCall{std::move(name), std::move(values)}};
}
Message proc_install(ProcInstall install) { return Message{MessageType::ProcInstall, std::move(install)}; }

void encode(const Message& m, std::vector<uint8_t>& out) {
  // The Writer appends straight to out, which may already hold earlier messages, so the old length
  // is kept to undo a partial write.
  const size_t before = out.size();
  try {
    Writer w(out);
    switch (m.type) {
      case MessageType::Config:
        w.u32(static_cast<uint32_t>(m.type));
        // The type word is already in out when body_of rejects a wrong body; the catch block below
        // removes it.
        encode_config(w, body_of<Config>(m));
        return;
      case MessageType::ProcRun:
      case MessageType::ProcReturn:
      case MessageType::TempProcRun:
      case MessageType::TempProcReturn: {
        const ProcCall& call = body_of<ProcCall>(m);
        w.u32(static_cast<uint32_t>(m.type));
        w.string(call.name);
        encode_values(w, call.values);
        return;
      }
      case MessageType::ProcInstall: {
        const ProcInstall& p = body_of<ProcInstall>(m);
        w.u32(static_cast<uint32_t>(m.type));
        w.string(p.name);
        w.u32(p.type);
        // Both counts come before the first definition, as decode_install expects them.
        w.count(p.params.size());
        w.count(p.return_values.size());
        for (const ParamDef& d : p.params) encode_def(w, d);
        for (const ParamDef& d : p.return_values) encode_def(w, d);
        return;
      }
      case MessageType::ProcUninstall:
        w.u32(static_cast<uint32_t>(m.type));
        w.string(body_of<ProcUninstall>(m).name);
        return;
      // These messages are the type word alone, four bytes, and the body is not looked at.
      case MessageType::Quit:
      case MessageType::TileAck:
      case MessageType::ExtensionAck:
      case MessageType::HasInit:
        w.u32(static_cast<uint32_t>(m.type));
        return;
      default:
        break;
    }
    throw std::invalid_argument(std::string("wire3 does not encode ") + wire2::name_of(m.type) +
                                "; tile messages are wire2's");
  } catch (...) {
    // Runs for any exception, a failed allocation included: cuts off what this message added,
    // keeps the bytes before it and passes the same exception on.
    out.resize(before);
    throw;
  }
}

// Encodes into a fresh buffer. A ProcRun named "a" with no values gives 14 bytes: 4 for the type,
// 4 for the length 2, "a" and its NUL, and 4 for the zero count.
std::vector<uint8_t> encode(const Message& message) {
  std::vector<uint8_t> out;
  encode(message, out);
  return out;
}

Message decode(ByteSource& source, const DecodeLimits& limits) {
  // Each message starts with the full budget, which the nested decoders draw down through this one
  // Reader. If one of them throws, the source stays where reading stopped; nothing here skips
  // ahead to the next message.
  Reader r(source, limits.max_message_bytes);
  const uint32_t type = r.u32();
  Message m;
  // The number may match no enumerator. Then no case applies and the throw at the end reports it,
  // so an unknown type is not returned in a Message.
  m.type = static_cast<MessageType>(type);
  switch (m.type) {
    case MessageType::Quit:
    case MessageType::TileAck:
    case MessageType::ExtensionAck:
    case MessageType::HasInit:
      return m;
    case MessageType::Config:
      m.body = in_context("CONFIG", [&] { return decode_config(r); });
      return m;
    case MessageType::TileReq: {
      TileReq q;
      q.drawable_id = r.i32();
      q.tile_num = r.u32();
      q.shadow = r.u32();
      m.body = q;
      return m;
    }
    case MessageType::TileData:
      m.body = wire_bytes::read_tile_data(r, limits);
      return m;
    case MessageType::ProcRun:
    case MessageType::ProcReturn:
    case MessageType::TempProcRun:
    case MessageType::TempProcReturn:
      m.body = in_context(wire2::name_of(m.type), [&] {
        ProcCall call;
        call.name = r.string_or_empty();
        // Depth 0 marks the values of the call itself; each value array inside adds one.
        call.values = decode_values(r, 0);
        return call;
      });
      return m;
    case MessageType::ProcInstall:
      m.body = in_context("PROC_INSTALL", [&] { return decode_install(r); });
      return m;
    case MessageType::ProcUninstall:
      m.body = ProcUninstall{r.string_or_empty()};
      return m;
  }
  throw ProtocolError("unknown message type " + str(type));
}

// Returns string literals, so the caller has nothing to free. A number cast to ValueKind that
// matches no case falls through to the last line.
const char* name_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::Int: return "INT";
    case ValueKind::Double: return "DOUBLE";
    case ValueKind::String: return "STRING";
    case ValueKind::Strv: return "STRV";
    case ValueKind::Bytes: return "BYTES";
    case ValueKind::File: return "FILE";
    case ValueKind::BablFormat: return "BABL_FORMAT";
    case ValueKind::GeglColor: return "GEGL_COLOR";
    case ValueKind::ColorArray: return "COLOR_ARRAY";
    case ValueKind::Parasite: return "PARASITE";
    case ValueKind::Array: return "ARRAY";
    case ValueKind::IdArray: return "ID_ARRAY";
    case ValueKind::ExportOptions: return "EXPORT_OPTIONS";
    case ValueKind::ParamDef: return "PARAM_DEF";
    case ValueKind::ValueArray: return "VALUE_ARRAY";
  }
  return "unknown";
}

}  // namespace host::wire3
