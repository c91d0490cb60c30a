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
/// expectations "struct {name}" and "struct {name} with N elements". A field
/// whose failures are worded apart reads with its own function
/// (`field_read_by`).
///
/// A field may also hold a list of records, a unit enumeration (UnitEnum), a
/// map kept as it is, or a tagged choice (TaggedChoice): a std::variant of
/// records told apart by their `kind`. Read from a built value with a
/// `Path`, a record is read where it stands in its document, and a failure
/// can name the value that failed (see Path).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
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
  Defaulted,     ///< always written (an unset std::optional as null); keeps
                 ///< the record's initial value when absent
  Nullable,      ///< a std::optional always written, null when unset; unset
                 ///< when absent from the object form, required in the array form
};

/// How a text field is read and written: as a string, or as a host path (a
/// byte string as the operating system hands it), read as a "path string" and
/// written only when it is valid UTF-8 (paths_writable, record_value.hpp).
enum class Text { String, Path };

template <class Record, class T>
struct Field {
  std::string_view name;
  T Record::*member;
  Presence presence;
  Text text = Text::String;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member,
                                 Presence presence = Presence::Required) {
  return {name, member, presence};
}

template <class Record>
constexpr Field<Record, std::string> path_field(std::string_view name, std::string Record::*member,
                                                Presence presence = Presence::Required) {
  return {name, member, presence, Text::Path};
}

/// A host path that may be absent (null when written unset, with Defaulted).
template <class Record>
constexpr Field<Record, std::optional<std::string>> path_field(std::string_view name,
                                                               std::optional<std::string> Record::*member,
                                                               Presence presence) {
  return {name, member, presence, Text::Path};
}

/// A record read from documents that hold more than it declares (a listing,
/// a record another version may extend) declares
/// `static constexpr bool kSkipsUndeclared = true`: keys it does not declare
/// are skipped in the object form, repeated or not, instead of refused. Such
/// a record reads from a built value only.
template <class T>
concept SkipsUndeclared = requires {
  requires T::kSkipsUndeclared;
};

/// A unit-only enumeration read from its wire name: specialise with
/// `static constexpr std::array<std::string_view, N> names` in declaration order.
template <class E>
struct UnitEnum;

template <class T>
concept UnitEnumType = requires { UnitEnum<T>::names; };

/// Anything that declares its fields: a record, or a variant of a tagged choice.
template <class T>
concept DescribedRecord = requires { T::fields(); };

template <class T>
concept NamedRecord = requires {
  T::record_name;
  T::fields();
};

/// A tagged choice: a std::variant whose alternatives are records, each with
/// `static constexpr std::string_view kind`, its name on the wire under the
/// key "kind" (the first member when written). Specialise with
/// `static constexpr std::string_view name`, quoted by the failures
/// ("internally tagged enum Compute"). An alternative that is a record of its
/// own declares `record_name` ("struct Docker with 5 elements"); the others
/// declare `name` ("struct variant Transport::Ssh with 1 element").
template <class V>
struct TaggedChoice;

template <class T>
concept TaggedChoiceType = requires { TaggedChoice<T>::name; };

inline constexpr std::string_view kKindKey = "kind";

/// The place of the value being read in its document: keys joined by dots and
/// indices in brackets, after the place the reading started from
/// ("target.command[1]"). A reader given a Path reads at the document's own
/// level: on a failure the Path names the failing value (on success it is as
/// it was), a record's array form refuses surplus elements with "fewer
/// elements in array", and a unit variant's value may only be null. Inside a
/// tagged choice's content, and for a reader given none, the content stands
/// apart from the document: failures are reported at the choice, surplus
/// elements are refused with "{n} elements in sequence", and an empty map is
/// a unit too. The protocol's messages are read that way.
class Path {
 public:
  Path() = default;
  explicit Path(std::string start) : text_(std::move(start)) {}
  const std::string& text() const { return text_; }
  /// Steps into a member or an element; the mark to come back with.
  std::size_t enter_key(std::string_view key);
  std::size_t enter_index(std::size_t index);
  void leave(std::size_t mark) { text_.resize(mark); }

 private:
  std::string text_;
};

using Status = std::expected<void, std::string>;

/// A field read by a function of its own, for a wire form or a wording its
/// type's reader does not have; written as any field is. A record with such a
/// field reads from a built value only.
template <class Record, class T, Status (*Read)(Value&, T&)>
struct FieldReadBy : Field<Record, T> {
  static constexpr Status (*kOwnReader)(Value&, T&) = Read;
};

