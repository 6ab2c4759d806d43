/*
 * Renders the records of a plug-in run or a plug-in registration as indented text or as one JSON
 * document. The text side joins strings built by small formatters for each protocol's values; the
 * JSON side passes a single Json writer through helpers that append to it in turn. That writer
 * keeps one flag that decides where commas go, so keys, values and brackets must be issued in
 * document order. Strings from the plug-in go through printable or quoted in text and through
 * json_string in JSON. Lists may hold just the first entries, so totals add the separately kept
 * omitted counts.
 */
#include "host/report.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "files/printable.h"

namespace host {

// Walks the bytes with an index that each branch advances itself: ASCII moves by one, a valid
// multi-byte sequence by its whole length, and a malformed byte by one so that scanning resumes
// right after it. Empty input gives a pair of quotes.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    // Without the unsigned cast, a byte of 0x80 or more could be negative where char is signed,
    // pass the test for c < 0x20, and never reach the UTF-8 branch.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        }
      }
    } else if (c == 0x7f) {
      out += "\\u007f";  // valid JSON raw, but not on a terminal
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The whole remainder is passed rather than one byte, because the length depends on the
      // bytes that follow. Zero means that no valid sequence starts here.
      const size_t length = utf8_sequence_length(text.substr(i));
      if (length == 0) {
        // JSON text must be UTF-8 and this byte is not: U+DC00 plus the byte, which no UTF-8 text holds, so
        // two names never meet in one string and each gives its bytes back.
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", 0xdc00u | c);
        out += escape;
        ++i;
        continue;
      }
      // Decoding needs the nonzero length found above, so it must stay after the malformed-byte
      // branch.
      const char32_t code_point = utf8_code_point(text.substr(i), length);
      if (is_invisible_control(code_point)) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code_point));
        out += escape;
      } else {
        // Visible characters are copied as raw UTF-8, not escaped, so a two-byte letter stays two
        // bytes in the output.
        out.append(text.data() + i, length);
      }
      // Steps over the whole sequence; the continue skips the single-byte step below, which would
      // otherwise swallow the first byte of the next character.
      i += length;
      continue;
    }
    ++i;
  }
  return out + '"';
}

namespace {

using wire2::Param;
using wire2::ParamType;

// The number comes from the plug-in's data and may match no enumerator, in which case control
// leaves the switch and reaches the final return. Callers can therefore pass an unchecked integer.
const char* status_name(int32_t status) {
  switch (static_cast<wire2::Status>(status)) {
    case wire2::Status::ExecutionError: return "execution error";
    case wire2::Status::CallingError: return "calling error";
    case wire2::Status::PassThrough: return "pass-through";
    case wire2::Status::Success: return "success";
    case wire2::Status::Cancel: return "cancel";
  }
  return "unknown status";
}

const char* exit_kind_name(ExitStatus::Kind kind) {
  switch (kind) {
    case ExitStatus::Kind::Running: return "running";
    case ExitStatus::Kind::Exited: return "exited";
    case ExitStatus::Kind::Signaled: return "signaled";
  }
  return "unknown";
}

// Without a precision argument, to_chars writes the shortest digits that read back as the same
// double, whatever the locale: 0.1 gives "0.1". It adds no terminator, so the string is cut at
// result.ptr. The longest such form is well under 64 characters. Infinities and NaN come out as
// words, which Json::real has to keep out of JSON.
std::string number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// ---- text ----

std::string quoted_text(const wire2::Text& text) { return text ? quoted(*text) : "null"; }

// Applies per array in the text report; the JSON helpers write arrays in full.
constexpr size_t kShownElements = 16;  // longer arrays are cut short in text

// The format callable must return std::string, since its result is added to a plain character
// pointer. With 20 values the first 16 are shown, followed by ", ... (20 in all)"; with exactly 16
// all appear and there is no tail. An empty vector gives "[]".
template <typename T, typename Format>
std::string element_list(const std::vector<T>& values, Format format) {
  std::string out = "[";
  for (size_t i = 0; i < values.size() && i < kShownElements; ++i) out += (i ? ", " : "") + format(values[i]);
  if (values.size() > kShownElements) out += ", ... (" + std::to_string(values.size()) + " in all)";
  return out + "]";
}

std::string color_text(const wire2::Color& c) {
  return "(" + number(c.red) + ", " + number(c.green) + ", " + number(c.blue) + ", " + number(c.alpha) + ")";
}

// The type decides which field of Param is read; the others are ignored. The result starts with
// the type's name, so a reader can tell apart types that print alike, such as the two wider
// integer arrays.
std::string param_text(const Param& p) {
  std::string out = std::string(wire2::name_of(p.type)) + " ";
  switch (p.type) {
    case ParamType::Float: return out + number(p.real);
    case ParamType::String: return out + quoted_text(p.text);
    case ParamType::Int32Array:
    case ParamType::Int16Array:
      return out + element_list(p.integers, [](int32_t v) { return std::to_string(v); });
    case ParamType::Int8Array: return out + element_list(p.bytes, [](uint8_t v) { return std::to_string(v); });
    case ParamType::FloatArray: return out + element_list(p.reals, [](double v) { return number(v); });
    case ParamType::StringArray:
      return out + element_list(p.texts, [](const wire2::Text& t) { return quoted_text(t); });
    // A single color is kept in the same vector as a color array, so only its first element is
    // read, and an empty vector must be caught before front() is called.
    case ParamType::Color: return out + (p.colors.empty() ? "()" : color_text(p.colors.front()));
    case ParamType::ColorArray: return out + element_list(p.colors, color_text);
    case ParamType::Parasite:
      if (!p.parasite) return out + "null";
      // Only the size of the data is shown here; json_parasite writes the bytes themselves.
      return out + quoted(p.parasite->name) + " flags " + std::to_string(p.parasite->flags) + ", " +
             std::to_string(p.parasite->data.size()) + " bytes";
    case ParamType::Status: return out + status_name(p.integer);
    // Types without a case of their own are taken as scalars held in the integer field.
    default: return out + std::to_string(p.integer);
  }
}

// Unlike element_list this has no limit and adds no brackets: callers put parentheses around
// arguments, and an empty list gives an empty string.
std::string params_text(const std::vector<Param>& params) {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) out += (i ? ", " : "") + param_text(params[i]);
  return out;
}

