// Resolves one Docker target as the server does before its first session and
// prints the target's description (one JSON line), or the failure text on
// standard error with exit status 1. The target is the JSON text given as
// the only argument. The `docker` commands' own output (a pull's or a
// build's progress) goes to standard error.

#include <cstdio>
#include <string>

#include "common/json/writer.hpp"
#include "docker_target/resolve.hpp"
#include "settings/target/read.hpp"

using namespace tarvick;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: docker_resolve_probe TARGET_JSON\n", stderr);
    return 2;
  }
  auto target = settings::target::read_target_json(argv[1]);
  if (!target) {
    std::fprintf(stderr, "%s\n", target.error().message().c_str());
    return 2;
  }
  auto cancellation = process::new_cancellation_pipe("Docker");
  if (!cancellation) {
    std::fprintf(stderr, "%s\n", cancellation.error().message().c_str());
    return 1;
  }
  auto captured = docker_target::resolve_target(std::move(*target), *cancellation);
  if (!captured) {
    std::fprintf(stderr, "%s\n", captured.error().message().c_str());
    return 1;
  }
  auto description = docker_target::describe_target(*captured);
  if (!description) {
    std::fprintf(stderr, "%s\n", description.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", json::to_string(*description).c_str());
  return 0;
}
