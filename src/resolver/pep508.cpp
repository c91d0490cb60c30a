/*
 * Checks a whole requirement string and splits it into name, extras, specifiers or direct
 * reference, and marker text. A recursive-descent parser moves one cursor from left to right:
 * after name and extras an "@" selects the reference branch, otherwise pep440 measures and parses
 * each specifier, and either branch may end in a marker clause. A failing step may leave the
 * cursor moved, because its failure ends the whole parse and no other form is tried.
 */
#include "resolver/pep508.hpp"

namespace tarvick::resolver::pep508 {

namespace {

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Requirement> requirement() {
    Requirement r;
    blanks();
    auto name = identifier();
    if (!name) return std::nullopt;
    r.name = std::string(*name);
    blanks();
    if (!extras(r.extras)) return std::nullopt;
    blanks();
    if (peek() == '@') {
      ++at_;
      blanks();
      // The reference runs to the next blank, so a marker needs a blank before its ";". In "pkg @
      // ./p.whl; extra == 'x'" the ";" becomes part of the reference and the parse fails.
      std::size_t start = at_;
      while (!done() && peek() != ' ' && peek() != '\t') ++at_;
      if (at_ == start) return std::nullopt;
      r.url = std::string(text_.substr(start, at_ - start));
      blanks();
      if (done()) return r;
      if (!marker_clause(r)) return std::nullopt;
      return r;
    }
    if (!specifiers(r.specifiers)) return std::nullopt;
    blanks();
    if (done()) return r;
    if (!marker_clause(r)) return std::nullopt;
    return r;
  }

 private:
  bool done() const { return at_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
  void blanks() {
    while (peek() == ' ' || peek() == '\t') ++at_;
  }
  // A boundary lies where a word character meets a non-word one, and both ends of the text count
  // as non-word. This keeps "or" from matching at the start of "order".
  bool boundary_at(std::size_t i) const {
    bool before = i > 0 && is_word(text_[i - 1]);
    bool after = i < text_.size() && is_word(text_[i]);
    return before != after;
  }
  /// A keyword standing alone as a word at the cursor.
  bool keyword(std::string_view word) {
    if (text_.substr(at_, word.size()) != word || !boundary_at(at_) || !boundary_at(at_ + word.size())) return false;
    at_ += word.size();
    return true;
  }

  /// A project or extra name: starts with a letter or digit, and ends where
  /// a word ends (trailing "." and "-" are not part of it).
  std::optional<std::string_view> identifier() {
    // This check also bounds the trimming below, which stops at the first character at the latest:
    // "a.-" gives "a" and leaves ".-" unread.
    if (!is_alnum(peek())) return std::nullopt;
    std::size_t end = at_;
    while (end < text_.size() && (is_word(text_[end]) || text_[end] == '.' || text_[end] == '-')) ++end;
    while (!is_word(text_[end - 1])) --end;
    auto name = text_.substr(at_, end - at_);
    at_ = end;
    return name;
  }

  // A missing bracket succeeds with no extras, as does "[]"; "[a,]" fails because a name must
  // follow each comma.
  bool extras(std::vector<std::string>& out) {
    if (peek() != '[') return true;
    ++at_;
    blanks();
    if (auto first = identifier()) {
      out.emplace_back(*first);
      for (;;) {
        blanks();
        if (peek() != ',') break;
        ++at_;
        blanks();
        auto next = identifier();
        if (!next) return false;
        out.emplace_back(*next);
      }
    }
    blanks();
    if (peek() != ']') return false;
    ++at_;
    return true;
  }

  bool specifiers(std::vector<pep440::Specifier>& out) {
    bool parenthesised = peek() == '(';
    if (parenthesised) ++at_;
    blanks();
    // Length 0 ends the list, so an empty list or a trailing comma passes. The slice is exactly
    // what was measured, so parse_specifier finds nothing left over.
    while (std::size_t length = pep440::specifier_length(text_.substr(at_))) {
      auto spec = pep440::parse_specifier(text_.substr(at_, length));
      if (!spec) return false;
      out.push_back(std::move(*spec));
      at_ += length;
      // A wildcard or a local version after an ordering operator is an error,
      // not the end of the specifier.
      if (peek() == '.' || peek() == '+') return false;
      blanks();
      if (peek() != ',') break;
      ++at_;
      blanks();
    }
    blanks();
    if (parenthesised) {
      if (peek() != ')') return false;
      ++at_;
    }
    return true;
  }

  bool marker_clause(Requirement& r) {
    if (peek() != ';') return false;
    ++at_;
    // Taken before blanks are skipped, and marker also consumes those behind it, so the stored
    // text of "; extra == 'x'" begins with a blank.
    std::size_t start = at_;
    if (!marker()) return false;
    r.marker = std::string(text_.substr(start, at_ - start));
    blanks();
    return done();
  }

  bool marker() {
    if (!marker_atom()) return false;
    // Both keywords are read alike from left to right, since precedence would matter only for
    // evaluation. The atom before has already skipped the blanks in front of them.
    while (keyword("or") || keyword("and")) {
      if (!marker_atom()) return false;
    }
    return true;
  }

  bool marker_atom() {
    blanks();
    if (peek() == '(') {
      ++at_;
      blanks();
      if (!marker()) return false;
      blanks();
      if (peek() != ')') return false;
      ++at_;
    } else if (!marker_item()) {
      return false;
    }
    blanks();
    return true;
  }

  bool marker_item() {
    blanks();
    if (!marker_variable()) return false;
    blanks();
    if (!marker_operator()) return false;
    blanks();
    if (!marker_variable()) return false;
    blanks();
    return true;
  }

  // Either side of a comparison may be quoted text or a known name. Quoted text ends at the next
  // quote of the same kind, without escapes, so the other kind may appear inside.
  bool marker_variable() {
    if (peek() == '\'' || peek() == '"') {
      std::size_t close = text_.find(peek(), at_ + 1);
      if (close == std::string_view::npos) return false;
      at_ = close + 1;
      return true;
    }
    static constexpr std::string_view kNames[] = {
        "python_version",   "python_full_version",   "os_name",
        "os.name",          "sys_platform",          "sys.platform",
        "platform_release", "platform_system",       "platform_version",
        "platform.version", "platform_machine",      "platform.machine",
        "platform_python_implementation",            "platform.python_implementation",
        "python_implementation",                     "implementation_name",
        "implementation_version",                    "extra"};
    for (std::string_view name : kNames) {
      if (keyword(name)) return true;
    }
    return false;
  }

  bool marker_operator() {
    if (keyword("in")) return true;
    if (keyword("not")) {
      if (peek() != ' ' && peek() != '\t') return false;
      blanks();
      return keyword("in");
    }
    // Longer operators come first: after taking "<" from "<=", the "=" would be read as a variable
    // and fail.
    for (std::string_view op : {"===", "==", "~=", "!=", "<=", ">=", "<", ">"}) {
      if (text_.substr(at_, op.size()) == op) {
        at_ += op.size();
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Requirement> parse_requirement(std::string_view text) { return Parser(text).requirement(); }

}  // namespace tarvick::resolver::pep508
