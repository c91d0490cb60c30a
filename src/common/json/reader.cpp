/*
 * A recursive descent JSON parser that moves one index through the text. read_value builds values,
 * while skip_value checks them and returns their slice of the text; both share the code for
 * scalars, strings and separators. Containers keep a fixed order: enter, step over the opening
 * bracket, loop over next_key or next_element, leave, then end_array or end_object. Failures are
 * returned at once, because line and column are worked out from where the index stands, and the
 * index is not moved back afterwards.
 */
#include "common/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/json/describe.hpp"
#include "common/json/scan.hpp"
#include "common/utf8.hpp"

namespace tarvick::json {

namespace {

/// The one-character escapes and what they stand for; 0 for the others
/// (\\u, which takes more, and invalid ones).
struct SimpleEscapes {
  // Indexed by the byte as unsigned char, hence 256 entries. Zero can mean "none" because no short
  // escape stands for the null character.
  char to[256];
  constexpr SimpleEscapes() : to{} {
    to[static_cast<unsigned char>('"')] = '"';
    to[static_cast<unsigned char>('\\')] = '\\';
    to[static_cast<unsigned char>('/')] = '/';
    to[static_cast<unsigned char>('b')] = '\b';
    to[static_cast<unsigned char>('f')] = '\f';
    to[static_cast<unsigned char>('n')] = '\n';
    to[static_cast<unsigned char>('r')] = '\r';
    to[static_cast<unsigned char>('t')] = '\t';
  }
};
constexpr SimpleEscapes kSimpleEscapes{};

// Takes an int so that the -1 peek_nonblank gives at the end of input is simply not a digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

/// Where a string's unescaped text goes while it is read...
struct Build {
  // Text is added behind whatever the caller's string already holds.
  std::string& out;
  void append(const char* data, std::size_t size) { out.append(data, size); }
  void push_back(char c) { out.push_back(c); }
  void code_point(char32_t code) { utf8::append(out, code); }
};

/// ...and where it goes while a string is only checked.
struct Discard {
  void append(const char*, std::size_t) {}
  void push_back(char) {}
  void code_point(char32_t) {}
};

// Returns -1 for a byte that is no hex digit, since 0 is a valid result.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The index stays on the byte returned, so asking twice gives the same answer and the caller
// decides whether to consume it. The cast keeps bytes from 0x80 up apart from the -1 that marks
// the end of input.
int Reader::peek_nonblank() {
  while (index_ < input_.size()) {
    char c = input_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

std::string Reader::located(std::string_view message, std::size_t at) const {
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (input_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, at - line_start);
}

// For a byte that was already consumed: the index is one past it, which is its column counted from
// one.
std::string Reader::error_here(std::string_view message) const { return located(message, index_); }

// For a byte that was only peeked at, so one is added to reach the same column. At the end of
// input there is no such byte, and the size is the limit.
std::string Reader::error_at_next(std::string_view message) const {
  return located(message, std::min(index_ + 1, input_.size()));
}

// Bounds the recursion, and with it the stack. The count drops before the test, so a remaining
// depth of 3 admits two nested containers and refuses the third. A container that ends well gives
// its level back through leave().
ReadResult<void> Reader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(error_at_next("recursion limit exceeded"));
  return {};
}

// `rest` is what follows the first letter, which the caller has consumed. The wrong byte is
// consumed before the failure is made, so the column names it: "nuxl" fails at column 3.
ReadResult<void> Reader::read_literal(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= input_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    char c = input_[index_++];
    if (c != expected) return std::unexpected(error_here("expected ident"));
  }
  return {};
}

// Stops right behind the value. Whatever follows is for the caller to judge, as parse() does with
// finish().
ReadResult<Value> Reader::read_value() {
  int c = peek_nonblank();
  switch (c) {
    case '"': {
      bump();
      auto s = read_string_body();
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    case '[':
      return read_array();
    case '{':
      return read_object();
    default:
      return read_scalar(c);
  }
}

// `c` is the byte peek_nonblank returned, not yet consumed. Callers deal with quotes and brackets
// first; here those would fail as "expected value".
ReadResult<Value> Reader::read_scalar(int c) {
  switch (c) {
    case -1:
      return std::unexpected(error_at_next("EOF while parsing a value"));
    case 'n':
      bump();
      if (auto r = read_literal("ull"); !r) return std::unexpected(r.error());
      return Value(Null{});
    case 't':
      bump();
      if (auto r = read_literal("rue"); !r) return std::unexpected(r.error());
      return Value(true);
    case 'f':
      bump();
      if (auto r = read_literal("alse"); !r) return std::unexpected(r.error());
      return Value(false);
    case '-':
      bump();
      return read_number(true);
    default:
      if (is_digit(c)) return read_number(false);
      return std::unexpected(error_at_next("expected value"));
  }
}

ReadResult<RawValue> Reader::skip_value() {
  int c = peek_nonblank();
  // Taken after the blanks are skipped, so the slice starts on the value's first byte.
  const std::size_t start = index_;
  RawValue raw;
  if (c == '"') {
    bump();
    // Escapes and UTF-8 are still checked in full; just the text is thrown away.
    Discard nowhere;
    if (auto r = scan_string_body(nowhere); !r) return std::unexpected(std::move(r.error()));
  } else if (c == '[' || c == '{') {
    auto counted = skip_container(c == '{');
    if (!counted) return std::unexpected(std::move(counted.error()));
    // Brings over the counts; the text is filled in below for every kind of value.
    raw = *counted;
  } else if (auto r = read_scalar(c); !r) {
    return std::unexpected(std::move(r.error()));
  }
  raw.text = input_.substr(start, index_ - start);
  return raw;
}

// Takes the same steps as read_array and read_object, so nesting limits and failures match theirs,
// but keeps counts in place of the items.
ReadResult<RawValue> Reader::skip_container(bool object) {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  bump();
  RawValue counted;
  bool first = true;
  for (;;) {
    if (object) {
      auto key = next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (auto r = colon(); !r) return std::unexpected(r.error());
    } else {
      auto more = next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    auto item = skip_value();
    if (!item) return std::unexpected(std::move(item.error()));
    ++counted.elements;
    // `elements` counts direct children, while `values` sums what the children counted for
    // themselves.
    counted.values += item->values;
  }
  leave();
  // The loop ended on the closing bracket without consuming it; this step does.
  if (auto r = object ? end_object() : end_array(); !r) return std::unexpected(r.error());
  return counted;
}

ReadResult<Value> Reader::read_array() {
  // Comes before the opening bracket is consumed, so a failure names the column of that bracket.
  if (auto r = enter(); !r) return std::unexpected(r.error());
  bump();
  Array items;
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto item = read_value();
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  leave();
  if (auto r = end_array(); !r) return std::unexpected(r.error());
  return Value(std::move(items));
}

ReadResult<Value> Reader::read_object() {
  if (auto r = enter(); !r) return std::unexpected(r.error());
  bump();
  Object members;
  bool first = true;
  for (;;) {
    auto key = next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (auto r = colon(); !r) return std::unexpected(r.error());
    auto value = read_value();
    if (!value) return std::unexpected(value.error());
    // Members keep their order in the text, and a repeated key is kept each time it occurs.
    members.push_back(Member{std::move(**key), std::move(*value)});
  }
  leave();
  if (auto r = end_object(); !r) return std::unexpected(r.error());
  return Value(std::move(members));
}

// Whole numbers that fit stay integers; a fraction, an exponent or too many digits make a double.
// With `negative` set, the minus has just been consumed.
ReadResult<Value> Reader::read_number(bool negative) {
  const std::size_t start = negative ? index_ - 1 : index_;
  if (index_ >= input_.size() || !is_digit(input_[index_])) {
    // The wrong byte is consumed so that the column names it; at the end of input there is none to
    // consume.
    if (index_ < input_.size()) ++index_;
    return std::unexpected(error_here("invalid number"));
  }
  std::uint64_t significand = 0;
  bool overflow = false;
  if (input_[index_] == '0') {
    ++index_;
    // A leading zero stands alone: 01 is refused, while 0.1 goes on to the fraction.
    if (index_ < input_.size() && is_digit(input_[index_]))
      return std::unexpected(error_at_next("invalid number"));
  } else {
    while (index_ < input_.size() && is_digit(input_[index_])) {
      unsigned digit = static_cast<unsigned>(input_[index_] - '0');
      if (!overflow) {
        // Tested before multiplying, as the product would wrap unnoticed. After
        // 1844674407370955161 a digit 5 still fits and gives the largest 64-bit number, while a 6
        // overflows.
        if (significand > (UINT64_MAX - digit) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      // Digits are consumed even after an overflow, because the conversion to double below reads
      // them from the text.
      ++index_;
    }
  }

  bool is_float = overflow;
  if (index_ < input_.size() && input_[index_] == '.') {
    is_float = true;
    ++index_;
    if (index_ >= input_.size()) return std::unexpected(error_at_next("EOF while parsing a value"));
    if (!is_digit(input_[index_])) return std::unexpected(error_at_next("invalid number"));
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
  }
  if (index_ < input_.size() && (input_[index_] == 'e' || input_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < input_.size() && (input_[index_] == '+' || input_[index_] == '-')) ++index_;
    if (index_ >= input_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (!is_digit(input_[index_])) {
      ++index_;
      return std::unexpected(error_here("invalid number"));
    }
    while (index_ < input_.size() && is_digit(input_[index_])) ++index_;
  }

  if (!is_float) {
    if (!negative) return Value(significand);
    // An integer zero would lose the sign, so -0 becomes a double.
    if (significand == 0) return Value(-0.0);
    // The limit is 2^63, so -9223372036854775808 is still an integer. Anything further from zero
    // falls through to the double.
    if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // Negated while unsigned, where wrapping is defined: 5 turns into 2^64 - 5, which converts
      // to -5. Negating after the conversion would overflow for 2^63.
      return Value::negative(static_cast<std::int64_t>(0 - significand));
    }
  }
  double value = 0;
  const char* first = input_.data() + start + (negative ? 1 : 0);
  const char* last = input_.data() + index_;
  auto [end, ec] = std::from_chars(first, last, value);
  // from_chars gives this one code for too large and too small and leaves `value` unchanged, so
  // strtod tells them apart: 1e400 becomes infinity and fails below, 1e-400 becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only overflow is out of range.
    std::string text(first, last);
    value = std::strtod(text.c_str(), nullptr);
  }
  if (std::isinf(value)) return std::unexpected(error_here("number out of range"));
  (void)end;
  // Only the magnitude was converted, so the sign is put back here; -1e-400 therefore reads as
  // -0.0.
  return Value(negative ? -value : value);
}

ReadResult<unsigned> Reader::read_hex4() {
  // Asked once for all four digits, so the loop can read without looking for the end.
  if (index_ + 4 > input_.size()) {
    index_ = input_.size();
    return std::unexpected(error_here("EOF while parsing a string"));
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(static_cast<unsigned char>(input_[index_++]));
    if (h < 0) return std::unexpected(error_here("invalid escape"));
    n = n * 16 + static_cast<unsigned>(h);
  }
  return n;
}

// Handles what follows a backslash when the table has no entry. A code point above U+FFFF takes
// two escapes, a high surrogate and then a low one, and both are consumed here.
ReadResult<char32_t> Reader::read_unicode_escape() {
  if (index_ >= input_.size()) return std::unexpected(error_here("EOF while parsing a string"));
  if (input_[index_++] != 'u') return std::unexpected(error_here("invalid escape"));
  auto first = read_hex4();
  if (!first) return std::unexpected(first.error());
  char32_t code = *first;
  // A low surrogate cannot come first.
  if (code >= 0xDC00 && code <= 0xDFFF) {
    return std::unexpected(error_here("lone leading surrogate in hex escape"));
  }
  if (code >= 0xD800 && code <= 0xDBFF) {
    if (index_ + 2 > input_.size() || input_[index_] != '\\' || input_[index_ + 1] != 'u') {
      // Moves past the two bytes examined but not beyond the text, because located() reads every
      // byte before the index.
      index_ = std::min(index_ + 2, input_.size());
      return std::unexpected(error_here("unexpected end of hex escape"));
    }
    index_ += 2;
    auto second = read_hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return std::unexpected(error_here("lone leading surrogate in hex escape"));
    }
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
    code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
  }
  return code;
}

// Starts behind the opening quote. Plain text is not passed on byte by byte: run_start marks the
// stretch not yet handed to `out`, and each escape hands it over. The last stretch is left to the
// caller through StringEnd, so a string without escapes reaches `out` not at all and can be
// borrowed.
template <class Out>
ReadResult<Reader::StringEnd> Reader::scan_string_body(Out& out) {
  const std::size_t size = input_.size();
  const char* data = input_.data();
  bool escaped = false;
  bool invalid_utf8 = false;
  std::size_t run_start = index_;
  for (;;) {
    // Jumps to the next byte that needs a look; arriving at the end means there was no closing
    // quote.
    index_ += scan::to_special(data + index_, size - index_);
    if (index_ >= size) {
      index_ = size;
      return std::unexpected(error_here("EOF while parsing a string"));
    }
    unsigned char c = static_cast<unsigned char>(data[index_]);
    if (c == '"') {
      ++index_;
      // Reported only at the closing quote, so a missing quote, a bad escape or a control
      // character in the same string is reported in its place.
      if (invalid_utf8) return std::unexpected(error_here("invalid unicode code point"));
      return StringEnd{run_start, escaped};
    }
    if (c == '\\') {
      escaped = true;
      // The pending stretch has to go out before the escaped character to keep the text in order.
      out.append(data + run_start, index_ - run_start);
      ++index_;
      // A backslash that ends the input gives 0 here, and read_unicode_escape then reports the
      // end.
      char simple = index_ < size ? kSimpleEscapes.to[static_cast<unsigned char>(data[index_])] : 0;
      if (simple != 0) {
        out.push_back(simple);
        ++index_;
      } else if (auto code = read_unicode_escape(); code) {
        out.code_point(*code);
      } else {
        return std::unexpected(std::move(code.error()));
      }
      run_start = index_;
    } else if (c < 0x20) {
      ++index_;
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    } else if (c >= 0xC2 && c <= 0xDF && index_ + 1 < size &&
               (static_cast<unsigned char>(data[index_ + 1]) & 0xC0) == 0x80) {
      // C0 and C1 are outside the range because they could begin only overlong forms.
      index_ += 2;  // the common two-byte character, checked inline
    } else {
      std::size_t n = utf8::valid_sequence_length(std::string_view(data + index_, size - index_));
      if (n == 0) {
        invalid_utf8 = true;
        // A bad byte is stepped over alone, so the scan still finds the closing quote.
        n = 1;
      }
      index_ += n;
    }
  }
}

ReadResult<String> Reader::read_string_body() {
  // Text with escapes is unescaped into `owned`, which grows with what is
  // appended: its size follows the string, never the rest of the input.
  std::string owned;
  Build builder{owned};
  auto end = scan_string_body(builder);
  if (!end) return std::unexpected(std::move(end.error()));
  // The closing quote is the byte before the reader's place.
  std::string_view run = input_.substr(end->last_run, index_ - 1 - end->last_run);
  // With no escape the run is the whole string and `owned` is still empty. A borrowed string
  // points into the input, which must outlive it.
  if (!end->escaped) {
    if (strings_ == Strings::Borrow) return String::borrowed(run);
    return String::owned(std::string(run));
  }
  // What follows the last escape: for a\nb the scan appended `a` and the line feed, and `b` is
  // added here.
  owned.append(run);
  return String::owned(std::move(owned));
}

// Appends without clearing `out`; after a failure, text read before the bad place may remain in
// it.
ReadResult<void> Reader::read_string_body_into(std::string& out) {
  Build builder{out};
  auto end = scan_string_body(builder);
  if (!end) return std::unexpected(std::move(end.error()));
  out.append(input_.data() + end->last_run, index_ - 1 - end->last_run);
  return {};
}

// A container is named by its first byte and left unread, while a scalar or string is consumed.
ReadResult<std::string> Reader::describe_next() {
  int c = peek_nonblank();
  if (c == '[') return std::string("sequence");
  if (c == '{') return std::string("map");
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  if (c != 'n' && c != 't' && c != 'f' && c != '-' && c != '"' && !is_digit(c)) {
    return std::unexpected(error_at_next("expected value"));
  }
  auto value = read_value();
  if (!value) return std::unexpected(value.error());
  return describe(*value);
}

// Start each array with `first` set to true; the first call that finds an element clears it. The
// index is left on the element, or on the closing bracket when the answer is false.
ReadResult<bool> Reader::next_element(bool& first) {
  int c = peek_nonblank();
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a list"));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
  bump();
  c = peek_nonblank();
  // Without this test, [1,] would fail as "expected value" when the caller reads on.
  if (c == ']') return std::unexpected(error_at_next("trailing comma"));
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  return true;
}

// Gives no key at the closing brace, which stays unread for end_object. Otherwise the key is
// consumed, and colon() must come next.
ReadResult<std::optional<String>> Reader::next_key(bool& first) {
  int c = peek_nonblank();
  if (c == '}') return std::optional<String>();
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing an object"));
  // A comma before the first key is not consumed here and fails below as "key must be a string".
  if (c == ',' && !first) {
    bump();
    c = peek_nonblank();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(error_at_next("expected `,` or `}`"));
  }
  if (c == '"') {
    bump();
    auto key = read_string_body();
    if (!key) return std::unexpected(key.error());
    return std::optional<String>(std::move(*key));
  }
  // Reached only after a comma, since a brace in first place has returned above.
  if (c == '}') return std::unexpected(error_at_next("trailing comma"));
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a value"));
  return std::unexpected(error_at_next("key must be a string"));
}

ReadResult<void> Reader::colon() {
  int c = peek_nonblank();
  if (c == ':') {
    bump();
    return {};
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing an object"));
  return std::unexpected(error_at_next("expected `:`"));
}

// Once next_element has answered false, the bracket is next. The other branches answer a caller
// that stops earlier: after the 1, [1,] gives "trailing comma" and [1,2] gives "trailing
// characters".
ReadResult<void> Reader::end_array() {
  int c = peek_nonblank();
  if (c == ']') {
    bump();
    return {};
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing a list"));
  if (c == ',') {
    bump();
    if (peek_nonblank() == ']') return std::unexpected(error_at_next("trailing comma"));
  }
  return std::unexpected(error_at_next("trailing characters"));
}

ReadResult<void> Reader::end_object() {
  int c = peek_nonblank();
  if (c == '}') {
    bump();
    return {};
  }
  if (c == -1) return std::unexpected(error_at_next("EOF while parsing an object"));
  // Any comma counts as trailing here, with no look at what follows it.
  if (c == ',') return std::unexpected(error_at_next("trailing comma"));
  return std::unexpected(error_at_next("trailing characters"));
}

// Blanks may follow the value, but nothing else.
ReadResult<void> Reader::finish() {
  if (peek_nonblank() != -1) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

ReadResult<Value> parse(std::string_view text) {
  // Copy lets the returned value outlive `text`.
  Reader reader(text, Strings::Copy);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return value;
}

}  // namespace tarvick::json
