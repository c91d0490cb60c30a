#pragma once
/// Whether a text is a syntactic R name.

#include <string_view>

namespace tarvick::vorrel::syntax {

/// False for the empty text, R's reserved words, texts outside R's name
/// pattern (Unicode letters, digits, marks, connector punctuation and dots,
/// not starting with a digit or underscore) and a dot followed by a digit.
bool is_valid_symbol(std::string_view text);

}  // namespace tarvick::vorrel::syntax
