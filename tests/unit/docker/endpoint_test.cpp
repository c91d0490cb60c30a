/*
 * Checks how environment variables and a Docker context turn into an endpoint (host, TLS arguments
 * and configuration directory), and how that endpoint turns into a docker command line or JSON
 * text. The table tests pass hand-written inspection output straight to the parser, while the
 * fixture at the end has the installed client produce it through `resolve_endpoint`. The
 * environment is shared by the whole process, so each test that changes it first creates a
 * `ScopedEnvironment` with the names it will touch. In the fixture tests, variables and
 * certificates must be in place before the endpoint is resolved, because the client reads them at
 * that moment.
 */
#include "docker/endpoint.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "docker_environment.hpp"
#include "scratch_directory.hpp"

namespace tarvick::docker {
namespace {

using testing_support::ScopedEnvironment;

// HOME belongs here because the configuration directory is derived from it when DOCKER_CONFIG is
// unset.
const std::vector<std::string> kDockerVariables = {
    "DOCKER_CONFIG", "DOCKER_TLS", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "HOME", "DOCKER_HOST", "DOCKER_CONTEXT"};

// Builds the expected list of seven items: the flag, then an option and a path for each of three
// files. It calls `tls_arguments` itself, so the literal lists in the next test are what pin that
// function's output.
std::vector<std::string> tls_under(const std::string& dir, const std::string& flag) {
  std::vector<std::string> tls{flag};
  for (auto& item : tls_arguments(dir)) tls.push_back(item);
  return tls;
}

TEST(DockerEndpoint, ConfigDirectoryAndTlsFiles) {
  ScopedEnvironment env(kDockerVariables);
  env.unset("DOCKER_CONFIG");
  env.unset("HOME");
  // With neither variable set the result is a relative path, not an error.
  EXPECT_EQ(config_dir(), ".docker");
  env.set("HOME", "/home/u");
  EXPECT_EQ(config_dir(), "/home/u/.docker");
  env.set("DOCKER_CONFIG", "");
  // Set but empty is not the same as unset: the empty value is used as it is, and HOME is not
  // consulted.
  EXPECT_EQ(config_dir(), "");
  env.set("DOCKER_CONFIG", "/cfg");
  EXPECT_EQ(config_dir(), "/cfg");

  EXPECT_EQ(tls_arguments("/c"), (std::vector<std::string>{"--tlscacert", "/c/ca.pem", "--tlscert", "/c/cert.pem",
                                                           "--tlskey", "/c/key.pem"}));
  // An empty directory gives bare file names. Joining with a plain slash would give /ca.pem, a
  // file in the root directory.
  EXPECT_EQ(tls_arguments(""),
            (std::vector<std::string>{"--tlscacert", "ca.pem", "--tlscert", "cert.pem", "--tlskey", "key.pem"}));
}

struct ContextCase {
  const char* name;
  // An absent value means the variable is unset, which the code under test can tell apart from an
  // empty string.
  std::map<std::string, std::optional<std::string>> env;
  std::string inspect;
  // Empty when the row expects a failure, in which case `error` holds the full message.
  std::optional<Endpoint> expected;
  const char* error = "";
};

// Carries no TLS material, so TLS arguments in a row that uses it can come just from the
// environment.
const char* const kDefault = R"([{"Name":"default","Endpoints":{"docker":{"Host":"unix:///run/d.sock"}}}])";
// The placeholder stands for a raw JSON value, so a caller that wants a string must supply the
// quotes, as in named("\"yes\""). The text is a printf format, so a literal percent sign added to
// it would have to be doubled.
const char* const kNamedWithMaterial =
    R"([{"Name":"remote","Endpoints":{"docker":{"Host":"tcp://h:2376","SkipTLSVerify":%s}},)"
    R"("TLSMaterial":{"docker":["ca.pem","cert.pem","key.pem"]},"Storage":{"TLSPath":"/cfg/contexts/tls/abc"}}])";

std::string named(const char* skip) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, kNamedWithMaterial, skip);
  return buffer;
}

