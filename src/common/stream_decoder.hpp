#pragma once
/// Turning raw stream bytes into text: invalid sequences become U+FFFD, and a
/// sequence cut off at the end of a chunk can wait for the next chunk.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvick::utf8 {

/// Where a trailing sequence that later bytes could still complete begins;
/// the length of `bytes` when there is none.
std::size_t incomplete_tail_start(std::string_view bytes);

/// Appends `bytes` decoded as UTF-8, each maximal invalid part replaced by
/// one U+FFFD.
void decode_lossy(std::string_view bytes, std::string& out);

}  // namespace tarvick::utf8
