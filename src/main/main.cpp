// The tarvick executable. Every process of the system is this program started
// with one of its subcommands.

#include <csignal>
#include <cstdio>

int main(int, char**) {
  // Writes to a pipe without a reader must fail with EPIPE, not end the
  // process; children get the default action back before they start.
  std::signal(SIGPIPE, SIG_IGN);
  std::fputs("tarvick: no subcommand is available in this build yet\n", stderr);
  return 1;
}