// Declared ahead because value_text and values_text call each other: a ValueArray holds further
// values, and recursion goes as deep as the data is nested.
std::string value_text(const wire3::Value& v);

std::string values_text(const std::vector<wire3::Value>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + value_text(values[i]);
  return out;
}

// The pixel is listed as raw byte values, since its meaning depends on the encoding named before
// it. A profile is mentioned by size, and only if there is one.
std::string color3_text(const wire3::Color& c) {
  return quoted_text(c.encoding) + " " + element_list(c.pixel, [](uint8_t v) { return std::to_string(v); }) +
         (c.icc.empty() ? "" : " with a " + std::to_string(c.icc.size()) + "-byte profile");
}

// "GimpRunMode 1", "gchararray \"Nivrel\"", "GimpCoreObjectArray GimpItem [2]", ...
std::string value_text(const wire3::Value& v) {
  using wire3::ValueKind;
  // A missing type name is spelled out as "(no type)", which sets it apart from a name that is
  // present but empty.
  std::string out = (v.type_name ? printable(*v.type_name) : std::string("(no type)")) + " ";
  auto bytes = [](const std::vector<uint8_t>& b) { return std::to_string(b.size()) + " bytes"; };
  switch (v.kind) {
    case ValueKind::Int:
      // Status codes arrive as ordinary Int values, so the type name is what marks them. Comparing
      // an empty optional with a string is false, so an untyped Int prints as a plain number.
      return out + (v.type_name == std::string("GimpPDBStatusType") ? status_name(v.integer) : std::to_string(v.integer));
    case ValueKind::Double: return out + number(v.real);
    case ValueKind::String:
    case ValueKind::File: return out + quoted_text(v.text);
    case ValueKind::Strv: return out + element_list(v.texts, [](const wire3::Text& t) { return quoted_text(t); });
    case ValueKind::Bytes:
    case ValueKind::Array: return out + bytes(v.bytes);
    case ValueKind::BablFormat: return out + quoted_text(v.text);
    case ValueKind::GeglColor: return out + (v.colors.empty() ? "()" : color3_text(v.colors.front()));
    case ValueKind::ColorArray: return out + element_list(v.colors, color3_text);
    case ValueKind::Parasite:
      if (!v.parasite) return out + "null";
      return out + quoted(v.parasite->name) + " flags " + std::to_string(v.parasite->flags) + ", " +
             bytes(v.parasite->data);
    case ValueKind::IdArray:
      // For an id array the text field holds the element type, not a string value, so it is
      // printed unquoted ahead of the ids.
      return out + (v.text ? printable(*v.text) : std::string("(none)")) + " " +
             element_list(v.ids, [](int32_t id) { return std::to_string(id); });
    case ValueKind::ParamDef: return out + (v.defs.empty() ? "()" : quoted_text(v.defs.front().name));
    // Recurses through values_text; the parentheses keep nested values apart from their neighbours
    // in the outer list.
    case ValueKind::ValueArray: return out + "(" + values_text(v.values) + ")";
    case ValueKind::ExportOptions: return out + "()";
  }
  return out;
}

