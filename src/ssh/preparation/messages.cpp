/*
 * Converts the messages of the preparation session between C++ variants and JSON text. Encoding
 * collects the text in one Writer, and finish then checks for a recorded error and the size limit.
 * Decoding parses the payload into a json::Value, finds the variant by its name in read_tag and
 * fills its fields through struct_content; the wire readers handle single fields and come back to
 * read_enum for a nested operation. Long results take a second path: write_result makes the text,
 * split_result_text cuts it, and read_result reads the joined text.
 */
#include "ssh/preparation/messages.hpp"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include "common/json/describe.hpp"
#include "common/json/reader.hpp"
#include "common/json/record_value.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

namespace tarvick::ssh::preparation {

namespace {

using json::Kind;
using json::Status;
using json::Value;

constexpr std::string_view kMessagePrefix = "invalid SSH preparation message: ";

// The order counts: read_variant takes the position of a name as the index of the variant's
// alternative, so Run, at position 1, must be the second alternative of Input. Whoever adds or
// moves a name here or in the next two lists must change the variant in the same way.
constexpr std::array<std::string_view, 4> kInputNames{"Open", "Run", "Control", "Close"};
constexpr std::array<std::string_view, 5> kOutputNames{"Hello", "ResultChunk", "Completed", "Controlled", "Closed"};
constexpr std::array<std::string_view, 5> kOperationNames{"Bootstrap", "R", "Python", "PythonVersion", "Duckdb"};
// A position here is the numeric value of ControlKind: write_control_kind indexes the list with
// the enum, and read_control_kind casts the index back. Reordering either side alone would swap
// interrupt and cancel.
constexpr std::array<std::string_view, 2> kControlNames{"Interrupted", "Cancelled"};
// read_result_object tests for index 1 to recognise the failure case, so Err must stay second.
constexpr std::array<std::string_view, 2> kResultNames{"Ok", "Err"};

Status failed(std::string text) { return std::unexpected(std::move(text)); }

/// How a found value is named in failures; null is a "unit value" here.
std::string found(const Value& value) {
  return value.is(Kind::Null) ? std::string("unit value") : json::describe(value);
}

// ---- externally tagged enums

/// Which variant a value names, and the value the variant holds (none for a
/// bare name).
struct Tagged {
  std::size_t index = 0;
  // Points into the value given to read_tag, which must outlive this struct. A null pointer means
  // a bare name; {"Close":null} gives a pointer to a null value instead.
  Value* content = nullptr;
};

// Accepts two spellings: the string "Close" gives index 3 and no content, and {"Run":{...}} gives
// index 1 and the member's value. Names are compared exactly, so "run" is refused as an unknown
// variant. Whether content is required is left to unit_content and struct_content.
std::expected<Tagged, std::string> read_tag(Value& value, std::span<const std::string_view> names) {
  auto lookup = [&](std::string_view name) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(json::unknown_variant(name, names));
  };
  if (value.is(Kind::String)) {
    auto index = lookup(value.as_string());
    if (!index) return std::unexpected(std::move(index.error()));
    return Tagged{*index, nullptr};
  }
  // Variants are known only by name: numbers, arrays, booleans, null, an
  // empty object and a second member are all refused alike.
  if (!value.is(Kind::Object) || value.as_object().size() != 1) return std::unexpected("expected value");
  auto& member = value.as_object().front();
  auto index = lookup(member.key.view());
  if (!index) return std::unexpected(std::move(index.error()));
  return Tagged{*index, &member.value};
}

// A variant without fields may arrive as "Close" or {"Close":null}. {"Close":{}} is refused,
// because an empty object is not null.
Status unit_content(const Tagged& tagged) {
  if (tagged.content == nullptr || tagged.content->is(Kind::Null)) return {};
  return failed(json::invalid_type(found(*tagged.content), "unit"));
}

template <class P>
std::expected<P, std::string> struct_content(const Tagged& tagged, std::string_view enum_name) {
  // A bare "Run" names a variant that needs fields, so it is refused before the content pointer is
  // followed below.
  if (tagged.content == nullptr) return std::unexpected(json::invalid_type("unit variant", "struct variant"));
  std::string expectation = "struct variant " + std::string(enum_name) + "::" + std::string(P::name);
  Value& content = *tagged.content;
  if (!content.is(Kind::Object) && !content.is(Kind::Array)) {
    return std::unexpected(json::invalid_type(found(content), expectation));
  }
  // An array may stand in for the fields object, but one with too many elements is stopped here,
  // before read_fields: three elements for a variant of two fields give this error.
  if (content.is(Kind::Array) && content.as_array().size() > json::field_count<P>()) {
    return std::unexpected("trailing characters");
  }
  return json::read_fields<P>(content, expectation + " with " + json::element_count(json::field_count<P>()));
}

/// Reads the variant `index` of `Variant` (a unit variant or one with fields).
template <class Variant, std::size_t... I>
Status read_variant(const Tagged& tagged, std::string_view enum_name, Variant& out, std::index_sequence<I...>) {
  Status status;
  auto one = [&]<std::size_t K>() {
    using P = std::variant_alternative_t<K, Variant>;
    if constexpr (json::field_count<P>() == 0) {
      status = unit_content(tagged);
      if (status) out = P{};
    } else {
      auto record = struct_content<P>(tagged, enum_name);
      if (record) {
        out = std::move(*record);
      } else {
        status = failed(std::move(record.error()));
      }
    }
  };
  ((tagged.index == I ? (one.template operator()<I>(), 0) : 0), ...);
  return status;
}

// `names` must not be longer than the variant has alternatives: an index past the last one would
// match nothing in read_variant, which would then report success with `out` unchanged.
template <class Variant>
Status read_enum(Value& value, std::span<const std::string_view> names, std::string_view enum_name, Variant& out) {
  auto tagged = read_tag(value, names);
  if (!tagged) return failed(std::move(tagged.error()));
  return read_variant(*tagged, enum_name, out, std::make_index_sequence<std::variant_size_v<Variant>>());
}

/// A result object: {"Ok":value} or {"Err":"text"}; `ok` reads the value.
template <class T, class ReadOk>
Status read_result_object(Value& value, std::expected<T, std::string>& out, ReadOk ok) {
  auto tagged = read_tag(value, kResultNames);
  if (!tagged) return failed(std::move(tagged.error()));
  // {"Ok":null} passes this test, since its content is a pointer to a null value. Whether null
  // will do is up to `ok`: read_operation_result takes it as a success, while read_control_result
  // refuses it as not a boolean.
  if (tagged->content == nullptr) return failed(json::invalid_type("unit variant", "newtype variant"));
  if (tagged->index == 1) {
    std::string text;
    if (auto r = wire::read_text(*tagged->content, text); !r) return r;
    out = std::unexpected(std::move(text));
    return {};
  }
  // The value is read into a local first, so that `out` stays as it was when `ok` fails.
  T success{};
  if (auto r = ok(*tagged->content, success); !r) return r;
  out = std::move(success);
  return {};
}

/// " at line {} column {}" for the end of the message: record and value
/// failures are found after the whole payload was read.
std::string end_location(std::string_view payload) {
  std::size_t end = payload.size();
  while (end > 0 && (payload[end - 1] == ' ' || payload[end - 1] == '\t' || payload[end - 1] == '\n' ||
                     payload[end - 1] == '\r')) {
    --end;
  }
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (payload[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

template <class Message, class Read>
std::expected<Message, std::string> decode(std::string_view payload, Read read) {
  auto parsed = json::parse(payload);
  if (!parsed) return std::unexpected(std::string(kMessagePrefix) + parsed.error());
  Message message;
  // A parse failure above gets the prefix alone; a failure of `read` also gets the end of the
  // payload as its location, because the values carry no position of their own to this point.
  if (auto r = read(*parsed, message); !r) {
    return std::unexpected(std::string(kMessagePrefix) + r.error() + end_location(payload));
  }
  return message;
}

// ---- writing

/// Whether a message's texts go out as they are (the client's, which name
/// paths that must not change) or with every invalid part of their UTF-8
/// replaced by U+FFFD (the host's: the client refuses a message that is not
/// UTF-8, so a stray byte in a path inside an error would hide the error).
enum class Texts { AsGiven, Replaced };

/// Appends each piece the JSON writer hands over, replaced when asked. The
/// writer cuts strings only at ASCII bytes (around its escapes), so a piece
/// never ends inside a character and is replaced as the whole text would be.
struct MessageSink {
  std::string& out;
  Texts texts;
  void write(std::string_view piece) {
    if (texts == Texts::Replaced) {
      utf8::decode_lossy(piece, out);
    } else {
      out.append(piece);
    }
  }
  void reserve(std::size_t n) { json::StringSink{out}.reserve(n); }
};

/// A JSON writer into one buffer that remembers the first failure.
struct Writer {
  std::string out;
  // Holds a reference to `out`, so `out` must be declared before it. Pass a Writer by reference:
  // the sink of a copy would still append to the buffer of the original.
  MessageSink sink;
  std::optional<std::string> error;

  explicit Writer(Texts texts = Texts::AsGiven) : sink{out, texts} { out.reserve(128); }
  void raw(std::string_view text) { sink.write(text); }
  void string(std::string_view text) { json::write_string(sink, text); }
  // The writer does not track where it is in an object. The caller passes `first` for the first
  // member; without it the text would begin with "{," and not parse.
  void key(std::string_view name, bool first = false) {
    if (!first) raw(",");
    string(name);
    raw(":");
  }
  template <class Integer>
  void integer(Integer value) {
    json::write_integer(sink, value);
  }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void strings(const std::vector<std::string>& list) {
    raw("[");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) raw(",");
      string(list[i]);
    }
    raw("]");
  }
  void optional_text(const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      raw("null");
    }
  }
  /// `{"Name":` before a variant's fields object; close with `}}`.
  void open_variant(std::string_view name) {
    raw("{");
    string(name);
    raw(":{");
  }
};

void write_selections(Writer& w, const Selections& selections) {
  w.raw("{");
  w.key("r_home", true);
  w.optional_text(selections.r_home);
  w.key("python");
  w.optional_text(selections.python);
  w.raw("}");
}

void write_managed_r_to(Writer& w, const ManagedR& managed) {
  // A library path that is not UTF-8 records an error and writes nothing, which can leave a key
  // without its value. The text is then unusable, so a caller must look at w.error before it uses
  // `out`, as finish and write_managed_r do.
  if (!utf8::is_valid(managed.library)) {
    if (!w.error) w.error = std::string(json::kPathNotUtf8);
    return;
  }
  w.raw("{");
  w.key("library", true);
  w.string(managed.library);
  w.key("r_libs");
  w.raw("{\"Unix\":[");
  for (std::size_t i = 0; i < managed.r_libs.bytes.size(); ++i) {
    if (i > 0) w.raw(",");
    // The bytes go out as numbers because they need not be UTF-8. The inner cast is needed where
    // char is signed: byte 0xC3 would otherwise be widened from -61 to 4294967235 instead of 195.
    w.integer(static_cast<unsigned>(static_cast<unsigned char>(managed.r_libs.bytes[i])));
  }
  w.raw("]}");
  w.key("requirements");
  w.strings(managed.requirements);
  w.raw("}");
}

void write_control_kind(Writer& w, ControlKind kind) { w.string(kControlNames[static_cast<std::size_t>(kind)]); }

void write_operation(Writer& w, const Operation& operation) {
  std::visit(
      [&](const auto& op) {
        using P = std::remove_cvref_t<decltype(op)>;
        if constexpr (std::is_same_v<P, operation::Bootstrap>) {
          w.string(P::name);
        } else {
          w.open_variant(P::name);
          if constexpr (std::is_same_v<P, operation::R>) {
            w.key("requirements", true);
            w.strings(op.requirements);
          } else if constexpr (std::is_same_v<P, operation::Python>) {
            w.key("requirements", true);
            json::write_record(w.sink, op.requirements);
            w.key("r");
            if (op.r) {
              write_managed_r_to(w, *op.r);
            } else {
              w.raw("null");
            }
          } else if constexpr (std::is_same_v<P, operation::PythonVersion>) {
            w.key("constraints", true);
            w.strings(op.constraints);
            w.key("r");
            write_managed_r_to(w, op.r);
          } else {
            // This branch takes whatever alternative is left, here Duckdb. A new operation needs
            // its own branch above, or it will be compiled against these fields.
            w.key("r", true);
            write_managed_r_to(w, op.r);
            w.key("extensions");
            w.strings(op.extensions);
          }
          w.raw("}}");
        }
      },
      operation);
}

// Shared by Completed and write_result, so a result that travels in pieces has, once joined, the
// same form as one sent inline.
void write_result_to(Writer& w, const OperationResult& result) {
  w.raw("{");
  if (result) {
    w.key("Ok", true);
    json::write_value(w.sink, *result);
  } else {
    w.key("Err", true);
    w.string(result.error());
  }
  w.raw("}");
}

void write_input(Writer& w, const Input& message) {
  std::visit(
      [&](const auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, input::Close>) {
          w.string(M::name);
        } else {
          w.open_variant(M::name);
          if constexpr (std::is_same_v<M, input::Open>) {
            w.key("version", true);
            w.integer(m.version);
            w.key("build");
            w.string(m.build);
            w.key("workspace");
            w.string(m.workspace);
            w.key("selections");
            write_selections(w, m.selections);
          } else if constexpr (std::is_same_v<M, input::Run>) {
            w.key("id", true);
            w.integer(m.id);
            w.key("operation");
            write_operation(w, m.operation);
          } else {
            w.key("id", true);
            w.integer(m.id);
            w.key("control");
            write_control_kind(w, m.control);
          }
          w.raw("}}");
        }
      },
      message);
}