TEST(DockerEndpoint, TlsDecisionTable) {
  // Gives all five variables a known state, so the settings of whoever runs the tests cannot leak
  // into a row. The fixed HOME makes the fallback certificate directory /home/u/.docker.
  const std::map<std::string, std::optional<std::string>> none = {{"DOCKER_CONFIG", std::nullopt},
                                                                  {"DOCKER_TLS", std::nullopt},
                                                                  {"DOCKER_TLS_VERIFY", std::nullopt},
                                                                  {"DOCKER_CERT_PATH", std::nullopt},
                                                                  {"HOME", "/home/u"}};
  auto with = [&](std::map<std::string, std::optional<std::string>> changes) {
    // Works on a copy, so one row's changes do not reach the next.
    auto env = none;
    for (auto& [k, v] : changes) env[k] = v;
    return env;
  };
  // The context named "default" takes TLS from the environment; others, even one without a name,
  // use their own material. DOCKER_TLS_VERIFY counts when it is not empty, so "0" still verifies,
  // and it wins over DOCKER_TLS. For named contexts just a JSON true turns verification off; the
  // string "yes" does not. Their files lie under the TLS path plus "docker", as in
  // /cfg/contexts/tls/abc/docker/ca.pem. The third endpoint field is filled from DOCKER_CONFIG
  // alone, so it stays empty when certificates come from HOME.
  const std::vector<ContextCase> cases = {
      {"default without TLS variables", none, kDefault, Endpoint{"unix:///run/d.sock", {}, std::nullopt}},
      {"default, DOCKER_TLS_VERIFY=0 counts as set", with({{"DOCKER_TLS_VERIFY", "0"}}), kDefault,
       Endpoint{"unix:///run/d.sock", tls_under("/home/u/.docker", "--tlsverify"), std::nullopt}},
      {"default, empty DOCKER_TLS_VERIFY is unset", with({{"DOCKER_TLS_VERIFY", ""}}), kDefault,
       Endpoint{"unix:///run/d.sock", {}, std::nullopt}},
      {"default, DOCKER_TLS", with({{"DOCKER_TLS", "1"}, {"DOCKER_CERT_PATH", "/certs"}}), kDefault,
       Endpoint{"unix:///run/d.sock", tls_under("/certs", "--tls"), std::nullopt}},
      {"default, verify wins over tls", with({{"DOCKER_TLS", "1"}, {"DOCKER_TLS_VERIFY", "1"}}), kDefault,
       Endpoint{"unix:///run/d.sock", tls_under("/home/u/.docker", "--tlsverify"), std::nullopt}},
      {"default, empty cert path gives bare names", with({{"DOCKER_TLS", "1"}, {"DOCKER_CERT_PATH", ""}}), kDefault,
       Endpoint{"unix:///run/d.sock", tls_under("", "--tls"), std::nullopt}},
      {"default, certificates under DOCKER_CONFIG, which is passed on",
       with({{"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CONFIG", "/cfg"}}), kDefault,
       Endpoint{"unix:///run/d.sock", tls_under("/cfg", "--tlsverify"), "/cfg"}},
      {"named, skip verify", none, named("true"),
       Endpoint{"tcp://h:2376", tls_under("/cfg/contexts/tls/abc/docker", "--tls"), std::nullopt}},
      {"named, verify", none, named("false"),
       Endpoint{"tcp://h:2376", tls_under("/cfg/contexts/tls/abc/docker", "--tlsverify"), std::nullopt}},
      {"named, skip verify not a boolean", none, named("\"yes\""),
       Endpoint{"tcp://h:2376", tls_under("/cfg/contexts/tls/abc/docker", "--tlsverify"), std::nullopt}},
      {"named, empty material ignores skip verify", none,
       R"([{"Name":"r","Endpoints":{"docker":{"Host":"tcp://h","SkipTLSVerify":true}},"TLSMaterial":{"docker":[]}}])",
       Endpoint{"tcp://h", {}, std::nullopt}},
      {"named, material without a TLS path", none,
       R"([{"Name":"r","Endpoints":{"docker":{"Host":"tcp://h"}},"TLSMaterial":{"docker":["ca.pem"]},"Storage":{}}])",
       std::nullopt, "Docker context has no TLS path"},
      {"no name at all is a named context", none, R"([{"Endpoints":{"docker":{"Host":""}}},{"ignored":1}])",
       Endpoint{"", {}, std::nullopt}},
      {"empty array", none, "[]", std::nullopt, "Docker did not select a context"},
      {"an object", none, "{}", std::nullopt,
       "invalid Docker context response: invalid type: map, expected a sequence"},
      {"no endpoint", none, R"([{"Name":"default","Endpoints":{"docker":{}}}])", std::nullopt,
       "Docker context has no endpoint"},
      {"host not a string", none, R"([{"Name":"default","Endpoints":{"docker":{"Host":7}}}])", std::nullopt,
       "Docker context has no endpoint"},
      {"endpoints not an object", none, R"([{"Name":"default","Endpoints":[]}])", std::nullopt,
       "Docker context has no endpoint"},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that its lifetime is one row.
    ScopedEnvironment env(kDockerVariables);
    for (const auto& [name, value] : c.env) {
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    }
    auto endpoint = endpoint_from_context(c.inspect);
    if (c.expected) {
      // A row with the wrong kind of outcome ends the whole table, since there is nothing to
      // dereference. A mere difference in content lets the remaining rows run.
      ASSERT_TRUE(endpoint) << endpoint.error().message();
      EXPECT_EQ(*endpoint, *c.expected);
    } else {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error().message(), c.error);
    }
  }
}

