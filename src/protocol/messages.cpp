/*
 * Turns the four message unions into JSON text and back through the codec, and converts between
 * unions where the relay forwards a message. Both conversions take their argument by value and
 * move the payload out, so a long string need not be copied when the caller moves the message in.
 */
#include "protocol/messages.hpp"

#include "protocol/message_codec.hpp"

namespace tarvick::protocol {

namespace {

template <class Message>
std::string to_line(const Message& message) {
  std::string out;
  out.reserve(128);
  json::StringSink sink{out};
  codec::write_message_to(sink, message);
  return out;
}

}  // namespace

RelayEvent to_relay_event(WorkerMessage message) {
  // Compiles only while RelayEvent accepts each WorkerMessage payload, so a variant added there
  // must be added to RelayEvent too.
  return std::visit([](auto&& payload) { return RelayEvent(std::move(payload)); }, std::move(message.value));
}

std::optional<ServerMessage> to_server_message(RelayCommand command) {
  return std::visit(
      [](auto&& payload) -> std::optional<ServerMessage> {
        using P = std::remove_cvref_t<decltype(payload)>;
        // ServerMessage cannot be built from these three, so the test has to be at compile time.
        // Shutdown is dropped here, not turned into ShutdownWorker, though both are "shutdown" on
        // the wire.
        if constexpr (std::is_same_v<P, Stdin> || std::is_same_v<P, Interrupt> || std::is_same_v<P, Shutdown>) {
          return std::nullopt;
        } else {
          return ServerMessage(std::move(payload));
        }
      },
      std::move(command.value));
}

std::string write_message(const RelayCommand& message) { return to_line(message); }
std::string write_message(const ServerMessage& message) { return to_line(message); }
std::string write_message(const WorkerMessage& message) { return to_line(message); }
std::string write_message(const RelayEvent& message) { return to_line(message); }

std::expected<RelayCommand, std::string> read_relay_command(std::string_view line) {
  return codec::read_message<RelayCommand>(line);
}
std::expected<ServerMessage, std::string> read_server_message(std::string_view line) {
  return codec::read_message<ServerMessage>(line);
}
std::expected<WorkerMessage, std::string> read_worker_message(std::string_view line) {
  return codec::read_message<WorkerMessage>(line);
}
std::expected<RelayEvent, std::string> read_relay_event(std::string_view line) {
  return codec::read_message<RelayEvent>(line);
}

}  // namespace tarvick::protocol