// Every line of a block of text, indented and made printable, so that it
// stands apart and cannot pass for a line of the report.
void append_indented(std::string& out, const std::string& text) {
  // For "a\nb\n" this writes "  | a" and "  | b" with no blank third line, because start then
  // equals the size. An empty line in the middle is kept as a bare prefix. When the last line has
  // no newline, start ends one past the size, which is why the loop tests with less-than.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += "  | " + printable(std::string_view(text).substr(start, end - start)) + "\n";
    start = end + 1;
  }
}

// Empty output is stated outright, so the stderr section appears in each text report.
void append_stderr(std::string& out, const std::string& text) {
  if (text.empty()) {
    out += "stderr: empty\n";
  } else {
    out += "stderr:\n";
    append_indented(out, text);
  }
}

void append_definitions(std::string& out, const std::vector<wire2::ParamDef>& definitions) {
  for (const wire2::ParamDef& d : definitions)
    out += std::string("      ") + wire2::name_of(d.type) + " " + printable(d.name) + ": " + quoted(d.description) +
           "\n";
}

// After a run or registration the process has always ended, unless it never started.
std::string exit_text(const ExitStatus& exit) {
  return exit.kind == ExitStatus::Kind::Running ? "none (the plug-in never ran)" : exit.describe();
}

// "12", or "12000 (the first 10000 listed)" when some were only counted.
std::string count_text(size_t kept, size_t omitted) {
  if (omitted == 0) return std::to_string(kept);
  return std::to_string(kept + omitted) + " (the first " + std::to_string(kept) + " listed)";
}

// Counts just the listed transfers; callers add the shadow tiles among the omitted ones to get the
// full figure.
size_t count_shadow(const std::vector<TileTransfer>& tiles) {
  size_t shadow = 0;
  for (const TileTransfer& t : tiles) shadow += t.shadow ? 1 : 0;
  return shadow;
}

// ---- JSON ----

class Json {
 public:
  // Gives a mutable reference so that the finished text can be moved out. Take it only after the
  // last bracket is closed.
  std::string& out() { return out_; }

  // Every value goes through one of these, so that commas fall into place.
  void string(std::string_view text) {
    before_value();
    raw_string(text);
  }
  // An absent string becomes null while an empty one becomes "", so the two stay distinct for
  // readers of the JSON.
  void text(const wire2::Text& t) {
    if (t)
      string(*t);
    else
      null();
  }
  // The wide parameter lets 32-bit ids, byte values and sizes share one method, and a uint8_t
  // passed here is written as a number, not as a character.
  void integer(int64_t v) {
    before_value();
    out_ += std::to_string(v);
  }
  void real(double v) {
    // This test must come before before_value, because null() makes its own call. Calling it twice
    // after a key would write a comma between the colon and the null.
    if (!std::isfinite(v)) return null();  // JSON has no NaN or infinity
    before_value();
    out_ += number(v);
  }
  void boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
  }
  void null() {
    before_value();
    out_ += "null";
  }
  // Must be followed by exactly one value, object or array. The call to before_value separates
  // this member from the previous one, and resetting the flag afterwards stops its value from
  // getting a comma too.
  void key(const char* name) {
    before_value();
    raw_string(name);
    out_ += ':';
    fresh_ = true;  // its value follows without a comma
  }
  void string_field(const char* name, std::string_view v) {
    key(name);
    string(v);
  }
  void integer_field(const char* name, int64_t v) {
    key(name);
    integer(v);
  }
  void real_field(const char* name, double v) {
    key(name);
    real(v);
  }
  void boolean_field(const char* name, bool v) {
    key(name);
    boolean(v);
  }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

 private:
  // To its parent a bracket is a value like others, so it may need a comma before it; the flag is
  // then set so that the first child gets none.
  void open(char bracket) {
    before_value();
    out_ += bracket;
    fresh_ = true;
  }
  // Clearing the flag matters most for empty containers: after "[" it is still true, and without
  // this line two empty arrays in a row would come out as "[][]" instead of "[],[]". Brackets are
  // not matched here, so callers must pair the begin and end calls.
  void close(char bracket) {
    out_ += bracket;
    fresh_ = false;
  }
  // Traced for two members: key "a" finds the flag set by the brace and writes no comma, its value
  // 1 finds it set by the key, and key "b" finds it cleared by that value and writes one, giving
  // {"a":1,"b":2}.
  void before_value() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }

  void raw_string(std::string_view text) { out_ += json_string(text); }
  std::string out_;
  // True while nothing precedes the next value at its level; it starts true so that the document
  // does not open with a comma.
  bool fresh_ = true;
};

