/*
 * Turns YAML text into a configuration tree in two passes. The parser's events first build `Node`
 * trees that remember line and column; a recursive conversion then turns the single root into a
 * `ConfigValue`, moving the scalars out as it goes. Aliases and custom tags are only recorded in
 * the first pass and become failures in the second, which can name their place. Reading the
 * project file puts a presence check and a UTF-8 check in front of this, then applies the
 * overrides to the resulting tree, or to an empty mapping when there is no file.
 */
#include "config/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "common/io_error.hpp"
#include "common/utf8.hpp"
#include "common/whole_file.hpp"
#include "config/inline/override.hpp"

namespace tarvick::config {
namespace {

/// One node as the YAML parser delivers it, before conversion.
struct Node {
  enum class Kind { Scalar, Sequence, Mapping, Tagged, Invalid };
  Kind kind = Kind::Invalid;
  int line = 0;    // counted from 1
  int column = 0;  // counted from 1
  Scalar scalar;
  /// Elements of a sequence; keys and values, alternating, of a mapping.
  std::vector<Node> children;
};

std::string placed(const Node& node, std::string_view message) {
  return fmt::format("line {}, column {}: {}", node.line, node.column, message);
}

/// Nesting beyond `kMaxNesting` stops the parse.
struct TooDeep {
  YAML::Mark mark;
};

/// Builds `Node` trees from the parser's events, one root per document, and
/// resolves scalars: plain ones by the plain rules, quoted ones as strings,
/// any other tag as a tagged node.
class Builder : public YAML::EventHandler {
 public:
  std::vector<Node> documents;

  void OnDocumentStart(const YAML::Mark&) override { stack_.clear(); }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
    Node node = start(mark, Node::Kind::Scalar);
    node.scalar = NullScalar{};
    add(std::move(node));
  }
  // Anchors are ignored throughout, so an alias has nothing to refer to and becomes an invalid
  // node.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { add(start(mark, Node::Kind::Invalid)); }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                const std::string& value) override {
    // The parser reports an untagged plain scalar as `?` and a quoted one as `!`: `12` goes
    // through the plain rules, while `"12"` stays text.
    if (tag == "?") {
      Node node = start(mark, Node::Kind::Scalar);
      node.scalar = resolve_plain(value);
      add(std::move(node));
    } else if (tag == "!") {
      Node node = start(mark, Node::Kind::Scalar);
      node.scalar = value;
      add(std::move(node));
    } else {
      add(start(mark, Node::Kind::Tagged));
    }
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, Node::Kind::Sequence);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, Node::Kind::Mapping);
  }
  void OnMapEnd() override { close(); }

 private:
  static Node start(const YAML::Mark& mark, Node::Kind kind) {
    Node node;
    node.kind = kind;
    node.line = mark.line + 1;
    node.column = mark.column + 1;
    return node;
  }
  void open(const YAML::Mark& mark, const std::string& tag, Node::Kind kind) {
    // The stack holds the containers still open. With a limit of 2, `[[[` would throw at the third
    // bracket, before it is pushed. The same limit bounds the recursion of `convert`.
    if (static_cast<int>(stack_.size()) >= kMaxNesting) throw TooDeep{mark};
    // A container with a custom tag is still pushed, so that its children and its end event find
    // their match on the stack.
    bool plain = tag.empty() || tag == "?" || tag == "!";
    stack_.push_back(start(mark, plain ? kind : Node::Kind::Tagged));
  }
  // A container joins its parent only once complete. It must be popped first, or `add` would take
  // it for its own parent.
  void close() {
    Node node = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(node));
  }
  void add(Node node) {
    // No open container means that this node is the root of a document.
    if (stack_.empty()) {
      documents.push_back(std::move(node));
    } else {
      stack_.back().children.push_back(std::move(node));
    }
  }
  std::vector<Node> stack_;
};

std::string parser_message(const std::string& what, const YAML::Mark& mark) {
  return fmt::format("{} at byte {} line {} column {}", what, mark.pos, mark.line + 1, mark.column + 1);
}

