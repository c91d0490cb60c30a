#pragma once
/// The size in bytes of an R object and everything it references, each
/// object counted once; shared environments (global, base, empty,
/// namespaces) count nothing.

#include <cstdint>

#include "vorrel/error.hpp"

namespace tarvick::vorrel::size {

/// The size of `object` as R's `object.size` would count it, but following
/// environments, closures and promises, with sharing counted once.
Expected<std::uint64_t> obj_size(SEXP object);

/// Bytes R allocates for `count` elements of `element_size` bytes (R's small
/// vector size classes, then whole 8-byte units).
std::uint64_t vector_size(double count, std::uint64_t element_size);

/// Whether `environment` is R's base namespace or any package namespace.
bool is_namespace(SEXP environment);

/// A double converted to an unsigned size, saturating (negative and NaN give 0).
std::uint64_t saturating_size(double value);

}  // namespace tarvick::vorrel::size
