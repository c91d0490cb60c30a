#pragma once
/// Where each top-level expression of an R cell lies in the cell's text, as
/// R's console would hand it to the parser: from the end of the previous
/// expression's terminator (blank and comment lines before it dropped, as
/// the console drops them) through the `;` or newline that ends it.

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarvick::worker::embedded_r {

/// A top-level expression's source reference: 1-based lines and bytes of its
/// first and last byte, as R's parser records them.
struct SourceSpan {
  int first_line;
  int first_byte;
  int last_line;
  int last_byte;
};

/// A half-open byte range of the cell text.
struct Segment {
  std::size_t begin;
  std::size_t end;
};

/// The segments of `spans` (in order) in `text`; `text` ends with a newline.
std::vector<Segment> cell_segments(std::string_view text, const std::vector<SourceSpan>& spans);

}  // namespace tarvick::worker::embedded_r
