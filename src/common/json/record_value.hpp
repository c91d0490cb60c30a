#pragma once
/// Two more walks over a record's description (record.hpp) besides reading
/// and writing its text: the value its writer writes, built as a `Value`
/// (to_value), and the check that its paths can be written at all
/// (paths_writable).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/utf8.hpp"

namespace tarvick::json {

/// The value the writer writes for a field's value or a whole record: the
/// same members in the same order, strings copied as they are.
template <class T>
Value to_value(const T& value);

/// "path contains invalid UTF-8 characters": JSON text cannot hold a path
/// that is not valid UTF-8.
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

/// Fails with kPathNotUtf8 when a path field anywhere in the value (in nested
/// records, lists, set optionals and the alternative a choice holds) is not
/// valid UTF-8; a value that passes can be written in full.
template <class T>
Status paths_writable(const T& value);

namespace detail {

/// An object of the record's fields, after `kind` for a choice's alternative.
template <class Record>
Value fields_value(const Record& record, std::optional<std::string_view> kind) {
  Object object;
  if (kind) object.push_back(Member{String::owned(std::string(kKindKey)), Value::string(std::string(*kind))});
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          const auto& value = record.*(field.member);
          if (is_left_out(field.presence, value)) return;
          object.push_back(Member{String::owned(std::string(field.name)), to_value(value)});
        };
        (one(f), ...);
      },
      Record::fields());
  return Value(std::move(object));
}

template <class Record>
Status fields_writable(const Record& record) {
  Status status;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          if (!status) return;
          const auto& value = record.*(field.member);
          using V = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::string>) {
            if (field.text == Text::Path && !utf8::is_valid(value)) status = std::unexpected(std::string(kPathNotUtf8));
          } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
            if (field.text == Text::Path && value && !utf8::is_valid(*value)) {
              status = std::unexpected(std::string(kPathNotUtf8));
            }
          } else {
            status = paths_writable(value);
          }
        };
        (one(f), ...);
      },
      Record::fields());
  return status;
}

}  // namespace detail

template <class T>
Value to_value(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Value::string(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return Value(value);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return value < 0 ? Value::negative(value) : Value(static_cast<std::uint64_t>(value));
  } else if constexpr (UnitEnumType<T>) {
    return Value::string(std::string(UnitEnum<T>::names[static_cast<std::size_t>(value)]));
  } else if constexpr (TaggedChoiceType<T>) {
    return std::visit(
        [](const auto& alternative) {
          return detail::fields_value(alternative, std::remove_cvref_t<decltype(alternative)>::kind);
        },
        value);
  } else if constexpr (NamedRecord<T>) {
    return detail::fields_value(value, std::nullopt);
  } else if constexpr (requires { value.has_value(); }) {
    return value ? to_value(*value) : Value(Null{});
  } else {
    static_assert(requires { typename T::value_type; }, "a field type the writer writes");
    Array items;
    for (const auto& item : value) items.push_back(to_value(item));
    return Value(std::move(items));
  }
}

template <class T>
Status paths_writable(const T& value) {
  if constexpr (DescribedRecord<T>) {
    return detail::fields_writable(value);
  } else if constexpr (TaggedChoiceType<T>) {
    return std::visit([](const auto& alternative) { return paths_writable(alternative); }, value);
  } else if constexpr (requires { value.has_value(); }) {
    return value ? paths_writable(*value) : Status{};
  } else if constexpr (requires { typename T::value_type; } && !std::is_same_v<T, std::string>) {
    for (const auto& item : value) {
      if (auto r = paths_writable(item); !r) return r;
    }
    return {};
  } else {
    return {};
  }
}

}  // namespace tarvick::json
