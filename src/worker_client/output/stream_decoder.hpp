#pragma once
/// Turning raw stream bytes into text; the decoding itself lives with the
/// other UTF-8 helpers, so that every part of the program decodes alike.

#include "common/utf8.hpp"

namespace tarvick::worker_client::output {

using utf8::decode_lossy;
using utf8::incomplete_tail_start;

}  // namespace tarvick::worker_client::output