void write_output(Writer& w, const Output& message) {
  std::visit(
      [&](const auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, output::Closed>) {
          w.string(M::name);
        } else {
          w.open_variant(M::name);
          if constexpr (std::is_same_v<M, output::Hello>) {
            w.key("version", true);
            w.integer(m.version);
            w.key("build");
            w.string(m.build);
          } else if constexpr (std::is_same_v<M, output::ResultChunk>) {
            w.key("id", true);
            w.integer(m.id);
            w.key("text");
            w.string(m.text);
          } else if constexpr (std::is_same_v<M, output::Completed>) {
            w.key("id", true);
            w.integer(m.id);
            w.key("result");
            // Null is what remains after messages_to_write has sent the result ahead as
            // ResultChunk messages.
            if (m.result) {
              write_result_to(w, *m.result);
            } else {
              w.raw("null");
            }
            w.key("control");
            if (m.control) {
              write_control_kind(w, *m.control);
            } else {
              w.raw("null");
            }
            w.key("confirmed");
            w.boolean(m.confirmed);
          } else {
            w.key("id", true);
            w.integer(m.id);
            w.key("result");
            w.raw("{");
            if (m.result) {
              w.key("Ok", true);
              w.boolean(*m.result);
            } else {
              w.key("Err", true);
              w.string(m.result.error());
            }
            w.raw("}");
          }
          w.raw("}}");
        }
      },
      message);
}