TEST(DockerEndpoint, InvalidJsonNamesTheParserError) {
  auto endpoint = endpoint_from_context("not json");
  ASSERT_FALSE(endpoint);
  // Compares just the prefix, because the rest of the message is the JSON parser's own wording.
  EXPECT_TRUE(endpoint.error().message().starts_with("invalid Docker context response: "))
      << endpoint.error().message();
}

TEST(DockerEndpoint, BaseCommandNamesTheDaemonAndDropsTheClientsOwnChoice) {
  Endpoint endpoint{"tcp://h:2376", tls_under("/t", "--tlsverify"), "/cfg"};
  auto command = base_command(endpoint);
  EXPECT_EQ(command.program, "docker");
  // The order is fixed: host, TLS arguments, then configuration directory. These are global docker
  // options, so they must precede the subcommand that a caller appends.
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"--host", "tcp://h:2376", "--tlsverify", "--tlscacert", "/t/ca.pem", "--tlscert",
                                      "/t/cert.pem", "--tlskey", "/t/key.pem", "--config", "/cfg"}));
  std::vector<std::string> removed;
  // A change without a value means that the variable is removed from the child's environment.
  for (const auto& [name, value] : command.env_changes) {
    EXPECT_FALSE(value) << name << " is set, not removed";
    removed.push_back(name);
  }
  // Each of these could select a daemon or TLS mode on its own, so they are removed to leave the
  // decision to the arguments. DOCKER_CONFIG is not among them; --config carries that setting.
  EXPECT_EQ(removed, (std::vector<std::string>{"DOCKER_CONTEXT", "DOCKER_HOST", "DOCKER_TLS", "DOCKER_TLS_VERIFY",
                                               "DOCKER_CERT_PATH"}));

  auto plain = base_command(Endpoint{"unix:///s", {}, std::nullopt});
  // Without a configuration directory there is no --config at all, rather than one with an empty
  // value.
  EXPECT_EQ(plain.args, (std::vector<std::string>{"--host", "unix:///s"}));
}

