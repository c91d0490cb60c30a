#pragma once
/// Wire records: structs that describe their fields once, and are read from a
/// buffered JSON value or from checked text and written compactly from that
/// description.
///
/// A record type declares its fields in order:
///
///   struct Interrupt {
///     std::uint64_t request_id = 0;
///     static constexpr auto fields() {
///       return std::tuple{json::field("request_id", &Interrupt::request_id)};
///     }
///   };
///
/// Reading accepts an object whose keys are field names (any order; unknown
/// and repeated keys refused) or an array holding the fields in declared
/// order; a field that may be left out takes its empty value. Every failure is
/// one text in the fixed wording of describe.hpp. Nested records declare
/// `static constexpr std::string_view record_name` and read with the
/// expectations "struct {name}" and "struct {name} with N elements".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json/describe.hpp"
#include "common/json/raw.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace tarvick::json {

/// Whether a field may be left out, and when the writer leaves it out.
enum class Presence {
  Required,      ///< always written; must be present when read
  DefaultEmpty,  ///< a list written only when not empty; empty when absent
  Optional,      ///< a std::optional written only when set; unset when absent
};

template <class Record, class T>
struct Field {
  std::string_view name;
  T Record::*member;
  Presence presence;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member,
                                 Presence presence = Presence::Required) {
  return {name, member, presence};
}

/// A unit-only enumeration read from its wire name: specialise with
/// `static constexpr std::array<std::string_view, N> names` in declaration order.
template <class E>
struct UnitEnum;

template <class T>
concept UnitEnumType = requires { UnitEnum<T>::names; };

template <class T>
concept NamedRecord = requires {
  T::record_name;
  T::fields();
};

using Status = std::expected<void, std::string>;

// ---- field readers: one buffered value in, the field's value or a text out.

Status read_string_field(Value& value, std::string& out);
Status read_u64_field(const Value& value, std::uint64_t& out);
Status read_i32_field(const Value& value, std::int32_t& out);
Status read_string_list_field(Value& value, std::vector<std::string>& out);
Status read_optional_string_field(Value& value, std::optional<std::string>& out);
/// The index of the name, read from a string or from an object with that
/// name as its single key and null or an empty object as its value.
std::expected<std::size_t, std::string> read_unit_variant_field(const Value& value,
                                                                std::span<const std::string_view> names);

template <NamedRecord R>
std::expected<R, std::string> read_record(Value& value);

// ---- field readers from checked text (raw.hpp): the same results and
// failures as from a built value, at a cost that follows the field's own
// text however much the value holds.

/// Most strings a list read from checked text may hold. Each costs a
/// `std::string` (32 bytes) however short its text, so a forged line of empty
/// strings would cost twelve times its length; no message of the protocols
/// read this way comes near the limit (requirement lists hold at most 64).
inline constexpr std::size_t kMaxStringListEntries = 16384;

/// A list of strings straight from checked text, the elements counted in
/// advance; fails as read_string_list_field does, and with "invalid length
/// {n}, expected at most 16384 strings" when it holds more than
/// kMaxStringListEntries, before any of them is built.
Status read_string_list_field(RawValue& raw, std::vector<std::string>& out);
std::expected<std::size_t, std::string> read_unit_variant_field(const RawValue& raw,
                                                                std::span<const std::string_view> names);
template <NamedRecord R>
std::expected<R, std::string> read_record(RawValue& raw);

/// A scalar field (a string, a number, an optional string) from checked
/// text: a scalar is built, an array or object is refused by its kind.
template <class T>
Status read_field(RawValue& raw, T& out);

inline Status read_field(RawValue& raw, std::vector<std::string>& out) { return read_string_list_field(raw, out); }