std::expected<std::string, std::string> finish(Writer& w) {
  // The error is checked first, since the text is incomplete when one is set. The limit applies to
  // the finished JSON, with its escapes and replacements; a text of exactly kMaxMessageBytes still
  // passes. The buffer is moved out, so the writer is spent afterwards.
  if (w.error) return std::unexpected(std::move(*w.error));
  if (w.out.size() > kMaxMessageBytes) return std::unexpected(std::string(kMessageTooLarge));
  return std::move(w.out);
}

}  // namespace

// ---- field readers

namespace wire {

// 4294967295 is accepted and 4294967296 is refused. An integer of the wrong range or sign is
// reported as an invalid value, anything that is not an integer kind as an invalid type.
Status read_u32(Value& value, std::uint32_t& out) {
  if (value.is(Kind::Unsigned)) {
    if (value.as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
      return failed(json::invalid_value(json::describe(value), "u32"));
    }
    out = static_cast<std::uint32_t>(value.as_unsigned());
    return {};
  }
  if (value.is(Kind::Signed)) return failed(json::invalid_value(json::describe(value), "u32"));
  return failed(json::invalid_type(found(value), "u32"));
}

Status read_u64(Value& value, std::uint64_t& out) {
  if (value.is(Kind::Unsigned)) {
    out = value.as_unsigned();
    return {};
  }
  if (value.is(Kind::Signed)) return failed(json::invalid_value(json::describe(value), "u64"));
  return failed(json::invalid_type(found(value), "u64"));
}

Status read_bool(Value& value, bool& out) {
  if (!value.is(Kind::Boolean)) return failed(json::invalid_type(found(value), "a boolean"));
  out = value.as_bool();
  return {};
}

Status read_text(Value& value, std::string& out) {
  if (!value.is(Kind::String)) return failed(json::invalid_type(found(value), "a string"));
  // The text is moved out of the parsed value, so the same value must not be read a second time.
  out = std::move(value.string_ref()).take();
  return {};
}

Status read_optional_text(Value& value, std::optional<std::string>& out) {
  if (value.is(Kind::Null)) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto r = read_text(value, text); !r) return r;
  out = std::move(text);
  return {};
}

