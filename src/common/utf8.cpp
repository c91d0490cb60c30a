#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvick::utf8 {

namespace {
inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

namespace {

/// The length of the valid sequence at `p` (with `left` bytes available), or
/// 0; inlined into the validation loop.
inline std::size_t sequence_length(const unsigned char* p, std::size_t left) {
  unsigned char lead = p[0];
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(p[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (lead == 0xED && p[1] > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
    if (lead == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (lead == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::size_t valid_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  return sequence_length(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

namespace {

// Validation runs a small automaton with one table lookup and one shift per
// byte: every state is a bit offset, and the table row of a byte holds, for
// each state, the offset of the state that byte leads to. There is no branch
// per character, which is what made text of multi-byte characters slow.
enum State : unsigned {
  Accept = 0,
  Reject = 6,
  NeedOne = 12,     // one continuation byte left
  NeedTwo = 18,     // two left
  NeedThree = 24,   // three left
  AfterE0 = 30,     // A0..BF next (no overlong three-byte forms)
  AfterEd = 36,     // 80..9F next (no surrogates)
  AfterF0 = 42,     // 90..BF next (no overlong four-byte forms)
  AfterF4 = 48,     // 80..8F next (nothing above U+10FFFF)
};

constexpr std::uint64_t edge(State from, State to) { return static_cast<std::uint64_t>(to) << from; }

/// Where byte `b` leads from each state; every state not named below, and
/// `Reject` itself, leads to `Reject`.
constexpr std::uint64_t row_of(unsigned b) {
  std::uint64_t row = 0;
  for (State s : {Accept, Reject, NeedOne, NeedTwo, NeedThree, AfterE0, AfterEd, AfterF0, AfterF4}) {
    row |= edge(s, Reject);
  }
  auto set = [&row](State from, State to) {
    row &= ~(std::uint64_t{63} << from);
    row |= edge(from, to);
  };
  if (b < 0x80) set(Accept, Accept);
  if (b >= 0xC2 && b <= 0xDF) set(Accept, NeedOne);
  if (b == 0xE0) set(Accept, AfterE0);
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) set(Accept, NeedTwo);
  if (b == 0xED) set(Accept, AfterEd);
  if (b == 0xF0) set(Accept, AfterF0);
  if (b >= 0xF1 && b <= 0xF3) set(Accept, NeedThree);
  if (b == 0xF4) set(Accept, AfterF4);
  if (b >= 0x80 && b <= 0xBF) {
    set(NeedOne, Accept);
    set(NeedTwo, NeedOne);
    set(NeedThree, NeedTwo);
  }
  if (b >= 0xA0 && b <= 0xBF) set(AfterE0, NeedOne);
  if (b >= 0x80 && b <= 0x9F) set(AfterEd, NeedOne);
  if (b >= 0x90 && b <= 0xBF) set(AfterF0, NeedTwo);
  if (b >= 0x80 && b <= 0x8F) set(AfterF4, NeedTwo);
  return row;
}

struct Transitions {
  std::uint64_t row[256];
  constexpr Transitions() : row{} {
    for (unsigned b = 0; b < 256; ++b) row[b] = row_of(b);
  }
};
constexpr Transitions kTransitions{};

// Built twice: processors with BMI2 shift by a register count in one simple
// instruction, which is the whole cost of a byte here.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("bmi2", "default")))
#endif
bool validate(const unsigned char* data, std::size_t size) {
  std::uint64_t state = Accept;
  std::size_t i = 0;
  while (i < size) {
#if defined(__SSE2__)
    // Between characters, skip ASCII sixteen bytes at a time: the common
    // case of program output.
    if (state == Accept) {
      while (i + 16 <= size && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i))) == 0) {
        i += 16;
      }
    }
#endif
    // Then a stretch byte by byte; a rejection sticks, so it is looked at
    // once per stretch. Only the low six bits of `state` are the state: the
    // bits above are left over from the row and never read, which keeps one
    // shift per byte (the masked shift count is what the processor's shift
    // takes anyway).
    const std::size_t stretch_end = std::min(size, i + 64);
    for (; i < stretch_end; ++i) state = kTransitions.row[data[i]] >> (state & 63);
    state &= 63;
    if (state == Reject) return false;
  }
  return state == Accept;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  return validate(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decoding of raw stream bytes: invalid parts become U+FFFD, and a sequence
// cut off at the end of a chunk can wait for the next one.
namespace {

/// The bytes a sequence with this lead byte needs (0 for no valid lead).
std::size_t needed_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

/// Whether `second` may follow `lead` in a valid sequence.
bool second_fits(unsigned char lead, unsigned char second) {
  if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (lead == 0xED) return second >= 0x80 && second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (lead == 0xF4) return second >= 0x80 && second <= 0x8F;
  return continuation(second);
}

/// How many bytes at the start of `bytes` begin a valid sequence (a valid
/// prefix of one), at least 1 for a non-empty text.
std::size_t valid_prefix_length(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t needed = needed_length(at(0));
  if (needed == 0) return 1;
  std::size_t length = 1;
  if (bytes.size() > 1 && second_fits(at(0), at(1))) {
    length = 2;
    while (length < needed && length < bytes.size() && continuation(at(length))) ++length;
  }
  return length;
}

}  // namespace

std::size_t incomplete_tail_start(std::string_view bytes) {
  std::size_t lowest = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t p = bytes.size(); p > lowest;) {
    --p;
    auto lead = static_cast<unsigned char>(bytes[p]);
    if (continuation(lead)) continue;
    std::size_t needed = needed_length(lead);
    std::string_view rest = bytes.substr(p);
    if (needed > rest.size() && valid_prefix_length(rest) == rest.size()) return p;
    return bytes.size();
  }
  return bytes.size();
}

void decode_lossy(std::string_view bytes, std::string& out) {
  if (utf8::is_valid(bytes)) {
    out.append(bytes);
    return;
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[run]);
      std::size_t n = c < 0x80 ? 1 : utf8::valid_sequence_length(bytes.substr(run));
      if (n == 0) break;
      run += n;
    }
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i < bytes.size()) {
      append(out, U'\uFFFD');
      i += valid_prefix_length(bytes.substr(i));
    }
  }
}

}  // namespace tarvick::utf8

namespace tarvick::utf8 {

namespace {

/// The code point at the front of `text` and its length; an invalid byte
/// counts as one U+FFFD.
char32_t decode_front(std::string_view text, std::size_t& length) {
  auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) {
    length = 1;
    return c;
  }
  std::size_t n = valid_sequence_length(text);
  if (n == 0) {
    length = 1;
    return 0xFFFD;
  }
  length = n;
  char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t length = 0;
  char32_t cp = decode_front(text, length);
  return is_white_space(cp) ? length : 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    char32_t cp = decode_front(text.substr(i), length);
    i += length;
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(0, end);
}

}  // namespace tarvick::utf8
