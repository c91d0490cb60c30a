// Launch plans of a target session and the confirmation of their retirement.

#include "target_session/session.hpp"

#include <fmt/format.h>
#include <filesystem>

#include "common/process/own_executable.hpp"
#include "common/random_token.hpp"
#include "owner_contract/request.hpp"
#include "settings/target/validate.hpp"

namespace tarvick::target_session {

// A target's settings name its kind with the table's words.
static_assert(settings::target::HostCompute::kind == target_kind::kSsh.compute_kind);
// A mismatch stops the build here; without these checks it would surface only at run time, when
// `kind_of` looks the word up in the table and throws.
static_assert(settings::target::Docker::kind == target_kind::kDocker.compute_kind);
static_assert(settings::target::DockerSandbox::kind == target_kind::kDockerSandbox.compute_kind);

namespace {
/// One visitor from one lambda per alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

// Maps the active compute alternative to its table entry through the `kind` word each alternative
// carries. Callers keep the address of the result (a `ContainerSession` stores it), so the entry
// has to outlive each session made from it.
const target_kind::TargetKind& kind_of(const settings::target::Target& target) {
  const std::string_view compute = std::visit([](const auto& choice) { return choice.kind; }, target.compute);
  const target_kind::TargetKind* kind = target_kind::find_by_compute_kind(compute);
  if (kind == nullptr) throw InvariantViolation("every compute setting names a target kind");
  return *kind;
}

// Draws a fresh name for one launch, for example token "ab12" gives "tarvick-ab12". A failure of
// the random source is returned, so no launch goes ahead with a guessable or empty name.
Result<std::string> ownership_name() {
  Result<std::string> token = random_token();
  if (!token) return std::unexpected(token.error());
  return "tarvick-" + *token;
}

namespace {

// A path set in the session wins; an empty one means this running executable, which then acts as
// the owner through its subcommand.
Result<std::string> owner_program(const ContainerSession& session) {
  if (!session.owner_program.empty()) return session.owner_program;
  auto path = process::own_executable();
  if (!path) return std::unexpected(path.error());
  return path->string();
}

const settings::target::Target& captured_target(const Captured& captured) {
  // The explicit return type matters: without it the lambda would return a copy, and the function
  // would hand out a reference to a dead temporary. The result points into `captured` and lives
  // only as long as it.
  return std::visit([](const auto& record) -> const settings::target::Target& { return record.target; }, captured);
}

/// The owner request frame of the session's backend: the request carries
/// the backend's captured record as its session.
Result<std::string> request_frame(const Captured& captured, std::string name, bool probe,
                                  launch_protocol::Bootstrap bootstrap) {
  // The request type follows from the captured record's own type, so a new backend needs a
  // matching `Request` instantiation to compile. Moving `name` and `bootstrap` inside the lambda
  // is sound because visit calls it exactly once.
  return std::visit(
      [&](const auto& record) {
        using Request = owner_contract::Request<std::decay_t<decltype(record)>>;
        return owner_contract::encode_request_frame(Request{record, std::move(name), probe, std::move(bootstrap)});
      },
      captured);
}

/// The slot a launch's runner reports back to, for a launch handed a ledger.
std::shared_ptr<launch_protocol::RepositoryLedgerReport> ledger_report(bool handed) {
  // Null means that no ledger went out with this launch, so there is no report to wait for.
  return handed ? std::make_shared<launch_protocol::RepositoryLedgerReport>() : nullptr;
}

// Builds the plan for one owner process without starting it. The order counts: the failure latch
// is read first, so a session that has lost track of an earlier container fails before it draws a
// name or encodes a request.
Result<LaunchPlan> container_plan(const ContainerSession& session, const json::Object& policy, bool no_sandbox,
                                  bool probe, const std::optional<std::string>& repository_ledger) {
  const target_kind::TargetKind& kind = *session.container_kind;
  // Two failures are told apart here: the outer result is the latch's lock, the inner optional a
  // message left by `confirm_retirement`. That message is returned unchanged, so each later launch
  // of the session fails with the reason of the first loss.
  auto recorded = session.compute_state->text();
  if (!recorded) return fail(fmt::format("{} session lock poisoned", kind.label));
  if (*recorded) return fail(std::move(**recorded));

  Result<std::string> name = ownership_name();
  if (!name) return std::unexpected(name.error());

  // A probe never passes a ledger on, even when the caller supplied one; the workspace comes from
  // the captured target rather than from the policy.
  launch_protocol::Bootstrap bootstrap = launch_protocol::launch_bootstrap(
      captured_target(session.captured).workspace, policy, session.writable_roots, no_sandbox,
      kind.compute_provider ? settings::target::Provider::Compute : settings::target::Provider::Native, std::nullopt,
      probe ? std::nullopt : repository_ledger);
  // Read before the bootstrap is moved into the request below. It asks the bootstrap, not the
  // argument, so the ledger's bytes are appended to the frame only when the bootstrap announces
  // them.
  const bool hands_ledger = bootstrap.repository_ledger.has_value();

  Result<std::string> program = owner_program(session);
  if (!program) return std::unexpected(program.error());
  process::Command command(*program);
  command.args = {std::string(kind.owner_subcommand)};

  // The name is copied here, not moved, because the retirement record below needs the same one:
  // the owner is told it and a later failure message quotes it.
  Result<std::string> frame = request_frame(session.captured, *name, probe, std::move(bootstrap));
  if (!frame) return std::unexpected(frame.error());
  // The owner passes on what follows its request as the launcher's input.
  if (hands_ledger) *frame += *repository_ledger;

  // The record shares the session's latch, so a failure noted after this launch is seen by the
  // next plan built from the same session or from a copy of it.
  return LaunchPlan{
      std::move(command), nullptr,
      TargetLaunch{std::move(*frame), ContainerRetirementRecord{&kind, session.compute_state, std::move(*name)},
                   std::make_shared<launch_protocol::TargetRetirement>(), ledger_report(hands_ledger)},
      UniqueFd()};
}

/// `ssh` running `ssh-launch` on the host, the bootstrap frame written first.
/// A broken session builds no command, so nothing more reaches the host.
Result<LaunchPlan> ssh_plan(const SshTargetSession& ssh_session, const json::Object& policy, bool no_sandbox,
                            const std::optional<launch_protocol::ManagedR>& managed_r,
                            const std::optional<python_records::ManagedPython>& managed_python, bool dynamic_resolution,
                            const std::optional<std::string>& repository_ledger) {
  const ssh::target::SshSession& session = *ssh_session.session;
  Result<settings::target::Command> line = ssh::target::command_line(session, target_kind::kSsh.launch_subcommand);
  if (!line) return std::unexpected(line.error());
  Result<std::string> frame = ssh::target::encode_bootstrap(session, policy, no_sandbox, managed_r, managed_python,
                                                            dynamic_resolution, repository_ledger);
  if (!frame) return std::unexpected(frame.error());
  // The ledger itself already went to `encode_bootstrap`, so nothing is appended to the frame
  // here; this flag only decides whether a report slot exists. Without a ledger it is false
  // whatever the sandbox setting.
  const bool hands_ledger =
      repository_ledger && launch_protocol::runs_native_sandbox(no_sandbox, settings::target::Provider::Native);
  process::Command command(line->program);
  command.args = line->arguments;
  return LaunchPlan{std::move(command), nullptr,
                    TargetLaunch{std::move(*frame), SshRetirementRecord{ssh_session.session},
                                 std::make_shared<launch_protocol::TargetRetirement>(), ledger_report(hands_ledger)},
                    UniqueFd()};
}

/// Replaces the member's value in its place, or adds it at the end.
void set_member(json::Object& object, std::string_view key, json::Value value) {
  // Only the first member with the key is replaced, and it keeps its position; setting "provider"
  // on an object that has it changes the value and leaves the order of the output alone.
  for (json::Member& member : object) {
    if (member.key.view() == key) {
      member.value = std::move(value);
      return;
    }
  }
  object.push_back(json::Member{json::String::owned(std::string(key)), std::move(value)});
}

}  // namespace

// Chooses the plan by session type; nothing runs until the caller starts the returned command and
// writes its first frame. A container launch ignores `managed_r`, `managed_python` and
// `dynamic_resolution`, and an SSH launch ignores `probe`.
Result<LaunchPlan> build_launch_command(const TargetSession& session, const json::Object& policy, bool no_sandbox,
                                        const std::optional<launch_protocol::ManagedR>& managed_r,
                                        const std::optional<python_records::ManagedPython>& managed_python,
                                        bool dynamic_resolution, bool probe,
                                        const std::optional<std::string>& repository_ledger) {
  return std::visit(Overloaded{[&](const ContainerSession& container) {
                                 return container_plan(container, policy, no_sandbox, probe, repository_ledger);
                               },
                               [&](const SshTargetSession& ssh_session) {
                                 return ssh_plan(ssh_session, policy, no_sandbox, managed_r, managed_python,
                                                 dynamic_resolution, repository_ledger);
                               }},
                    session);
}

// Called with the record and the retirement state of a finished launch. For a container, success
// leaves the session untouched, while a failure is latched and blocks every later `container_plan`
// of that session; for SSH the decision is left to the SSH target's own check.
Result<void> confirm_retirement(const RetirementRecord& record, const launch_protocol::TargetRetirement& retirement) {
  return std::visit(Overloaded{[&](const ContainerRetirementRecord& container) -> Result<void> {
                                 Result<void> checked = launch_protocol::check_retirement(retirement);
                                 if (checked) return {};
                                 // A container named tarvick-ab12 whose check fails with "X" gives
                                 // a text ending in "'tarvick-ab12': X; this session cannot start
                                 // a replacement". The name lets a user find what may still be
                                 // running.
                                 std::string message =
                                     fmt::format("{} {} '{}': {}; this session cannot start a replacement",
                                                 container.container_kind->label, container.container_kind->noun,
                                                 container.name, checked.error().message());
                                 // A poisoned lock leaves a record that cannot be trusted.
                                 if (!container.compute_state->record(message)) {
                                   // Returning normally here would report the failure once but
                                   // leave it out of the latch, and the session could then start a
                                   // second container beside the first.
                                   throw InvariantViolation("compute session lock");
                                 }
                                 // The message is moved only now, after the latch was given it, so
                                 // the caller and later launches read the same text.
                                 return fail(std::move(message));
                               },
                               [&](const SshRetirementRecord& ssh_record) {
                                 return ssh::target::confirm_retirement(*ssh_record.session, retirement);
                               }},
                    record);
}

const target_kind::TargetKind& launch_kind(const RetirementRecord& record) {
  // Both lambdas spell out a reference return type; a deduced one would copy the entry and leave
  // the caller with a dangling reference.
  return std::visit(
      Overloaded{[](const ContainerRetirementRecord& container) -> const target_kind::TargetKind& {
                   return *container.container_kind;
                 },
                 [](const SshRetirementRecord&) -> const target_kind::TargetKind& { return target_kind::kSsh; }},
      record);
}

// Empty for SSH, which lets a caller tell the two session types apart without visiting. The view
// refers to the label in the kind's entry, not to the session's own storage.
std::optional<std::string_view> container_label(const TargetSession& session) {
  return std::visit(Overloaded{[](const ContainerSession& container) {
                                 return std::optional<std::string_view>(container.container_kind->label);
                               },
                               [](const SshTargetSession&) { return std::optional<std::string_view>(); }},
                    session);
}

// Takes the backend's own description and sets two members on top, "provider" and
// "inner_native_runner", so both session types report them under the same keys whatever the
// backend wrote there.
Result<json::Object> describe_runtime(const TargetSession& session, bool no_sandbox) {
  return std::visit(Overloaded{[&](const SshTargetSession& ssh_session) -> Result<json::Object> {
                                  json::Object object = ssh::target::describe_target(*ssh_session.session);
                                  set_member(object, "provider", json::Value::string("native"));
                                  set_member(object, "inner_native_runner", json::Value(!no_sandbox));
                                  return object;
                                },
                                [&](const ContainerSession& container) -> Result<json::Object> {
                                  Result<json::Value> described = std::visit(
                                      Overloaded{[](const docker_target::Captured& record) {
                                                   return docker_target::describe_target(record);
                                                 },
                                                 [](const docker_sandbox::Captured& record) {
                                                   return docker_sandbox::describe_target(record);
                                                 }},
                                      container.captured);
                                  // The error is checked first and the JSON kind second, since
                                  // `as_object` is meaningful only for an object; a description of
                                  // another kind is a broken invariant, not a failure the user can
                                  // act on.
                                  if (!described) return std::unexpected(described.error());
                                  if (!described->is(json::Kind::Object))
                                    throw InvariantViolation("target description is an object");
                                  json::Object object = std::move(described->as_object());
                                  const bool compute = container.container_kind->compute_provider;
                                  set_member(object, "provider", json::Value::string(compute ? "compute" : "native"));
                                  // With the compute provider the inner runner is false whatever
                                  // `no_sandbox` says; with the native one it is true exactly when
                                  // `no_sandbox` is false, as for SSH.
                                  set_member(object, "inner_native_runner", json::Value(!compute && !no_sandbox));
                                  return object;
                                }},
                     session);
}

}  // namespace tarvick::target_session