void json_color(Json& j, const wire2::Color& c) {
  j.begin_object();
  j.real_field("red", c.red);
  j.real_field("green", c.green);
  j.real_field("blue", c.blue);
  j.real_field("alpha", c.alpha);
  j.end_object();
}

// Bytes are written as numbers from 0 to 255, so they survive whatever they hold, with no string
// escaping involved.
void json_bytes(Json& j, const std::vector<uint8_t>& bytes) {
  j.begin_array();
  for (uint8_t v : bytes) j.integer(v);
  j.end_array();
}

// Both protocols carry a parasite as a name, flags and bytes; null for none.
void json_parasite(Json& j, const std::optional<wire2::Parasite>& parasite) {
  if (!parasite) {
    j.null();
    return;
  }
  j.begin_object();
  j.string_field("name", parasite->name);
  j.integer_field("flags", parasite->flags);
  j.key("data");
  json_bytes(j, parasite->data);
  j.end_object();
}

// The "value" key is written before the switch, so each case has to write exactly one value, be it
// a scalar, an object, an array or null. A new type needing its own form must keep to that.
void json_param(Json& j, const Param& p) {
  j.begin_object();
  j.string_field("type", wire2::name_of(p.type));
  j.key("value");
  switch (p.type) {
    case ParamType::Float: j.real(p.real); break;
    case ParamType::String: j.text(p.text); break;
    case ParamType::Int32Array:
    case ParamType::Int16Array:
      j.begin_array();
      for (int32_t v : p.integers) j.integer(v);
      j.end_array();
      break;
    case ParamType::Int8Array:
      j.begin_array();
      for (uint8_t v : p.bytes) j.integer(v);
      j.end_array();
      break;
    case ParamType::FloatArray:
      j.begin_array();
      for (double v : p.reals) j.real(v);
      j.end_array();
      break;
    case ParamType::StringArray:
      j.begin_array();
      for (const wire2::Text& t : p.texts) j.text(t);
      j.end_array();
      break;
    case ParamType::Color:
      // No color gives null here, whereas an empty ColorArray gives an empty array.
      if (p.colors.empty())
        j.null();
      else
        json_color(j, p.colors.front());
      break;
    case ParamType::ColorArray:
      j.begin_array();
      for (const wire2::Color& c : p.colors) json_color(j, c);
      j.end_array();
      break;
    case ParamType::Parasite: json_parasite(j, p.parasite); break;
    default: j.integer(p.integer); break;
  }
  // A status has already been written as its number by the default case; this adds the readable
  // name as an extra member, so it must follow the completed value.
  if (p.type == ParamType::Status) j.string_field("status", status_name(p.integer));
  j.end_object();
}

void json_params(Json& j, const std::vector<Param>& params) {
  j.begin_array();
  for (const Param& p : params) json_param(j, p);
  j.end_array();
}

void json_color3(Json& j, const wire3::Color& c) {
  j.begin_object();
  j.key("encoding");
  j.text(c.encoding);
  j.key("pixel");
  json_bytes(j, c.pixel);
  // Only the profile's length is reported, not its contents.
  j.integer_field("profile_bytes", static_cast<int64_t>(c.icc.size()));
  j.end_object();
}

// Needed before json_value, which calls this for a ValueArray, while this function calls
// json_value for each element.
void json_values(Json& j, const std::vector<wire3::Value>& values);

