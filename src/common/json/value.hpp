#pragma once
/// A parsed JSON value that keeps what general JSON libraries lose: objects are
/// ordered lists of members with repeated keys kept, and numbers keep their
/// kind (unsigned 64-bit, negative signed 64-bit, float; -0 and integers out
/// of range are floats). Strings read without escapes may borrow the input.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvick::json {

enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

/// A JSON string: either a view into text that outlives it, or its own copy.
class String {
 public:
  String() = default;
  static String borrowed(std::string_view view) {
    String s;
    s.view_ = view;
    return s;
  }
  static String owned(std::string text) {
    String s;
    s.owned_ = std::move(text);
    s.owns_ = true;
    return s;
  }

  std::string_view view() const { return owns_ ? std::string_view(owned_) : view_; }
  bool is_borrowed() const { return !owns_; }
  /// Moves the text out (or copies a borrowed view once).
  std::string take() && { return owns_ ? std::move(owned_) : std::string(view_); }

 private:
  std::string owned_;
  std::string_view view_;
  bool owns_ = false;
};

struct Member;
class Value;
using Array = std::vector<Value>;
using Object = std::vector<Member>;
struct Null {
  friend bool operator==(Null, Null) = default;
};

class Value {
 public:
  // The constructors are defined below `Member`: they may destroy an
  // `Object`, and clang instantiates that destructor where it is first
  // needed, so `Member` must be complete by then.
  Value() = default;
  Value(Null);
  explicit Value(bool b);
  explicit Value(std::uint64_t u);
  /// A negative integer. Non-negative integers are `Unsigned`.
  static Value negative(std::int64_t i);
  explicit Value(double d);
  explicit Value(String s);
  explicit Value(Array a);
  explicit Value(Object o);
  static Value string(std::string text);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is(Kind k) const { return kind() == k; }

  bool as_bool() const { return std::get<1>(data_); }
  std::uint64_t as_unsigned() const { return std::get<2>(data_); }
  std::int64_t as_signed() const { return std::get<3>(data_); }
  double as_float() const { return std::get<4>(data_); }
  std::string_view as_string() const { return std::get<5>(data_).view(); }
  String& string_ref() { return std::get<5>(data_); }
  const Array& as_array() const { return std::get<6>(data_); }
  Array& as_array() { return std::get<6>(data_); }
  const Object& as_object() const { return std::get<7>(data_); }
  Object& as_object() { return std::get<7>(data_); }

  /// Looks a member up by key (the first one, if repeated); null if absent or
  /// if this is not an object.
  const Value* find(std::string_view key) const;

 private:
  using Data = std::variant<Null, bool, std::uint64_t, std::int64_t, double, String, Array, Object>;
  explicit Value(Data data);
  Data data_;
};

struct Member {
  String key;
  Value value;
};

inline Value::Value(Null) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::uint64_t u) : data_(u) {}
inline Value Value::negative(std::int64_t i) { return Value(Data(std::in_place_index<3>, i)); }
inline Value::Value(double d) : data_(d) {}
inline Value::Value(String s) : data_(std::move(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value Value::string(std::string text) { return Value(String::owned(std::move(text))); }
inline Value::Value(Data data) : data_(std::move(data)) {}

/// The value of an object's member by key (the first one, if repeated);
/// null if absent.
const Value* find_member(const Object& object, std::string_view key);

/// A copy that owns every string, so it no longer depends on the text the
/// original was read from.
Value owned_copy(const Value& value);

/// Structural equality: same kinds, same numbers (floats bit-for-bit equal or
/// both equal), same strings, same members in the same order.
bool operator==(const Value& a, const Value& b);

}  // namespace tarvick::json