TEST(DockerEndpoint, JsonForm) {
  const Endpoint endpoint{"tcp://h", tls_under("/t", "--tls"), "/cfg"};
  auto text = endpoint_to_json(endpoint);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"host":"tcp://h","tls":["--tls","--tlscacert","/t/ca.pem","--tlscert","/t/cert.pem","--tlskey",)"
                   R"("/t/key.pem"],"config":"/cfg"})");
  // Reads back the text just written, so a field that is written but not read, or the reverse,
  // shows up as a difference.
  auto back = endpoint_from_json(*json::parse(*text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, endpoint);

  auto no_config = endpoint_to_json(Endpoint{"h", {}, std::nullopt});
  ASSERT_TRUE(no_config);
  // An absent directory is written as null, not left out.
  EXPECT_EQ(*no_config, R"({"host":"h","tls":[],"config":null})");
  // The byte 0xff cannot occur in UTF-8, though a Linux path may contain it. JSON text cannot
  // carry it faithfully, so writing has to fail instead of altering the path.
  EXPECT_FALSE(endpoint_to_json(Endpoint{"h", {}, std::string("\xff")}));
  EXPECT_EQ(endpoint_to_json(Endpoint{"h", {}, std::string("\xff")}).error().message(),
            "path contains invalid UTF-8 characters");

  struct ReadCase {
    const char* json;
    std::optional<Endpoint> expected;
    const char* error;
  };
  // Reading is looser than writing: fields may come in any order, unknown ones are ignored, and
  // config may be null or missing. An array is read by position as host, tls, config, with the
  // last optional. A repeated host is an error, not a case of the last one winning, so the parsed
  // JSON must still hold both entries when it gets here.
  const ReadCase cases[] = {
      {R"({"host":"h","tls":[],"extra":1})", Endpoint{"h", {}, std::nullopt}, ""},
      {R"({"tls":[],"host":"h","config":null})", Endpoint{"h", {}, std::nullopt}, ""},
      {R"(["h",["--tls"],"/c"])", Endpoint{"h", {"--tls"}, "/c"}, ""},
      {R"(["h",[]])", Endpoint{"h", {}, std::nullopt}, ""},
      {R"({"host":"h"})", std::nullopt, "missing field `tls`"},
      {R"({"tls":[]})", std::nullopt, "missing field `host`"},
      {R"({"host":"h","host":"g","tls":[]})", std::nullopt, "duplicate field `host`"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.json);
    // The parse result is dereferenced unchecked, so each row must be valid JSON; the errors
    // expected here concern fields, not syntax.
    auto read = endpoint_from_json(*json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

// The real Docker client's context inspection, with a configuration
// directory of the test's own: no daemon is needed to inspect a context.
class RealClientEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(testing_support::kDebianDocker, X_OK) != 0) {
      TARVICK_MISSING_DEPENDENCY("the Docker client /usr/bin/docker (scripts/setup installs docker.io)");
    }
    // Points the client at the test's own directory, so contexts created or selected here stay out
    // of the user's configuration.
    env_.set("DOCKER_CONFIG", config_.path());
    // Clears the other choices, so a test starts from the client's defaults and sets just what it
    // is about.
    for (const char* name : {"DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS", "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH"}) {
      env_.unset(name);
    }
    // The command names its program simply as "docker", so PATH decides which client runs.
    testing_support::put_debian_docker_first(env_);
  }

  /// A self-signed certificate with its key in `dir` as ca.pem, cert.pem
  /// and key.pem: the client reads and checks them while it inspects a
  /// context that uses TLS.
  void make_certificates(const std::filesystem::path& dir) {
    if (::access("/usr/bin/openssl", X_OK) != 0) {
      ADD_FAILURE() << "missing dependency: /usr/bin/openssl";
      return;
    }
    std::filesystem::create_directories(dir);
    tarvick::process::Command command("/usr/bin/openssl");
    // The list ends with -keyout, so the key path must be the next argument added. With -nodes the
    // key is stored unencrypted, and no passphrase is asked for.
    for (const char* arg :
         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=tarvick-test", "-keyout"}) {
      command.arg(arg);
    }
    command.arg((dir / "key.pem").string()).arg("-out").arg((dir / "cert.pem").string());
    // With no input to read, openssl cannot stop and wait for an answer.
    command.stdin_mode = tarvick::process::Stdio::Null;
    command.stderr_mode = tarvick::process::Stdio::Null;
    auto child = tarvick::process::spawn(command);
    ASSERT_TRUE(child);
    int status = 0;
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    // Compares the raw wait status: zero means a normal exit with code 0, so death by a signal
    // fails here too.
    ASSERT_EQ(status, 0);
    // A self-signed certificate is its own authority, so a copy serves as ca.pem. The copy throws
    // if the target already exists, so call this once per directory.
    std::filesystem::copy_file(dir / "cert.pem", dir / "ca.pem");
  }

  // Uses EXPECT because the ASSERT macros need a function that returns void. On failure it reports
  // the message and returns an empty endpoint, which the caller's comparison then rejects.
  Endpoint resolve() {
    auto handle = process::new_cancellation_pipe("Docker");
    EXPECT_TRUE(handle);
    auto endpoint = resolve_endpoint(*handle);
    EXPECT_TRUE(endpoint) << endpoint.error().message();
    return endpoint ? *endpoint : Endpoint{};
  }

  // PATH is listed besides the Docker variables because `SetUp` changes it as well.
  ScopedEnvironment env_{{"DOCKER_CONFIG", "DOCKER_HOST", "DOCKER_CONTEXT", "DOCKER_TLS", "DOCKER_TLS_VERIFY",
                          "DOCKER_CERT_PATH", "PATH"}};
  testing_support::ScratchDirectory config_;
};