// {"type": GType name, "kind": "INT", "value": ...}
void json_value(Json& j, const wire3::Value& v) {
  using wire3::ValueKind;
  j.begin_object();
  j.key("type");
  j.text(v.type_name);
  j.string_field("kind", wire3::name_of(v.kind));
  j.key("value");
  // As in json_param, the key is already out, so a kind added to ValueKind needs a case here that
  // writes one value.
  switch (v.kind) {
    case ValueKind::Int: j.integer(v.integer); break;
    case ValueKind::Double: j.real(v.real); break;
    case ValueKind::String:
    case ValueKind::File:
    case ValueKind::BablFormat: j.text(v.text); break;
    case ValueKind::Strv:
      j.begin_array();
      for (const wire3::Text& t : v.texts) j.text(t);
      j.end_array();
      break;
    case ValueKind::Bytes:
    case ValueKind::Array: json_bytes(j, v.bytes); break;
    // A single GeglColor is also written as an array, normally read as one with a single element,
    // unlike json_param, where a lone Color is a bare object.
    case ValueKind::GeglColor:
    case ValueKind::ColorArray:
      j.begin_array();
      for (const wire3::Color& c : v.colors) json_color3(j, c);
      j.end_array();
      break;
    case ValueKind::Parasite: json_parasite(j, v.parasite); break;
    case ValueKind::IdArray:
      j.begin_array();
      for (int32_t id : v.ids) j.integer(id);
      j.end_array();
      break;
    case ValueKind::ValueArray: json_values(j, v.values); break;
    case ValueKind::ParamDef:
      // Only the name of the first definition is given, and null stands for none, as the caller's
      // key still needs a value.
      if (v.defs.empty())
        j.null();
      else
        j.text(v.defs.front().name);
      break;
    case ValueKind::ExportOptions: j.null(); break;
  }
  // Adds the name beside the number under the same condition value_text uses; other integers get
  // no "status" member.
  if (v.kind == ValueKind::Int && v.type_name == std::string("GimpPDBStatusType"))
    j.string_field("status", status_name(v.integer));
  j.end_object();
}

void json_values(Json& j, const std::vector<wire3::Value>& values) {
  j.begin_array();
  for (const wire3::Value& v : values) json_value(j, v);
  j.end_array();
}

// A process that never started has no exit: null.
void json_exit(Json& j, const ExitStatus& exit) {
  // The null is still written as a value because callers have already issued the "exit" key.
  if (exit.kind == ExitStatus::Kind::Running) return j.null();
  j.begin_object();
  j.string_field("kind", exit_kind_name(exit.kind));
  j.integer_field("code", exit.code);
  j.integer_field("signal", exit.signal);
  j.string_field("description", exit.describe());
  j.end_object();
}

// An empty failure string stands for success. This writes two members and no braces, so an object
// must already be open.
void json_failure(Json& j, const std::string& failure) {
  j.string_field("outcome", failure.empty() ? "succeeded" : "failed");
  j.key("failure");
  if (failure.empty())
    j.null();
  else
    j.string(failure);
}

// `count` and `shadow` count every transfer; `tiles` lists the first ones.
void json_tiles(Json& j, const std::vector<TileTransfer>& tiles, size_t omitted, size_t omitted_shadow) {
  j.begin_object();
  // With 10 tiles listed, 3 of them shadow, and 5 omitted, 2 of them shadow, "count" is 15 and
  // "shadow" is 5 while "tiles" has 10 entries.
  j.integer_field("count", static_cast<int64_t>(tiles.size() + omitted));
  j.integer_field("shadow", static_cast<int64_t>(count_shadow(tiles) + omitted_shadow));
  j.key("tiles");
  j.begin_array();
  for (const TileTransfer& t : tiles) {
    j.begin_object();
    j.integer_field("drawable", t.drawable_id);
    j.integer_field("tile", t.tile_num);
    j.boolean_field("shadow", t.shadow);
    j.end_object();
  }
  j.end_array();
  j.end_object();
}

void json_param_defs(Json& j, const std::vector<wire2::ParamDef>& defs) {
  j.begin_array();
  for (const wire2::ParamDef& d : defs) {
    j.begin_object();
    j.string_field("type", wire2::name_of(d.type));
    j.string_field("name", d.name);
    j.string_field("description", d.description);
    j.end_object();
  }
  j.end_array();
}

}  // namespace

