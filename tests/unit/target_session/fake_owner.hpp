#pragma once
// What the target session tests share: a prepared Docker session whose
// owner is a small stand-in program, and the frames such an owner answers
// with.

#include <cstdint>
#include <filesystem>
#include <string>

#include "docker_environment.hpp"
#include "owner_requests.hpp"
#include "scratch_directory.hpp"
#include "target_session/session.hpp"

namespace tarvick::target_session::testing {

inline docker_target::Captured docker_captured() {
  settings::target::Target target;
  settings::target::Docker compute;
  compute.image = "debian:bookworm";
  target.compute = compute;
  target.workspace = "/work";
  target.command = std::vector<std::string>{"/opt/tarvick/bin/tarvick"};
  return docker_target::Captured{target, docker::Endpoint{"unix:///run/docker.sock", {}, std::nullopt},
                          "sha256:" + std::string(64, 'e'), std::nullopt};
}

inline ContainerSession docker_session(std::string owner_program = "/bin/false") {
  ContainerSession session;
  session.container_kind = &target_kind::kDocker;
  session.captured = docker_captured();
  session.writable_roots = {"/scratch"};
  session.owner_program = std::move(owner_program);
  return session;
}

inline docker_sandbox::Captured sandbox_captured() {
  settings::target::Target target;
  settings::target::DockerSandbox compute;
  compute.template_reference =
      "reg/repo@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  compute.mounts = {settings::target::Mount{"/work", "/work", settings::target::MountAccess::ReadWrite}};
  target.compute = compute;
  target.workspace = "/work";
  target.command = std::vector<std::string>{"/opt/tarvick/bin/tarvick"};
  return docker_sandbox::Captured{target, "sbx version: v0.42.1 build-7"};
}

inline ContainerSession sandbox_session(std::string owner_program = "/bin/false") {
  ContainerSession session;
  session.container_kind = &target_kind::kDockerSandbox;
  session.captured = sandbox_captured();
  session.owner_program = std::move(owner_program);
  return session;
}

/// A typed frame: the type byte, the 4-byte big-endian length, the payload.
inline std::string typed_frame(char type, const std::string& payload) {
  std::string frame(1, type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  return frame + payload;
}
inline std::string hello() { return typed_frame(1, R"({"version":4,"build":"0.0.4","container_id":"c0ffee"})"); }
inline std::string data(const std::string& bytes) { return typed_frame(2, bytes); }
inline std::string retired(bool confirmed, const std::string& error = "null") {
  return typed_frame(3,
                     std::string(R"({"confirmed":)") + (confirmed ? "true" : "false") + R"(,"error":)" + error + "}");
}

/// An owner stand-in in a scratch directory: it reads its request frame
/// (kept in `request`), writes `answer` to its standard output, then either
/// exits with `status` or, when `await_input` is set, waits for the end of
/// its input first and notes it in `input-closed`.
class FakeOwner {
 public:
  FakeOwner(const std::string& answer, int status, bool await_input = false) {
    testing_support::write_text(path("answer"), answer);
    std::string script =
        "#!/usr/bin/python3\nimport sys, struct\n"
        "length = struct.unpack('>I', sys.stdin.buffer.read(4))[0]\n"
        "open('" +
        path("request") +
        "', 'wb').write(sys.stdin.buffer.read(length))\n"
        "sys.stdout.buffer.write(open('" +
        path("answer") +
        "', 'rb').read())\n"
        "sys.stdout.flush()\n";
    if (await_input) {
      script += "sys.stdin.buffer.read()\nopen('" + path("input-closed") + "', 'w').close()\n";
    }
    script += "sys.exit(" + std::to_string(status) + ")\n";
    testing_support::write_text(path("owner"), script);
    std::filesystem::permissions(path("owner"), std::filesystem::perms::owner_all);
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string program() const { return path("owner"); }

 private:
  testing_support::ScratchDirectory dir_;
};

}  // namespace tarvick::target_session::testing