template <auto Read, class Record, class T>
constexpr FieldReadBy<Record, T, Read> field_read_by(std::string_view name, T Record::*member,
                                                     Presence presence = Presence::Required) {
  return {{name, member, presence}};
}

// ---- field readers: one buffered value in, the field's value or a text out.

Status read_string_field(Value& value, std::string& out);
/// A string expected as a "path string".
Status read_path_field(Value& value, std::string& out);
Status read_u64_field(const Value& value, std::uint64_t& out);
Status read_i32_field(const Value& value, std::int32_t& out);
/// A whole number from 0 to 4294967295; a negative or larger one is refused.
Status read_u32_field(const Value& value, std::uint32_t& out);
/// true or false only.
Status read_bool_field(const Value& value, bool& out);
Status read_string_list_field(Value& value, std::vector<std::string>& out);
Status read_optional_string_field(Value& value, std::optional<std::string>& out);
/// The index of the name, read from a string or from an object with that
/// name as its single key and null (or, when `empty_map_is_unit`, an empty
/// object) as its value.
std::expected<std::size_t, std::string> read_unit_variant_field(const Value& value,
                                                                std::span<const std::string_view> names,
                                                                bool empty_map_is_unit = true);

template <NamedRecord R>
std::expected<R, std::string> read_record(Value& value, Path* path = nullptr);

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

/// The fields read from checked text by building their value, which holds
/// no container then: an array or object is refused by its kind.
template <class T>
concept ScalarField = std::is_same_v<T, std::string> || std::is_same_v<T, std::uint64_t> ||
                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                      std::is_same_v<T, bool> || std::is_same_v<T, std::optional<std::string>>;

/// A scalar field (a string, a number, an optional string) from checked
/// text: a scalar is built, an array or object is refused by its kind.
template <ScalarField T>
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

// From a built value, with the Path of the value when read at the document's
// level (null otherwise).

inline Status read_field(Value& v, std::string& out, Path* = nullptr) { return read_string_field(v, out); }
inline Status read_field(Value& v, std::uint64_t& out, Path* = nullptr) { return read_u64_field(v, out); }
inline Status read_field(Value& v, std::int32_t& out, Path* = nullptr) { return read_i32_field(v, out); }
inline Status read_field(Value& v, std::uint32_t& out, Path* = nullptr) { return read_u32_field(v, out); }
inline Status read_field(Value& v, bool& out, Path* = nullptr) { return read_bool_field(v, out); }
inline Status read_field(Value& v, std::optional<std::string>& out, Path* = nullptr) {
  return read_optional_string_field(v, out);
}
/// A map kept as it is, members in their order.
Status read_field(Value& v, Object& out, Path* = nullptr);

template <UnitEnumType E>
Status read_field(Value& v, E& out, Path* path = nullptr) {
  auto index = read_unit_variant_field(v, UnitEnum<E>::names, path == nullptr);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

template <NamedRecord R>
Status read_field(Value& v, R& out, Path* path = nullptr) {
  auto record = read_record<R>(v, path);
  if (!record) return std::unexpected(std::move(record.error()));
  out = std::move(*record);
  return {};
}

/// Null leaves the field unset; anything else is read as its value.
template <class T>
Status read_field(Value& v, std::optional<T>& out, Path* path = nullptr) {
  if (v.is(Kind::Null)) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read_field(v, value, path); !r) return r;
  out = std::move(value);
  return {};
}

template <class T>
Status read_field(Value& v, std::vector<T>& out, Path* path = nullptr) {
  if (!v.is(Kind::Array)) return std::unexpected(invalid_type(describe(v), "a sequence"));
  std::vector<T> list;
  list.reserve(v.as_array().size());
  for (std::size_t i = 0; i < v.as_array().size(); ++i) {
    std::size_t mark = path ? path->enter_index(i) : 0;
    if (auto r = read_field(v.as_array()[i], list.emplace_back(), path); !r) return r;
    if (path) path->leave(mark);
  }
  out = std::move(list);
  return {};
}

template <TaggedChoiceType V>
Status read_field(Value& v, V& out, Path* path = nullptr);

// ---- field writers