std::string format_text(const RunReport& report) {
  std::string out =
      printable(report.procedure) + ": " + (report.succeeded() ? "succeeded" : "FAILED: " + report.failure) + "\n";
  // The line is left out when the run has no status; the JSON report writes null instead.
  if (const auto status = report.status())
    out += std::string("status: ") + status_name(static_cast<int32_t>(*status)) + "\n";
  // Here the protocol selects which set of return values is read. A set that is present but empty
  // prints "()", while an absent one prints "nothing".
  if (report.protocol == Protocol::Gimp3)
    out += "returned: " + (report.return_values3 ? "(" + values_text(*report.return_values3) + ")" : "nothing") + "\n";
  else
    out += "returned: " + (report.return_values ? "(" + params_text(*report.return_values) + ")" : "nothing") + "\n";
  out += "exit: " + exit_text(report.exit) + "\n";

  const Omitted& omitted = report.omitted;
  // Both protocols' call lists are summed and then both are printed, so neither loop needs to test
  // the protocol.
  out += "calls into the host: " + count_text(report.calls.size() + report.calls3.size(), omitted.calls) + "\n";
  for (const ProcedureCall& call : report.calls)
    out += "  " + printable(call.name) + "(" + params_text(call.args) + ") -> " + params_text(call.answer) + "\n";
  for (const ProcedureCall3& call : report.calls3)
    out += "  " + printable(call.name) + "(" + values_text(call.args) + ") -> " + values_text(call.answer) + "\n";

  out += "progress events: " + count_text(report.progress.size(), omitted.progress) + "\n";
  for (const ProgressEvent& event : report.progress)
    out += event.kind == ProgressEvent::Kind::Init ? "  init " + quoted(event.label) + "\n"
                                                   : "  update " + number(event.fraction) + "\n";

  out += "messages: " + count_text(report.messages.size(), omitted.messages) + "\n";
  for (const std::string& message : report.messages) out += "  " + quoted(message) + "\n";

  out += "display flushes: " + std::to_string(report.display_flushes) + "\n";
  out += "drawable updates: " + count_text(report.updates.size(), omitted.updates) + "\n";
  for (const DrawableUpdate& u : report.updates)
    out += "  drawable " + std::to_string(u.drawable_id) + " at " + std::to_string(u.area.x) + "," +
           std::to_string(u.area.y) + " size " + std::to_string(u.area.width) + "x" + std::to_string(u.area.height) +
           "\n";

  out += std::string("tiles through: ") + (report.used_shared_memory ? "shared memory" : "the pipe") + "\n";
  // Tiles are not listed in the text report, so the totals are given without the "listed" note
  // that count_text would add.
  out += "tiles read: " + std::to_string(report.tiles_read.size() + omitted.tiles_read) + " (" +
         std::to_string(count_shadow(report.tiles_read) + omitted.shadow_tiles_read) + " of them shadow)\n";
  out += "tiles written: " + std::to_string(report.tiles_written.size() + omitted.tiles_written) + " (" +
         std::to_string(count_shadow(report.tiles_written) + omitted.shadow_tiles_written) + " of them shadow)\n";

  out += "undo steps: " + std::to_string(report.undo_steps.size()) + "\n";
  for (const UndoStep& step : report.undo_steps)
    out += "  " + quoted(step.label) + " on drawable " + std::to_string(step.drawable_id) + "\n";

  append_stderr(out, report.stderr_text);
  return out;
}

