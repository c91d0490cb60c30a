/*
 * Searches, deep-copies and compares parsed JSON trees by recursing through arrays and objects.
 * Each function checks a value's kind before calling the matching accessor, since `std::get`
 * throws on the wrong alternative.
 */
#include "common/json/value.hpp"

namespace tarvick::json {

const Value* find_member(const Object& object, std::string_view key) {
  for (const Member& m : object) {
    // The pointer refers into `object`, so it dangles once that vector reallocates or is
    // destroyed.
    if (m.key.view() == key) return &m.value;
  }
  return nullptr;
}

const Value* Value::find(std::string_view key) const { return is(Kind::Object) ? find_member(as_object(), key) : nullptr; }

Value owned_copy(const Value& value) {
  switch (value.kind()) {
    case Kind::String: return Value::string(std::string(value.as_string()));
    case Kind::Array: {
      Array items;
      items.reserve(value.as_array().size());
      for (const Value& item : value.as_array()) items.push_back(owned_copy(item));
      return Value(std::move(items));
    }
    case Kind::Object: {
      Object members;
      members.reserve(value.as_object().size());
      for (const Member& m : value.as_object()) {
        // Keys may borrow the input just as string values do, so both are rebuilt.
        members.push_back(Member{String::owned(std::string(m.key.view())), owned_copy(m.value)});
      }
      return Value(std::move(members));
    }
    // Null, booleans and numbers hold no text, so a plain copy is already independent.
    default: return value;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Unsigned 1 and float 1.0 therefore differ.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Boolean: return a.as_bool() == b.as_bool();
    case Kind::Unsigned: return a.as_unsigned() == b.as_unsigned();
    case Kind::Signed: return a.as_signed() == b.as_signed();
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::String: return a.as_string() == b.as_string();
    // Vector equality calls this operator again for the elements.
    case Kind::Array: return a.as_array() == b.as_array();
    case Kind::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Members pair up by position: {"a":1,"b":2} and {"b":2,"a":1} differ at index 0.
        if (x[i].key.view() != y[i].key.view() || !(x[i].value == y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace tarvick::json