/// All documents of the text, or the parser's failure.
Result<std::vector<Node>> parse_documents(std::string_view text) {
  std::istringstream stream{std::string(text)};
  Builder builder;
  try {
    YAML::Parser parser(stream);
    // The call itself feeds the builder one document and returns false at the end of the text, so
    // the body stays empty.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const TooDeep& deep) {
    // `TooDeep` is no YAML exception and passes through the parser unchanged, hence its own
    // handler.
    return fail(parser_message(
        fmt::format("nesting deeper than {} sequences and mappings is unsupported", kMaxNesting), deep.mark));
  } catch (const YAML::Exception& e) {
    return fail(parser_message(e.msg, e.mark));
  }
  // A member is not moved implicitly on return; without the move all the trees would be copied.
  return std::move(builder.documents);
}

// Consumes the node: scalars are moved out, so a tree can be converted only once. The first
// failure ends the whole conversion and is passed up unchanged, already carrying its place.
Result<ConfigValue> convert(Node& node) {
  switch (node.kind) {
    case Node::Kind::Scalar: {
      auto value = scalar_to_value(std::move(node.scalar));
      if (!value) return fail(placed(node, value.error().message()));
      return value;
    }
    case Node::Kind::Sequence: {
      json::Array items;
      items.reserve(node.children.size());
      for (Node& child : node.children) {
        auto item = convert(child);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return ConfigValue(std::move(items));
    }
    case Node::Kind::Mapping: {
      Mapping mapping;
      // Children alternate, so `{a: 1, b: 2}` holds a, 1, b, 2 and the pairs start at 0 and 2.
      for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
        auto key = convert(node.children[i]);
        if (!key) return key;
        // The place named is the start of the mapping, not that of the key.
        if (!key->is(json::Kind::String)) return fail(placed(node, "mapping keys must be strings"));
        auto value = convert(node.children[i + 1]);
        if (!value) return value;
        insert(mapping, std::move(key->string_ref()).take(), std::move(*value));
      }
      return ConfigValue(std::move(mapping));
    }
    case Node::Kind::Tagged: return fail(placed(node, "custom tags are unsupported"));
    case Node::Kind::Invalid: return fail(placed(node, "invalid or unresolved YAML value"));
  }
  // Each case above returns; this covers a value outside the enumeration.
  return fail(placed(node, "invalid or unresolved YAML value"));
}

}  // namespace

Result<ConfigValue> parse_document(std::string_view text) {
  auto documents = parse_documents(text);
  if (!documents) return std::unexpected(std::move(documents.error()));
  // The size is tested first because a text without documents, such as an empty one, has no
  // element 0.
  if (documents->size() != 1 || (*documents)[0].kind != Node::Kind::Mapping) {
    return fail("expected one mapping document");
  }
  return convert((*documents)[0]);
}

// Leaves quotes and escapes to the YAML parser. The result is not checked to be a string, which a
// caller that needs one must do; places in failures count from the start of the token.
Result<ConfigValue> parse_quoted_scalar(std::string_view token) {
  auto documents = parse_documents(token);
  if (!documents) return std::unexpected(std::move(documents.error()));
  if (documents->size() != 1) return fail("expected one quoted string");
  return convert((*documents)[0]);
}

Result<std::optional<ConfigValue>> read_configuration(const std::string& path,
                                                       const std::vector<std::string>& overrides) {
  struct stat info {};
  bool missing = false;
  if (::lstat(path.c_str(), &info) != 0) {
    // Saved at once, since later calls may overwrite `errno`.
    int error = errno;
    // `ENOTDIR` means that a parent in the path is not a directory, so the file cannot exist
    // either. A dangling symbolic link does not count as missing: `lstat` finds the link, and the
    // read then fails.
    if (error != ENOENT && error != ENOTDIR) {
      return fail(fmt::format("cannot inspect '{}': {}", path, os_error_text(error)));
    }
    missing = true;
  }
  ConfigValue tree = empty_mapping();
  if (!missing) {
    auto text = read_whole_file(path);
    if (!text) return fail(fmt::format("cannot read '{}': {}", path, text.error().message()));
    if (!utf8::is_valid(*text)) {
      return fail(fmt::format("cannot read '{}': stream did not contain valid UTF-8", path));
    }
    auto document = parse_document(*text);
    if (!document) return fail(fmt::format("{}: {}", path, document.error().message()));
    tree = std::move(*document);
  } else if (overrides.empty()) {
    return std::optional<ConfigValue>();
  }
  // Later overrides see the effect of earlier ones, and the first failure discards the tree.
  for (const std::string& text : overrides) {
    if (auto applied = apply_override(tree, text); !applied) return std::unexpected(std::move(applied.error()));
  }
  return std::optional<ConfigValue>(std::move(tree));
}

}  // namespace tarvick::config