TEST_F(RealClientEndpoint, DockerHostOverTcpWithoutTls) {
  if (IsSkipped() || HasFatalFailure()) return;
  env_.set("DOCKER_HOST", "tcp://127.0.0.1:2375");
  // A tcp address alone does not turn TLS on. The directory appears in the result because `SetUp`
  // set DOCKER_CONFIG.
  EXPECT_EQ(resolve(), (Endpoint{"tcp://127.0.0.1:2375", {}, config_.path()}));
}

TEST_F(RealClientEndpoint, TlsVerifyWithTheDefaultCertificateFiles) {
  if (IsSkipped() || HasFatalFailure()) return;
  env_.set("DOCKER_HOST", "tcp://127.0.0.1:2376");
  env_.set("DOCKER_TLS_VERIFY", "1");
  // DOCKER_CERT_PATH is unset, so the certificates are looked for in the configuration directory
  // itself.
  make_certificates(config_.path());
  EXPECT_EQ(resolve(), (Endpoint{"tcp://127.0.0.1:2376", tls_under(config_.path(), "--tlsverify"), config_.path()}));
}

TEST_F(RealClientEndpoint, CreatedContextWithSkipTlsVerify) {
  if (IsSkipped() || HasFatalFailure()) return;
  // The client copies the files into its context store.
  const std::filesystem::path material = std::filesystem::path(config_.path()) / "material";
  make_certificates(material);
  const std::string spec = "host=tcp://10.0.0.1:2376,ca=" + (material / "ca.pem").string() +
                           ",cert=" + (material / "cert.pem").string() + ",key=" + (material / "key.pem").string() +
                           ",skip-tls-verify=true";
  ASSERT_EQ(testing_support::run_docker({"context", "create", "remote", "--docker", spec}), 0);
  // With DOCKER_HOST and DOCKER_CONTEXT unset, the context selected in the configuration directory
  // is the one that gets resolved; creating it does not select it.
  ASSERT_EQ(testing_support::run_docker({"context", "use", "remote"}), 0);

  Endpoint endpoint = resolve();
  EXPECT_EQ(endpoint.host, "tcp://10.0.0.1:2376");
  // One flag plus three pairs of option and path. The fixed indexes below depend on this size.
  ASSERT_EQ(endpoint.tls.size(), 7u);
  EXPECT_EQ(endpoint.tls[0], "--tls");
  // The store's TLS path for the context, with the "docker" endpoint's files.
  const std::string prefix = config_.path() + "/contexts/tls/";
  // Paths sit at 2, 4 and 6, each after its option. The client chooses the directory name between
  // the prefix and "/docker/", so the checks cover the two ends and that the file exists.
  for (std::size_t i : {2u, 4u, 6u}) {
    EXPECT_TRUE(endpoint.tls[i].starts_with(prefix)) << endpoint.tls[i];
    EXPECT_TRUE(std::filesystem::is_regular_file(endpoint.tls[i])) << endpoint.tls[i];
  }
  EXPECT_TRUE(endpoint.tls[2].ends_with("/docker/ca.pem"));
  EXPECT_TRUE(endpoint.tls[4].ends_with("/docker/cert.pem"));
  EXPECT_TRUE(endpoint.tls[6].ends_with("/docker/key.pem"));
  EXPECT_EQ(endpoint.config, config_.path());
}

TEST_F(RealClientEndpoint, BaseCommandReachesTheSameContextWithoutTheVariables) {
  if (IsSkipped() || HasFatalFailure()) return;
  env_.set("DOCKER_HOST", "tcp://127.0.0.1:2399");
  Endpoint endpoint = resolve();
  // Run as the owner would, with a different DOCKER_HOST in its environment:
  // the command still names the resolved daemon, and its configuration
  // directory is the one given with --config.
  env_.set("DOCKER_HOST", "tcp://127.0.0.1:1");
  auto command = base_command(endpoint);
  // Prints just the host of the context in use, which makes the client itself report the daemon
  // that the arguments selected.
  command.arg("context").arg("inspect").arg("--format").arg("{{.Endpoints.docker.Host}}");
  auto handle = process::new_cancellation_pipe("Docker");
  ASSERT_TRUE(handle);
  auto output = process::run_cli(std::move(command), *handle, std::nullopt, process::CliOutput::Capture);
  ASSERT_TRUE(output) << output.error().message();
  // Port 2399 rather than 1 shows that the resolved host won over the later DOCKER_HOST. The
  // captured output keeps the client's final newline.
  EXPECT_EQ(*output, "tcp://127.0.0.1:2399\n");
}

}  // namespace
}  // namespace tarvick::docker
