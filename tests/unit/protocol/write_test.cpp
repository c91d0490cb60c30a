// Writing protocol messages: the exact bytes, round trips of every variant,
// and identical bytes for a variant shared by two message types.

#include <gtest/gtest.h>

#include <utility>

#include "protocol/messages.hpp"

namespace tarvick::protocol {
namespace {

TEST(ProtocolWrite, ExactBytes) {
  EXPECT_EQ(write_message(RelayCommand(Evaluate{Language::R, "1"})), R"({"kind":"evaluate","language":"r","source":"1"})");
  EXPECT_EQ(write_message(RelayCommand(Interrupt{7})), R"({"kind":"interrupt","request_id":7})");
  EXPECT_EQ(write_message(WorkerMessage(Ready{})), R"({"kind":"ready"})");
  // An absent error leaves the key out altogether, while the next case shows it written when
  // present.
  EXPECT_EQ(write_message(RelayEvent(InterruptResult{7, std::nullopt})), R"({"kind":"interrupt_result","request_id":7})");
  EXPECT_EQ(write_message(RelayEvent(InterruptResult{7, "failed to interrupt worker: x"})),
            R"({"kind":"interrupt_result","request_id":7,"error":"failed to interrupt worker: x"})");
  EXPECT_EQ(write_message(RelayEvent(WorkerSignaled{9})), R"({"kind":"worker_signaled","signal":9})");
  // The smallest 32-bit value is spelled as a subtraction because 2147483648 does not fit an `int`
  // literal.
  EXPECT_EQ(write_message(RelayEvent(WorkerExited{-2147483647 - 1})), R"({"kind":"worker_exited","code":-2147483648})");
  EXPECT_EQ(write_message(ServerMessage(ShutdownWorker{})), R"({"kind":"shutdown"})");
  EXPECT_EQ(write_message(RelayCommand(PreparePython{{"numpy", "pandas>=2"}})),
            R"({"kind":"prepare_python","packages":["numpy","pandas>=2"]})");
}

TEST(ProtocolWrite, TextsAreEscapedOnOneLine) {
  // Newline, quote, backslash and the control byte 0x01 must be escaped. The slash, 0x7f and the
  // two UTF-8 bytes of the accented letter must pass through unchanged.
  const std::string data = std::string("new\nline \"quote\" back\\slash \x01 /slash \x7f \xc3\xa9");
  const std::string line = write_message(RelayCommand(Stdin{data}));
  EXPECT_EQ(line, "{\"kind\":\"stdin\",\"data\":\"new\\nline \\\"quote\\\" back\\\\slash \\u0001 /slash \x7f \xc3\xa9\"}");
  auto back = read_relay_command(line);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->holds<Stdin>());
  EXPECT_EQ(back->get_if<Stdin>()->data, data);
}

template <class Message, std::size_t... I>
void round_trip_every_variant(std::index_sequence<I...>) {
  // Runs once per alternative, with a value-initialised payload. The assertion returns from the
  // lambda alone, so a variant that cannot be read back does not keep the later ones from being
  // checked.
  auto one = [](auto payload) {
    Message message(std::move(payload));
    std::string line = write_message(message);
    std::expected<Message, std::string> back;
    // `Message` matches one of these four conditions, and the other branches are discarded at
    // compile time. A fifth message type would need its own line here, or `back` would stay an
    // empty message that was never read from `line`.
    if constexpr (std::is_same_v<Message, RelayCommand>) back = read_relay_command(line);
    if constexpr (std::is_same_v<Message, ServerMessage>) back = read_server_message(line);
    if constexpr (std::is_same_v<Message, WorkerMessage>) back = read_worker_message(line);
    if constexpr (std::is_same_v<Message, RelayEvent>) back = read_relay_event(line);
    ASSERT_TRUE(back) << line << ": " << back.error();
    EXPECT_EQ(*back, message) << line;
  };
  (one(std::variant_alternative_t<I, typename Message::Variant>{}), ...);
}

// Derives the indices from the size of the variant, so an alternative added to a message type is
// covered without a change here.
template <class Message>
void round_trip_every_variant() {
  round_trip_every_variant<Message>(std::make_index_sequence<std::variant_size_v<typename Message::Variant>>{});
}

TEST(ProtocolWrite, EveryVariantReadsBack) {
  round_trip_every_variant<RelayCommand>();
  round_trip_every_variant<ServerMessage>();
  round_trip_every_variant<WorkerMessage>();
  round_trip_every_variant<RelayEvent>();

  // The default payloads above do not fill nested records, so this request does. The first record
  // has all three fields set, the second leaves the version list empty and the date absent, and
  // the import resolution is present.
  PythonResolveRequest request{{{"numpy"}, {">=3.10"}, "2025-01-01"}, {{"numpy"}, {}, std::nullopt},
                               python_records::PythonImportResolution{"cv2", "opencv-python"}};
  RelayEvent event(ResolvePython{request});
  auto back = read_relay_event(write_message(event));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, event);
}

TEST(ProtocolWrite, SharedVariantsWriteIdenticalBytes) {
  // Each of these payloads can be held by both message types. Comparing the two written forms,
  // instead of fixed text, checks that forwarding a command does not alter its bytes.
  const RelayCommand commands[] = {
      Evaluate{Language::Sql, "select 1"},  PrepareR{"/lib"},
      RResolved{"/lib"},                    RResolutionFailed{ResolutionFailureKind::Operation, "m"},
      PreparePython{{"a"}},                 PythonResolved{"/py"},
      PythonResolutionFailed{"m"},          PythonVersionResolved{"3.12.1"},
      PythonVersionResolutionFailed{"m"},
  };
  for (const RelayCommand& command : commands) {
    auto forwarded = to_server_message(command);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(write_message(*forwarded), write_message(command));
  }
  // These three commands have no forwarded form, so the conversion yields nothing. That includes
  // `Shutdown`, although a server message of kind "shutdown" exists: it is the separate
  // `ShutdownWorker`.
  EXPECT_FALSE(to_server_message(RelayCommand(Stdin{"x"})));
  EXPECT_FALSE(to_server_message(RelayCommand(Interrupt{1})));
  EXPECT_FALSE(to_server_message(RelayCommand(Shutdown{100})));

  const WorkerMessage messages[] = {
      Ready{}, ConsoleOutput{"out"}, Image{"AA==", "image/png"}, ResolveR{{"dplyr"}},
      RActivationFailed{"/lib", "m"}, PythonActivated{{{"numpy"}, {}, std::nullopt}}, Completed{},
      PythonStarted{"/opt/py/bin/python3"},
  };
  // This direction returns an event directly, with no empty result to check, so each worker
  // message listed here has a relay counterpart.
  for (const WorkerMessage& message : messages) {
    EXPECT_EQ(write_message(to_relay_event(message)), write_message(message));
  }
}

}  // namespace
}  // namespace tarvick::protocol