template <class Sink>
void write_field_value(Sink& sink, const std::string& v) { write_string(sink, v); }
template <class Sink>
void write_field_value(Sink& sink, std::uint64_t v) { write_integer(sink, v); }
template <class Sink>
void write_field_value(Sink& sink, std::int32_t v) { write_integer(sink, v); }
template <class Sink>
void write_field_value(Sink& sink, std::uint32_t v) { write_integer(sink, v); }
template <class Sink>
void write_field_value(Sink& sink, bool v) { sink.write(v ? "true" : "false"); }
/// A map kept as it is: its members in their order.
template <class Sink>
void write_field_value(Sink& sink, const Object& members) {
  sink.write("{");
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) sink.write(",");
    write_string(sink, members[i].key.view());
    sink.write(":");
    write_value(sink, members[i].value);
  }
  sink.write("}");
}
template <class Sink, class T>
void write_field_value(Sink& sink, const std::vector<T>& list) {
  sink.write("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) sink.write(",");
    write_field_value(sink, list[i]);
  }
  sink.write("]");
}
template <class Sink, class T>
void write_field_value(Sink& sink, const std::optional<T>& v) {
  if (v) {
    write_field_value(sink, *v);
  } else {
    sink.write("null");
  }
}
template <class Sink, UnitEnumType E>
void write_field_value(Sink& sink, E v) {
  write_string(sink, UnitEnum<E>::names[static_cast<std::size_t>(v)]);
}
template <class Sink, NamedRecord R>
void write_field_value(Sink& sink, const R& record);
template <class Sink, TaggedChoiceType V>
void write_field_value(Sink& sink, const V& choice);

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

/// Whether the field at `index` must be there: in the object form only a
/// required one, in the array form a nullable one too.
template <class Record>
bool must_be_there(std::size_t index, bool array_form) {
  bool must = false;
  with_field<Record>(index, [&](const auto& f) {
    must = f.presence == Presence::Required || (array_form && f.presence == Presence::Nullable);
  });
  return must;
}

/// Reads one field's value from a built value (with the Path at the
/// document's level) or from checked text.
template <class F, class Payload, class T>
Status read_member(const F& f, Payload& value, T& out, Path* path) {
  if constexpr (requires { F::kOwnReader; }) {
    // Only this branch is instantiated: the field's type may have no reader.
    static_assert(std::is_same_v<Payload, Value>, "a field with its own reader reads from a built value");
    return F::kOwnReader(value, out);
  } else {
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      if (f.text == Text::Path) {
        auto read_optional_path = [&out](Value& built) -> Status {
          if (built.is(Kind::Null)) {
            out.reset();
            return {};
          }
          std::string text;
          if (auto r = read_path_field(built, text); !r) return r;
          out = std::move(text);
          return {};
        };
        if constexpr (std::is_same_v<Payload, RawValue>) {
          auto built = shallow_value(value);
          if (!built) return std::unexpected(std::move(built.error()));
          return read_optional_path(*built);
        } else {
          return read_optional_path(value);
        }
      }
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (f.text == Text::Path) {
        if constexpr (std::is_same_v<Payload, RawValue>) {
          auto built = shallow_value(value);
          if (!built) return std::unexpected(std::move(built.error()));
          return read_path_field(*built, out);
        } else {
          return read_path_field(value, out);
        }
      }
    }
    if constexpr (std::is_same_v<Payload, RawValue>) {
      return read_field(value, out);
    } else {
      return read_field(value, out, path);
    }
  }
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

/// `{"kind":"<kind>"` and the held alternative's fields, then `}`.
template <class Sink, TaggedChoiceType V>
void write_field_value(Sink& sink, const V& choice) {
  std::visit(
      [&](const auto& alternative) {
        sink.write("{");
        write_string(sink, kKindKey);
        sink.write(":");
        write_string(sink, std::remove_cvref_t<decltype(alternative)>::kind);
        bool first = false;
        write_fields(sink, alternative, first);
        sink.write("}");
      },
      choice);
}

