// Drives the owned container of one Docker worker against a real engine, the
// steps a Docker owner takes, one JSON line per step on standard output:
// resolves the target given as JSON (first argument), creates the container
// named by the second argument ({"created":ID} or {"create_error":TEXT}),
// starts it attached with its input closed ({"output":TEXT} or
// {"start_error":TEXT}), then waits for a line on standard input, so the
// test can look at the container, and retires it ({"retired":true} or
// {"retire_error":TEXT}).

#include <cstdio>
#include <iostream>
#include <string>

#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "docker_owner/container.hpp"
#include "settings/target/read.hpp"

using namespace tarvick;

namespace {

void report(const char* key, json::Value value) {
  json::Object object;
  object.push_back({json::String::owned(key), std::move(value)});
  std::printf("%s\n", json::to_string(json::Value(std::move(object))).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: docker_container_probe TARGET_JSON NAME\n", stderr);
    return 2;
  }
  auto target = settings::target::read_target_json(argv[1]);
  if (!target) {
    std::fprintf(stderr, "%s\n", target.error().message().c_str());
    return 2;
  }
  auto cancellation = process::new_cancellation_pipe("Docker");
  if (!cancellation) return 1;
  auto captured = docker_target::resolve_target(std::move(*target), *cancellation);
  if (!captured) {
    report("resolve_error", json::Value::string(captured.error().message()));
    return 1;
  }
  docker_owner::ContainerGuard guard(std::move(*captured), argv[2]);
  if (auto created = guard.create_container(*cancellation, false); !created) {
    report("create_error", json::Value::string(created.error().message()));
  } else {
    report("created", json::Value::string(*guard.id()));
    auto output =
        process::run_cli(guard.transport_command(), *cancellation,
                         std::chrono::steady_clock::now() + std::chrono::seconds(60), process::CliOutput::Capture);
    if (output) {
      report("output", json::Value::string(*output));
    } else {
      report("start_error", json::Value::string(output.error().message()));
    }
  }
  std::string line;
  std::getline(std::cin, line);
  if (auto retired = guard.retire_container(); !retired) {
    report("retire_error", json::Value::string(retired.error().message()));
    return 1;
  }
  report("retired", json::Value(true));
  return 0;
}