Status read_selections(Value& value, Selections& out) {
  auto record = json::read_record<Selections>(value);
  if (!record) return failed(std::move(record.error()));
  out = std::move(*record);
  return {};
}

Status read_operation(Value& value, Operation& out) { return read_enum(value, kOperationNames, "Operation", out); }

Status read_control_kind(Value& value, ControlKind& out) {
  auto tagged = read_tag(value, kControlNames);
  if (!tagged) return failed(std::move(tagged.error()));
  if (auto r = unit_content(*tagged); !r) return r;
  out = static_cast<ControlKind>(tagged->index);
  return {};
}

Status read_optional_control_kind(Value& value, std::optional<ControlKind>& out) {
  if (value.is(Kind::Null)) {
    out.reset();
    return {};
  }
  ControlKind kind{};
  if (auto r = read_control_kind(value, kind); !r) return r;
  out = kind;
  return {};
}

// Null and {"Ok":null} differ: the first leaves `out` empty, meaning no result is given here,
// while the second is a success whose value is null.
Status read_operation_result(Value& value, std::optional<OperationResult>& out) {
  if (value.is(Kind::Null)) {
    out.reset();
    return {};
  }
  OperationResult result;
  auto status = read_result_object(value, result, [](Value& v, Value& success) -> Status {
    // The content of Ok is handed on whole and unchecked, because its shape depends on the
    // operation, which this reader does not know.
    success = std::move(v);
    return {};
  });
  if (!status) return status;
  out = std::move(result);
  return {};
}