/// Reads the fields of `Record` from a payload that is an object (pairs in
/// their order) or an array (values in declared order), moving its strings
/// into the record. The payload is a built `Value` or checked text
/// (`RawPayload`, which must keep at least members_read<Record>() members);
/// both fail with the same texts. `length_text` names
/// the record in the array form's length failure, for example
/// "struct variant RelayCommand::Evaluate with 2 elements". A `Path` (built
/// values only) reads the record at the document's level.
template <class Record, class Payload>
std::expected<Record, std::string> read_fields(Payload& payload, std::string_view length_text,
                                               Path* path = nullptr) {
  constexpr std::size_t n = field_count<Record>();
  constexpr auto names = field_names<Record>();
  Record record{};
  std::string error;
  auto read_one = [&](std::size_t index, auto& value) {
    detail::with_field<Record>(index, [&](const auto& f) {
      if (auto r = detail::read_member(f, value, record.*(f.member), path); !r) error = std::move(r.error());
    });
  };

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
      if constexpr (SkipsUndeclared<Record>) {
        if (index == n) continue;
      }
      std::size_t mark = path ? path->enter_key(key) : 0;
      if (index == n) return std::unexpected(unknown_field(key, names));
      if (seen[index]) return std::unexpected(duplicate_field(key));
      seen[index] = true;
      read_one(index, member.value);
      if (!error.empty()) return std::unexpected(std::move(error));
      if (path) path->leave(mark);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && detail::must_be_there<Record>(i, false)) return std::unexpected(missing_field(names[i]));
    }
    return record;
  }

  const std::size_t count = detail::element_count_of(payload);
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= count) {
      if (detail::must_be_there<Record>(i, true)) return std::unexpected(invalid_length(i, length_text));
      continue;
    }
    std::size_t mark = path ? path->enter_index(i) : 0;
    read_one(i, detail::element_of(payload, i));
    if (!error.empty()) return std::unexpected(std::move(error));
    if (path) path->leave(mark);
  }
  if (count > n) {
    return std::unexpected(
        invalid_length(count, path ? std::string("fewer elements in array") : elements_in_sequence(n)));
  }
  return record;
}

template <ScalarField T>
Status read_field(RawValue& raw, T& out) {
  auto value = shallow_value(raw);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_field(*value, out);
}

template <NamedRecord R>
std::expected<R, std::string> read_record(Value& value, Path* path) {
  std::string name = "struct " + std::string(R::record_name);
  if (!value.is(Kind::Object) && !value.is(Kind::Array)) return std::unexpected(invalid_type(describe(value), name));
  return read_fields<R>(value, name + " with " + element_count(field_count<R>()), path);
}

template <NamedRecord R>
std::expected<R, std::string> read_record(RawValue& raw) {
  // Checked text keeps only the members a refusing reader looks at.
  static_assert(!SkipsUndeclared<R>, "a record that skips undeclared keys reads from a built value");
  std::string name = "struct " + std::string(R::record_name);
  if (!raw.text.starts_with('{') && !raw.text.starts_with('[')) {
    return std::unexpected(invalid_type(describe(raw), name));
  }
  auto payload = read_raw_payload(raw, members_read<R>());
  if (!payload) return std::unexpected(std::move(payload.error()));
  return read_fields<R>(*payload, name + " with " + element_count(field_count<R>()));
}

namespace detail {

/// A choice's content set apart from its tag: a map of the other members or
/// an array of the elements after the tag. Fails on a missing or repeated
/// tag, or a tag that names none of `kinds` (then with the Path of the tag).
struct TaggedContent {
  std::size_t index = 0;
  Value content;
};
std::expected<TaggedContent, std::string> split_tag(Value& value, std::span<const std::string_view> kinds,
                                                    Path* path);

template <class V>
struct ChoiceKinds;
template <class... P>
struct ChoiceKinds<std::variant<P...>> {
  static constexpr std::array<std::string_view, sizeof...(P)> kNames{P::kind...};
};

/// "struct Docker with 5 elements" or "struct variant Transport::Ssh with 1 element".
template <class V, class P>
std::string alternative_length_text() {
  std::string name;
  if constexpr (requires { P::record_name; }) {
    name = "struct " + std::string(P::record_name);
  } else {
    name = "struct variant " + std::string(TaggedChoice<V>::name) + "::" + std::string(P::name);
  }
  return name + " with " + element_count(field_count<P>());
}

template <class V, std::size_t... I>
Status read_alternative(std::size_t index, Value& content, V& out, std::index_sequence<I...>) {
  Status status;
  auto one = [&]<std::size_t K>() {
    using P = std::variant_alternative_t<K, V>;
    auto fields = read_fields<P>(content, alternative_length_text<V, P>());
    if (fields) {
      out = std::move(*fields);
    } else {
      status = std::unexpected(std::move(fields.error()));
    }
  };
  ((index == I ? (one.template operator()<I>(), 0) : 0), ...);
  return status;
}

}  // namespace detail

template <TaggedChoiceType V>
Status read_field(Value& v, V& out, Path* path) {
  if (!v.is(Kind::Object) && !v.is(Kind::Array)) {
    return std::unexpected(invalid_type(describe(v), "internally tagged enum " + std::string(TaggedChoice<V>::name)));
  }
  auto tagged = detail::split_tag(v, detail::ChoiceKinds<V>::kNames, path);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // The content is read apart from the document: its failures are the choice's.
  return detail::read_alternative(tagged->index, tagged->content, out,
                                  std::make_index_sequence<std::variant_size_v<V>>());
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