namespace {

// The run's outcome: procedure, failure, status, return values and exit.
void json_outcome(Json& j, const RunReport& report) {
  // Writes members into the object that format_json has opened, as do the other json_ helpers that
  // take a RunReport.
  j.string_field("procedure", report.procedure);
  json_failure(j, report.failure);
  j.boolean_field("interrupted", report.interrupted);
  j.key("status");
  if (const auto status = report.status())
    j.string(status_name(static_cast<int32_t>(*status)));
  else
    j.null();
  j.string_field("protocol", name_of(report.protocol));
  j.key("return_values");
  // Chooses by which optional is filled, not by protocol. A filled but empty list gives [], and
  // null means that nothing was returned.
  if (report.return_values)
    json_params(j, *report.return_values);
  else if (report.return_values3)
    json_values(j, *report.return_values3);
  else
    j.null();
  j.key("exit");
  json_exit(j, report.exit);
}

// The procedures the plug-in called, with their arguments and answers.
void json_calls(Json& j, const RunReport& report) {
  // Calls of both protocols share one array and the same three members, but the entries inside
  // "args" and "answer" differ in shape: json_value adds a "kind" that json_param does not have.
  j.key("calls");
  j.begin_array();
  for (const ProcedureCall& call : report.calls) {
    j.begin_object();
    j.string_field("name", call.name);
    j.key("args");
    json_params(j, call.args);
    j.key("answer");
    json_params(j, call.answer);
    j.end_object();
  }
  for (const ProcedureCall3& call : report.calls3) {
    j.begin_object();
    j.string_field("name", call.name);
    j.key("args");
    json_values(j, call.args);
    j.key("answer");
    json_values(j, call.answer);
    j.end_object();
  }
  j.end_array();
}

// What the plug-in showed: progress, messages and display flushes.
void json_feedback(Json& j, const RunReport& report) {
  j.key("progress");
  j.begin_array();
  for (const ProgressEvent& event : report.progress) {
    j.begin_object();
    // The kind decides the other member: "init" events carry a label and "update" events a
    // fraction, never both.
    if (event.kind == ProgressEvent::Kind::Init) {
      j.string_field("kind", "init");
      j.string_field("label", event.label);
    } else {
      j.string_field("kind", "update");
      j.real_field("fraction", event.fraction);
    }
    j.end_object();
  }
  j.end_array();

  j.key("messages");
  j.begin_array();
  for (const std::string& message : report.messages) j.string(message);
  j.end_array();

  j.integer_field("display_flushes", report.display_flushes);
}

// What the plug-in did to the pixels: the areas it updated and the tiles it moved.
void json_pixel_work(Json& j, const RunReport& report) {
  j.key("updates");
  j.begin_array();
  for (const DrawableUpdate& u : report.updates) {
    j.begin_object();
    j.integer_field("drawable", u.drawable_id);
    j.integer_field("x", u.area.x);
    j.integer_field("y", u.area.y);
    j.integer_field("width", u.area.width);
    j.integer_field("height", u.area.height);
    j.end_object();
  }
  j.end_array();

  j.boolean_field("shared_memory", report.used_shared_memory);
  j.key("tiles_read");
  // The omitted counts are passed along with the list because json_tiles reports totals that
  // include them.
  json_tiles(j, report.tiles_read, report.omitted.tiles_read, report.omitted.shadow_tiles_read);
  j.key("tiles_written");
  json_tiles(j, report.tiles_written, report.omitted.tiles_written, report.omitted.shadow_tiles_written);
}

// Entries counted but not listed.
void json_omitted(Json& j, const RunReport& report) {
  // For calls, progress, messages and updates, the array's length plus the number here gives the
  // total. The tile objects already include theirs in "count", so adding these again would count
  // them twice.
  j.key("omitted");
  j.begin_object();
  j.integer_field("calls", static_cast<int64_t>(report.omitted.calls));
  j.integer_field("progress", static_cast<int64_t>(report.omitted.progress));
  j.integer_field("messages", static_cast<int64_t>(report.omitted.messages));
  j.integer_field("updates", static_cast<int64_t>(report.omitted.updates));
  j.integer_field("tiles_read", static_cast<int64_t>(report.omitted.tiles_read));
  j.integer_field("tiles_written", static_cast<int64_t>(report.omitted.tiles_written));
  j.end_object();
}

void json_undo_steps(Json& j, const RunReport& report) {
  j.key("undo_steps");
  j.begin_array();
  for (const UndoStep& step : report.undo_steps) {
    j.begin_object();
    j.string_field("label", step.label);
    j.integer_field("drawable", step.drawable_id);
    j.end_object();
  }
  j.end_array();
}

}  // namespace

// The helpers run inside one open object and share the writer, so their order here is the order of
// the members, and none of them needs to know whether a comma is due.
std::string format_json(const RunReport& report) {
  Json j;
  j.begin_object();
  json_outcome(j, report);
  json_calls(j, report);
  json_feedback(j, report);
  json_pixel_work(j, report);
  json_omitted(j, report);
  json_undo_steps(j, report);
  j.string_field("stderr", report.stderr_text);
  j.end_object();
  // out() returns a reference to a member, which would be copied on return; moving is fine because
  // the writer is not used again.
  return std::move(j.out());
}