Status read_control_result(Value& value, ControlResult& out) {
  return read_result_object(value, out, [](Value& v, bool& success) { return read_bool(v, success); });
}

}  // namespace wire

// ---- the codec

std::expected<std::string, std::string> encode_input(const Input& message) {
  Writer w;
  write_input(w, message);
  return finish(w);
}

std::expected<std::string, std::string> encode_output(const Output& message) {
  Writer w(Texts::Replaced);
  write_output(w, message);
  return finish(w);
}

std::expected<Input, std::string> decode_input(std::string_view payload) {
  return decode<Input>(payload, [](Value& v, Input& m) { return read_enum(v, kInputNames, "Input", m); });
}

std::expected<Output, std::string> decode_output(std::string_view payload) {
  return decode<Output>(payload, [](Value& v, Output& m) { return read_enum(v, kOutputNames, "Output", m); });
}

// Neither an error nor the size is checked: write_result_to records no error, and the text may be
// longer than one message, since split_result_text cuts it afterwards.
std::string write_result(const OperationResult& result) {
  Writer w(Texts::Replaced);
  write_result_to(w, result);
  return std::move(w.out);
}

// Takes the whole text, so pieces must be joined in order first. Its failures carry no message
// prefix, unlike those of decode.
std::expected<OperationResult, std::string> read_result(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::optional<OperationResult> result;
  if (auto r = wire::read_operation_result(*parsed, result); !r) return std::unexpected(r.error() + end_location(text));
  // A null result object is no result.
  if (!result) return std::unexpected(json::invalid_type("unit value", "enum Result") + end_location(text));
  return std::move(*result);
}

// An empty list means that the text fits and needs no cutting, which messages_to_write takes as
// the sign to send the Completed unchanged. A text of exactly kMaxResultChunkBytes counts as
// fitting. The pieces follow one another without gaps, so joining them restores the text.
std::vector<std::string> split_result_text(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.size() <= kMaxResultChunkBytes) return pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kMaxResultChunkBytes);
    if (end < text.size()) {
      // The cut moves back to the start of a character, so that a piece does not end inside one.
      // With a limit of N and a two-byte character at N-1 and N, the first piece ends after N-1
      // bytes and the character opens the next.
      std::size_t cut = utf8::floor_char_boundary(text, end);
      // A piece always makes progress, even through invalid text.
      if (cut > start) end = cut;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// Goes through text and parses it again, so that the value has the same form as a managed R inside
// an operation. The error must be checked before the parse, which would otherwise see the
// unfinished text.
std::expected<json::Value, std::string> write_managed_r(const ManagedR& managed) {
  Writer w;
  write_managed_r_to(w, managed);
  if (w.error) return std::unexpected(std::move(*w.error));
  return json::parse(w.out);
}

std::expected<ManagedR, std::string> read_managed_r(json::Value& value) { return json::read_record<ManagedR>(value); }

// Builds the value directly, without a Writer. A selection that is not set becomes null and its
// key stays in the object. The keys must agree with the fields that read_discovery reads back.
json::Value write_discovery(const Discovery& discovery) {
  auto text_value = [](const std::optional<std::string>& text) {
    return text ? json::Value::string(*text) : json::Value(json::Null{});
  };
  json::Object selections;
  selections.push_back({json::String::owned("r_home"), text_value(discovery.selections.r_home)});
  selections.push_back({json::String::owned("python"), text_value(discovery.selections.python)});
  json::Object object;
  object.push_back({json::String::owned("managed"), json::Value(discovery.managed)});
  object.push_back({json::String::owned("selections"), json::Value(std::move(selections))});
  return json::Value(std::move(object));
}

std::expected<Discovery, std::string> read_discovery(json::Value& value) {
  json::Path path;
  return json::read_record<Discovery>(value, &path);
}

}  // namespace tarvick::ssh::preparation
