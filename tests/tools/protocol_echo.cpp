// Reads protocol lines of one message type on standard input and prints each
// one re-written, or "error: " and the reader's failure text, one per line.
//
//   protocol_echo relay-command|server-message|worker-message|relay-event

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace {

using namespace tarvick::protocol;

template <class Reader>
void echo(Reader read) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto message = read(line);
    if (message) {
      std::cout << write_message(*message) << '\n';
    } else {
      std::cout << "error: " << message.error() << '\n';
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view kind = argc == 2 ? argv[1] : "";
  if (kind == "relay-command") {
    echo(read_relay_command);
  } else if (kind == "server-message") {
    echo(read_server_message);
  } else if (kind == "worker-message") {
    echo(read_worker_message);
  } else if (kind == "relay-event") {
    echo(read_relay_event);
  } else {
    std::fputs("usage: protocol_echo relay-command|server-message|worker-message|relay-event\n", stderr);
    return 2;
  }
  return 0;
}