template <UnitEnumType E>
Status read_field(RawValue& raw, E& out) {
  auto index = read_unit_variant_field(raw, UnitEnum<E>::names);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

template <NamedRecord R>
Status read_field(RawValue& raw, R& out) {
  auto record = read_record<R>(raw);
  if (!record) return std::unexpected(std::move(record.error()));
  out = std::move(*record);
  return {};
}

template <NamedRecord R>
Status read_field(RawValue& raw, std::optional<R>& out) {
  if (raw.text == "null") {
    out.reset();
    return {};
  }
  auto record = read_record<R>(raw);
  if (!record) return std::unexpected(std::move(record.error()));
  out = std::move(*record);
  return {};
}

inline Status read_field(Value& v, std::string& out) { return read_string_field(v, out); }
inline Status read_field(Value& v, std::uint64_t& out) { return read_u64_field(v, out); }
inline Status read_field(Value& v, std::int32_t& out) { return read_i32_field(v, out); }
inline Status read_field(Value& v, std::vector<std::string>& out) { return read_string_list_field(v, out); }
inline Status read_field(Value& v, std::optional<std::string>& out) { return read_optional_string_field(v, out); }

template <UnitEnumType E>
Status read_field(Value& v, E& out) {
  auto index = read_unit_variant_field(v, UnitEnum<E>::names);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

template <NamedRecord R>
Status read_field(Value& v, R& out) {
  auto record = read_record<R>(v);
  if (!record) return std::unexpected(std::move(record.error()));
  out = std::move(*record);
  return {};
}

template <NamedRecord R>
Status read_field(Value& v, std::optional<R>& out) {
  if (v.is(Kind::Null)) {
    out.reset();
    return {};
  }
  auto record = read_record<R>(v);
  if (!record) return std::unexpected(std::move(record.error()));
  out = std::move(*record);
  return {};
}

// ---- field writers

template <class Sink>
void write_field_value(Sink& sink, const std::string& v) { write_string(sink, v); }
template <class Sink>
void write_field_value(Sink& sink, std::uint64_t v) { write_integer(sink, v); }
template <class Sink>
void write_field_value(Sink& sink, std::int32_t v) { write_integer(sink, v); }
template <class Sink>
void write_field_value(Sink& sink, const std::vector<std::string>& list) {
  sink.write("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) sink.write(",");
    write_string(sink, list[i]);
  }
  sink.write("]");
}
template <class Sink, class T>
void write_field_value(Sink& sink, const std::optional<T>& v) { write_field_value(sink, *v); }
template <class Sink, UnitEnumType E>
void write_field_value(Sink& sink, E v) {
  write_string(sink, UnitEnum<E>::names[static_cast<std::size_t>(v)]);
}
template <class Sink, NamedRecord R>
void write_field_value(Sink& sink, const R& record);

// ---- whole records

template <class Record>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(Record::fields())>;
}

/// How many members of a payload reading a record's fields may look at: past
/// its N fields, member N + 1 of an object is unknown or repeated, and an
/// array longer than N is refused by its length, so later ones never matter.
template <class Record>
constexpr std::size_t members_read() {
  return field_count<Record>() + 1;
}

template <class Record>
constexpr std::array<std::string_view, field_count<Record>()> field_names() {
  return std::apply([](auto... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    Record::fields());
}

namespace detail {

// The two payload forms, seen alike by read_fields.
inline bool is_object(const Value& payload) { return payload.is(Kind::Object); }
inline bool is_object(const RawPayload& payload) { return payload.object; }
inline Object& members_of(Value& payload) { return payload.as_object(); }
inline std::vector<RawMember>& members_of(RawPayload& payload) { return payload.members; }
inline std::size_t element_count_of(Value& payload) { return payload.as_array().size(); }
inline std::size_t element_count_of(RawPayload& payload) { return payload.count; }
inline Value& element_of(Value& payload, std::size_t i) { return payload.as_array()[i]; }
inline RawValue& element_of(RawPayload& payload, std::size_t i) { return payload.members[i].value; }

template <class T>
bool is_left_out(Presence presence, const T& value) {
  if constexpr (requires { value.has_value(); }) {
    if (presence == Presence::Optional) return !value.has_value();
  }
  if constexpr (requires { value.empty(); }) {
    if (presence == Presence::DefaultEmpty) return value.empty();
  }
  return false;
}

/// Calls fn(field) for the field at run-time position `index`.
template <class Record, class Fn>
void with_field(std::size_t index, Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        std::size_t k = 0;
        ((k++ == index ? (fn(f), 0) : 0), ...);
      },
      Record::fields());
}

}  // namespace detail