// Lists the procedures of both protocols under a single count, each in its own layout because the
// two kinds of registration carry different fields.
std::string format_text(const QueryReport& report) {
  std::string out =
      std::string("registration: ") + (report.succeeded() ? "succeeded" : "FAILED: " + report.failure) + "\n";
  out += std::string("init procedure: ") + (report.has_init ? "yes" : "no") + "\n";
  out += "exit: " + exit_text(report.exit) + "\n";
  out += "procedures: " + std::to_string(report.procedures.size() + report.procedures3.size()) + "\n";
  for (const wire2::ProcInstall& p : report.procedures) {
    out += "  " + printable(p.name) + "\n";
    out += "    blurb: " + quoted(p.blurb) + "\n";
    out += "    help: " + quoted(p.help) + "\n";
    out += "    author: " + quoted(p.author) + "\n";
    out += "    copyright: " + quoted(p.copyright) + "\n";
    out += "    date: " + quoted(p.date) + "\n";
    out += "    menu path: " + quoted(p.menu_path) + "\n";
    out += "    image types: " + quoted(p.image_types) + "\n";
    out += "    type: " + std::to_string(p.type) + "\n";
    out += "    arguments: " + std::to_string(p.params.size()) + "\n";
    append_definitions(out, p.params);
    out += "    return values: " + std::to_string(p.return_values.size()) + "\n";
    append_definitions(out, p.return_values);
  }
  for (const Gimp3Registration& r : report.procedures3) {
    out += "  " + printable(r.install.name) + "\n";
    out += "    menu label: " + quoted(r.menu_label) + "\n";
    // Writes one line per path, so a procedure registered without a menu has no such line.
    for (const std::string& path : r.menu_paths) out += "    menu path: " + quoted(path) + "\n";
    out += "    image types: " + quoted(r.image_types) + "\n";
    out += "    sensitivity: " + std::to_string(r.sensitivity_mask) + "\n";
    out += "    blurb: " + quoted(r.blurb) + "\n";
    out += "    help: " + quoted(r.help) + "\n";
    out += "    help id: " + quoted(r.help_id) + "\n";
    out += "    authors: " + quoted(r.authors) + "\n";
    out += "    copyright: " + quoted(r.copyright) + "\n";
    out += "    date: " + quoted(r.date) + "\n";
    out += "    type: " + std::to_string(r.install.type) + "\n";
    out += "    arguments: " + std::to_string(r.install.params.size()) + "\n";
    // Any of the three strings may be absent; here that prints as empty text, while the JSON
    // report keeps the difference by writing null.
    for (const wire3::ParamDef& d : r.install.params)
      out += "      " + printable(d.value_type.value_or("")) + " " + printable(d.name.value_or("")) + ": " +
             quoted(d.blurb.value_or("")) + "\n";
    out += "    return values: " + std::to_string(r.install.return_values.size()) + "\n";
  }
  append_stderr(out, report.stderr_text);
  return out;
}

std::string format_json(const QueryReport& report) {
  Json j;
  j.begin_object();
  json_failure(j, report.failure);
  j.string_field("protocol", name_of(report.protocol));
  j.boolean_field("has_init", report.has_init);
  j.key("procedures");
  j.begin_array();
  // Entries from both protocols go into one array with partly different members: these have one
  // "menu_path" string and "author", the later ones a "menu_paths" array and "authors". Readers
  // can tell which to expect from "protocol".
  for (const wire2::ProcInstall& p : report.procedures) {
    j.begin_object();
    j.string_field("name", p.name);
    j.string_field("blurb", p.blurb);
    j.string_field("help", p.help);
    j.string_field("author", p.author);
    j.string_field("copyright", p.copyright);
    j.string_field("date", p.date);
    j.string_field("menu_path", p.menu_path);
    j.string_field("image_types", p.image_types);
    j.integer_field("type", p.type);
    j.key("params");
    json_param_defs(j, p.params);
    j.key("return_values");
    json_param_defs(j, p.return_values);
    j.end_object();
  }
  for (const Gimp3Registration& r : report.procedures3) {
    j.begin_object();
    j.string_field("name", r.install.name);
    j.string_field("menu_label", r.menu_label);
    j.key("menu_paths");
    j.begin_array();
    for (const std::string& path : r.menu_paths) j.string(path);
    j.end_array();
    j.string_field("image_types", r.image_types);
    j.integer_field("sensitivity_mask", r.sensitivity_mask);
    j.string_field("blurb", r.blurb);
    j.string_field("help", r.help);
    j.string_field("help_id", r.help_id);
    j.string_field("authors", r.authors);
    j.string_field("copyright", r.copyright);
    j.string_field("date", r.date);
    j.integer_field("type", r.install.type);
    j.key("params");
    j.begin_array();
    // Written out here rather than through json_param_defs, because these definitions have
    // optional strings and name their type by text instead of by a ParamType.
    for (const wire3::ParamDef& d : r.install.params) {
      j.begin_object();
      j.key("name");
      j.text(d.name);
      j.key("type");
      j.text(d.value_type);
      j.key("description");
      j.text(d.blurb);
      j.end_object();
    }
    j.end_array();
    j.end_object();
  }
  j.end_array();
  j.key("exit");
  json_exit(j, report.exit);
  j.string_field("stderr", report.stderr_text);
  j.end_object();
  return std::move(j.out());
}

}  // namespace host
