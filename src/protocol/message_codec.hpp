#pragma once
/// Writing and reading of internally tagged messages, shared by the four
/// message types.
///
/// Reading runs in two stages. Stage one reads the whole JSON value once:
/// it finds the `kind` tag (looked up as soon as it is read, wherever it
/// stands among the members, or first in the array form) and checks every
/// other member or element, keeping only its text (nothing is built, so a
/// long list costs no memory here) and only as many members as stage two can
/// look at (the others are counted: a line of a million members costs no more
/// than one of three). Only when the value is closed properly does stage two
/// check the buffered payload against the variant's fields, building only
/// what a field can hold (json/raw.hpp). A syntax failure therefore always
/// wins over a payload failure, and only stage-one failures carry
/// " at line {} column {}".

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"

namespace tarvick::protocol::codec {

inline constexpr std::string_view kTagKey = "kind";

/// Writes `{"kind":"<wire name>"` and the variant's fields, then `}`.
template <class Sink, class Message>
void write_message_to(Sink& sink, const Message& message) {
  std::visit(
      [&](const auto& payload) {
        using P = std::remove_cvref_t<decltype(payload)>;
        sink.write("{");
        json::write_string(sink, kTagKey);
        sink.write(":");
        json::write_string(sink, P::kind);
        bool first = false;
        json::write_fields(sink, payload, first);
        sink.write("}");
      },
      message.value);
}

template <class Variant>
struct WireNames;
template <class... P>
struct WireNames<std::variant<P...>> {
  static constexpr std::array<std::string_view, sizeof...(P)> names{P::kind...};
};

template <class Message>
constexpr const auto& wire_names() {
  return WireNames<typename Message::Variant>::names;
}

/// How many payload members stage two may look at, whichever variant the
/// tag names (json::members_read).
template <class Variant>
struct MembersRead;
template <class... P>
struct MembersRead<std::variant<P...>> {
  static constexpr std::size_t value = std::max({json::members_read<P>()...});
};

template <class Message>
constexpr std::size_t members_read() {
  return MembersRead<typename Message::Variant>::value;
}

/// "struct variant RelayCommand::Evaluate with 2 elements".
template <class Message, class P>
const std::string& array_length_text() {
  static const std::string kText = "struct variant " + std::string(Message::kTypeName) + "::" +
                                  std::string(P::name) + " with " +
                                  json::element_count(json::field_count<P>());
  return kText;
}

/// The tag value: a string naming one of the message type's variants.
template <class Message>
std::expected<std::size_t, std::string> read_tag(json::Reader& reader) {
  int c = reader.peek_nonblank();
  if (c == -1) return std::unexpected(reader.error_at_next("EOF while parsing a value"));
  if (c != '"') {
    auto found = reader.describe_next();
    if (!found) return std::unexpected(std::move(found.error()));
    return std::unexpected(reader.error_here(json::invalid_type(*found, "variant identifier")));
  }
  reader.bump();
  auto name = reader.read_string_body();
  if (!name) return std::unexpected(std::move(name.error()));
  const auto& names = wire_names<Message>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name->view()) return i;
  }
  return std::unexpected(reader.error_here(json::unknown_variant(name->view(), names)));
}

/// Stage one's result: which variant, and the rest of the value.
struct TaggedContent {
  std::size_t variant = 0;
  json::RawPayload payload;
};

/// Stage one, object form; the reader stands on '{'.
template <class Message>
std::expected<TaggedContent, std::string> read_tagged_object(json::Reader& reader) {
  if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
  reader.bump();
  std::optional<std::size_t> tag;
  json::RawPayload payload;
  std::string unplaced;  // a failure that takes the reader's place once the object is closed
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if ((*key)->view() == kTagKey) {
      if (tag) {
        unplaced = json::duplicate_field(kTagKey);
        break;
      }
      if (auto r = reader.colon(); !r) return std::unexpected(std::move(r.error()));
      auto found = read_tag<Message>(reader);
      if (!found) return std::unexpected(std::move(found.error()));
      tag = *found;
      continue;
    }
    if (auto r = reader.colon(); !r) return std::unexpected(std::move(r.error()));
    auto value = reader.skip_value();
    if (!value) return std::unexpected(std::move(value.error()));
    payload.add(json::RawMember{std::move(**key), *value}, members_read<Message>());
  }
  if (unplaced.empty() && !tag) unplaced = json::missing_field(kTagKey);
  reader.leave();
  auto closed = reader.end_object();
  if (!unplaced.empty()) return std::unexpected(reader.error_here(unplaced));
  if (!closed) return std::unexpected(std::move(closed.error()));
  return TaggedContent{*tag, std::move(payload)};
}

/// Stage one, array form; the reader stands on '['.
template <class Message>
std::expected<TaggedContent, std::string> read_tagged_array(json::Reader& reader) {
  if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
  reader.bump();
  std::size_t tag = 0;
  json::RawPayload payload;
  payload.object = false;
  std::string unplaced;
  bool first = true;
  auto more = reader.next_element(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) {
    unplaced = json::missing_field(kTagKey);
  } else {
    auto found = read_tag<Message>(reader);
    if (!found) return std::unexpected(std::move(found.error()));
    tag = *found;
    for (;;) {
      more = reader.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto value = reader.skip_value();
      if (!value) return std::unexpected(std::move(value.error()));
      payload.add(json::RawMember{{}, *value}, members_read<Message>());
    }
  }
  reader.leave();
  auto closed = reader.end_array();
  if (!unplaced.empty()) return std::unexpected(reader.error_here(unplaced));
  if (!closed) return std::unexpected(std::move(closed.error()));
  return TaggedContent{tag, std::move(payload)};
}

/// Stage two: the payload read as the fields of variant number `index`.
template <class Message, std::size_t... I>
std::expected<Message, std::string> read_variant_payload(std::size_t index, json::RawPayload& payload,
                                                         std::index_sequence<I...>) {
  std::expected<Message, std::string> out = std::unexpected(std::string("unknown variant index"));
  auto one = [&]<std::size_t K>() {
    using P = std::variant_alternative_t<K, typename Message::Variant>;
    auto fields = json::read_fields<P>(payload, array_length_text<Message, P>());
    if (fields) {
      out = Message(std::move(*fields));
    } else {
      out = std::unexpected(std::move(fields.error()));
    }
  };
  ((index == I ? (one.template operator()<I>(), 0) : 0), ...);
  return out;
}

/// The message-level entry: one line in, one message or one failure text out.
template <class Message>
std::expected<Message, std::string> read_message(std::string_view line) {
  json::Reader reader(line);
  int c = reader.peek_nonblank();
  std::expected<TaggedContent, std::string> content;
  if (c == '{') {
    content = read_tagged_object<Message>(reader);
  } else if (c == '[') {
    content = read_tagged_array<Message>(reader);
  } else if (c == -1) {
    return std::unexpected(reader.error_at_next("EOF while parsing a value"));
  } else {
    auto found = reader.describe_next();
    if (!found) return std::unexpected(std::move(found.error()));
    return std::unexpected(reader.error_here(
        json::invalid_type(*found, "internally tagged enum " + std::string(Message::kTypeName))));
  }
  if (!content) return std::unexpected(std::move(content.error()));
  constexpr std::size_t n = std::variant_size_v<typename Message::Variant>;
  auto message = read_variant_payload<Message>(content->variant, content->payload, std::make_index_sequence<n>{});
  if (!message) return message;
  if (auto r = reader.finish(); !r) return std::unexpected(std::move(r.error()));
  return message;
}

}  // namespace tarvick::protocol::codec
