#pragma once
/// The JSON Schema (draft 2020-12) of the `send` arguments as generated from
/// the argument types: every subschema inline, optional values nullable.
/// The tool registration adjusts a copy of it.

#include "common/json/value.hpp"

namespace tarvick::server {

/// The schema object, built once and then served from a cache.
const json::Value& send_arguments_schema();

}  // namespace tarvick::server
