#pragma once
/// Scalars of the configuration: the plain-scalar resolution shared by the
/// project file and bare inline values, and the conversion of a resolved
/// scalar into a `ConfigValue`.

#include "common/error.hpp"
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "config/value.hpp"

namespace tarvick::config {

struct NullScalar {
  friend bool operator==(NullScalar, NullScalar) = default;
};

/// A scalar resolved to null, a boolean, a signed 64-bit integer, a float or
/// a string.
using Scalar = std::variant<NullScalar, bool, std::int64_t, double, std::string>;

/// Resolves an unquoted scalar by the plain rules: null words, boolean
/// words, `+N`, `0oN`, `0xN`, signed decimal integers, `.inf`/`.nan`, decimal
/// floats holding a digit, and every other text as a string.
Scalar resolve_plain(std::string_view text);

/// A resolved scalar as a `ConfigValue`:
/// integers are unsigned from zero up and signed below; infinity and NaN fail
/// with "non-finite numbers are unsupported".
Result<ConfigValue> scalar_to_value(Scalar scalar);

}  // namespace tarvick::config