/// Writes the fields as `,"name":value` pieces, each preceded by a comma
/// unless it is the first piece of the object (`first` tracks that).
template <class Sink, class Record>
void write_fields(Sink& sink, const Record& record, bool& first) {
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          const auto& value = record.*(field.member);
          if (detail::is_left_out(field.presence, value)) return;
          if (!first) sink.write(",");
          first = false;
          write_string(sink, field.name);
          sink.write(":");
          write_field_value(sink, value);
        };
        (one(f), ...);
      },
      Record::fields());
}

/// Writes a record as a compact JSON object.
template <class Sink, class Record>
void write_record(Sink& sink, const Record& record) {
  sink.write("{");
  bool first = true;
  write_fields(sink, record, first);
  sink.write("}");
}

template <class Sink, NamedRecord R>
void write_field_value(Sink& sink, const R& record) {
  write_record(sink, record);
}

/// Reads the fields of `Record` from a payload that is an object (pairs in
/// their order) or an array (values in declared order), moving its strings
/// into the record. The payload is a built `Value` or checked text
/// (`RawPayload`, which must keep at least members_read<Record>() members);
/// both fail with the same texts. `length_text` names
/// the record in the array form's length failure, for example
/// "struct variant RelayCommand::Evaluate with 2 elements".
template <class Record, class Payload>
std::expected<Record, std::string> read_fields(Payload& payload, std::string_view length_text) {
  constexpr std::size_t n = field_count<Record>();
  constexpr auto names = field_names<Record>();
  Record record{};
  std::string error;

  if (detail::is_object(payload)) {
    std::array<bool, n> seen{};
    for (auto& member : detail::members_of(payload)) {
      std::string_view key = member.key.view();
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (names[i] == key) {
          index = i;
          break;
        }
      }
      if (index == n) return std::unexpected(unknown_field(key, names));
      if (seen[index]) return std::unexpected(duplicate_field(key));
      seen[index] = true;
      detail::with_field<Record>(index, [&](const auto& f) {
        if (auto r = read_field(member.value, record.*(f.member)); !r) error = std::move(r.error());
      });
      if (!error.empty()) return std::unexpected(std::move(error));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      bool required = false;
      detail::with_field<Record>(i, [&](const auto& f) { required = f.presence == Presence::Required; });
      if (required) return std::unexpected(missing_field(names[i]));
    }
    return record;
  }

  const std::size_t count = detail::element_count_of(payload);
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= count) {
      bool required = false;
      detail::with_field<Record>(i, [&](const auto& f) { required = f.presence == Presence::Required; });
      if (required) return std::unexpected(invalid_length(count, length_text));
      continue;
    }
    detail::with_field<Record>(i, [&](const auto& f) {
      if (auto r = read_field(detail::element_of(payload, i), record.*(f.member)); !r) error = std::move(r.error());
    });
    if (!error.empty()) return std::unexpected(std::move(error));
  }
  if (count > n) return std::unexpected(invalid_length(count, elements_in_sequence(n)));
  return record;
}

template <class T>
Status read_field(RawValue& raw, T& out) {
  auto value = shallow_value(raw);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_field(*value, out);
}

template <NamedRecord R>
std::expected<R, std::string> read_record(Value& value) {
  std::string name = "struct " + std::string(R::record_name);
  if (!value.is(Kind::Object) && !value.is(Kind::Array)) return std::unexpected(invalid_type(describe(value), name));
  return read_fields<R>(value, name + " with " + element_count(field_count<R>()));
}

template <NamedRecord R>
std::expected<R, std::string> read_record(RawValue& raw) {
  std::string name = "struct " + std::string(R::record_name);
  if (!raw.text.starts_with('{') && !raw.text.starts_with('[')) {
    return std::unexpected(invalid_type(describe(raw), name));
  }
  auto payload = read_raw_payload(raw, members_read<R>());
  if (!payload) return std::unexpected(std::move(payload.error()));
  return read_fields<R>(*payload, name + " with " + element_count(field_count<R>()));
}

/// Reads a record from JSON text (one value, nothing but blanks after it).
template <NamedRecord R>
std::expected<R, std::string> read_record_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record<R>(*value);
}

/// A record as compact JSON text.
template <class Record>
std::string record_to_string(const Record& record) {
  std::string out;
  StringSink sink{out};
  write_record(sink, record);
  return out;
}

}  // namespace tarvick::json
