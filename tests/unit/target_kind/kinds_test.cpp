// The table of target kinds: each kind found by its compute setting, and no
// subcommand of this program claimed by two kinds.

#include "target_kind/kinds.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace tarvick::target_kind {
namespace {

TEST(TargetKinds, EachKindIsFoundByItsComputeSetting) {
  struct Case {
    std::string_view compute_kind;
    const TargetKind* expected;
  };
  const Case cases[] = {
      {"host", &kSsh},    {"docker", &kDocker}, {"docker_sandbox", &kDockerSandbox},
      {"", nullptr},      {"Docker", nullptr},  {"docker-sandbox", nullptr},
      {"local", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_by_compute_kind(c.compute_kind), c.expected) << c.compute_kind;
  }
}

TEST(TargetKinds, TheNamedRowsAreTheirKinds) {
  EXPECT_EQ(kSsh.id, Id::Ssh);
  EXPECT_EQ(kDocker.id, Id::Docker);
  EXPECT_EQ(kDockerSandbox.id, Id::DockerSandbox);
}

TEST(TargetKinds, NoSubcommandServesTwoKinds) {
  std::set<std::string_view> subcommands;
  std::size_t named = 0;
  for (const TargetKind* row : kTargetKinds) {
    const TargetKind& kind = *row;
    SCOPED_TRACE(kind.label);
    EXPECT_FALSE(kind.launch_subcommand.empty()) << "every target runs a launcher";
    for (std::string_view subcommand :
         {kind.owner_subcommand, kind.launch_subcommand, kind.probe_subcommand, kind.prepare_subcommand}) {
      if (subcommand.empty()) continue;
      ++named;
      subcommands.insert(subcommand);
    }
    // A kind that owns something has an owner, and only such a kind.
    EXPECT_EQ(kind.noun.empty(), kind.owner_subcommand.empty());
  }
  EXPECT_EQ(subcommands.size(), named);
}

}  // namespace
}  // namespace tarvick::target_kind
