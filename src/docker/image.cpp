/*
 * Inspects, pulls and builds images through the `docker` client and reads an image's identity from
 * the resulting record. Each command starts from base_command, so all of them reach the daemon of
 * the given endpoint. A build ends in an inspection too: docker writes the new image's ID to a
 * file, and that ID is what gets inspected. The file lives in a private temporary directory that
 * must outlast the build and the reading of the ID. The last functions format bind mounts for the
 * command line.
 */
#include "docker/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/json/describe.hpp"
#include "common/json/reader.hpp"
#include "common/random_token.hpp"
#include "common/utf8.hpp"

namespace tarvick::docker {
namespace {

using namespace std::chrono_literals;
using process::CliOutput;
using process::run_cli;

// An empty TMPDIR counts as unset; otherwise the directory would be created directly under the
// root.
std::string temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

}  // namespace

Result<json::Value> inspect_image(const Endpoint& endpoint, const process::CancellationPipe& cancellation,
                                  std::string_view reference) {
  auto command = base_command(endpoint);
  // The `--` ends the options, so a reference that begins with a dash is still read as a
  // reference.
  command.arg("image").arg("inspect").arg("--").arg(std::string(reference));
  auto output = run_cli(std::move(command), cancellation, std::chrono::steady_clock::now() + 10s, CliOutput::Capture);
  if (!output) {
    // A failed inspection still prints its listing, empty, after docker's
    // own words; it says nothing they do not.
    std::string text = output.error().message();
    // Drops the last three bytes, `[]` and its newline, and keeps the newline before them: `No
    // such image: x\n[]\n` becomes `No such image: x\n`.
    if (text.ends_with("\n[]\n")) text.resize(text.size() - 3);
    return fail(std::move(text));
  }
  auto parsed = json::parse(*output);
  if (!parsed) return fail(fmt::format("invalid Docker image response: {}", parsed.error()));
  if (!parsed->is(json::Kind::Array)) {
    return fail(
        fmt::format("invalid Docker image response: {}", json::invalid_type(json::describe(*parsed), "a sequence")));
  }
  json::Array& records = parsed->as_array();
  // The output is an array even for a single reference; an empty one or one with several records
  // is refused rather than picking an entry.
  if (records.size() != 1) return fail("Docker must resolve exactly one image");
  return std::move(records.front());
}

Result<void> pull_image(const Endpoint& endpoint, std::string_view reference,
                        const process::CancellationPipe& cancellation) {
  auto command = base_command(endpoint);
  command.arg("image").arg("pull").arg("--").arg(std::string(reference));
  // No deadline, unlike inspection: a download may take arbitrarily long, so stopping it early is
  // left to the cancellation pipe.
  auto output = run_cli(std::move(command), cancellation, std::nullopt, CliOutput::PassthroughKeepingReason);
  if (!output) return std::unexpected(output.error());
  return {};
}

Result<json::Value> build_image(const Endpoint& endpoint, const std::string& id_file, const std::string& context,
                                const std::string& dockerfile, const process::CancellationPipe& cancellation) {
  auto command = base_command(endpoint);
  // The classic builder leaves the container of a failed step behind unless
  // told otherwise, one more each time a server retries the build; BuildKit
  // takes the flag and makes no such containers.
  command.arg("build").arg("--force-rm").arg("--iidfile").arg(id_file);
  // The context comes last, after `--`, so a path beginning with a dash is not taken for an
  // option.
  command.arg("--file").arg(dockerfile).arg("--").arg(context);
  auto built = run_cli(std::move(command), cancellation, std::nullopt, CliOutput::PassthroughKeepingReason);
  if (!built) return std::unexpected(built.error());

  // The ID comes from the file because this run passes docker's output through instead of
  // capturing it for parsing.
  std::ifstream in(id_file, std::ios::binary);
  if (!in) return fail(os_error_text(errno));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(os_error_text(errno));
  const std::string id = text.str();
  if (!utf8::is_valid(id)) return fail("stream did not contain valid UTF-8");
  // Inspecting by ID rather than by a tag ties the record to the image this build produced, even
  // if a tag moves meanwhile. Trimming removes white space around the ID, which would otherwise
  // become part of the reference.
  return inspect_image(endpoint, cancellation, utf8::trim_white_space(id));
}

Result<ImageIdentity> check_image_record(const json::Value& record) {
  const json::Value* os = record.find("Os");
  // A missing or non-string `Os` is refused the same way as another system.
  if (os == nullptr || !os->is(json::Kind::String) || os->as_string() != "linux") {
    return fail("Docker targets require a Linux image");
  }
  const json::Value* id = record.find("Id");
  if (id == nullptr || !id->is(json::Kind::String)) return fail("Docker image has no immutable ID");
  const std::string_view text = id->as_string();
  if (text.size() < 7 || !text.starts_with("sha256:")) return fail("Docker image ID must be a sha256 identity");
  // The digest stays empty when `RepoDigests` is missing, empty or does not begin with a string,
  // as for an image that was built locally and never pushed. That is no error, since the ID alone
  // identifies the image. Of several digests the first is taken.
  ImageIdentity identity{std::string(text), std::nullopt};
  const json::Value* digests = record.find("RepoDigests");
  if (digests != nullptr && digests->is(json::Kind::Array) && !digests->as_array().empty() &&
      digests->as_array().front().is(json::Kind::String)) {
    identity.digest = std::string(digests->as_array().front().as_string());
  }
  return identity;
}

Result<ImageBuildDirectory> ImageBuildDirectory::create(std::string_view token) {
  // mkdir fails if anything already exists at this path, a symbolic link included, so a directory
  // made by someone else is never taken over. The token keeps the names of concurrent builds
  // apart.
  std::string path = fmt::format("{}/tarvick-image-{}", temporary_directory(), token);
  // Owner only: the directory sits in a shared place, and whoever could
  // write into it could swap the ID file before it is read.
  if (::mkdir(path.c_str(), 0700) != 0) return fail(os_error_text(errno));
  return ImageBuildDirectory(std::move(path));
}

ImageBuildDirectory::~ImageBuildDirectory() {
  // An object without a path owns no directory.
  if (path_.empty()) return;
  // The overload with an error code does not throw on filesystem errors, which matters in a
  // destructor. A failed removal goes unreported and leaves the directory behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Result<json::Value> build_in_private_directory(const Endpoint& endpoint, const std::string& context,
                                               const std::string& dockerfile,
                                               const process::CancellationPipe& cancellation) {
  // With an error code these tests return false for a missing or unreadable path instead of
  // throwing, so each such case ends in the message below.
  std::error_code error;
  const bool inputs_exist =
      std::filesystem::is_directory(context, error) && std::filesystem::is_regular_file(dockerfile, error);
  if (!inputs_exist) {
    return fail(
        "Docker build.context must be an existing controller directory and build.dockerfile an existing controller "
        "file");
  }
  auto token = random_token();
  if (!token) return std::unexpected(token.error());
  auto directory = ImageBuildDirectory::create(*token);
  if (!directory) return std::unexpected(directory.error());
  // `directory` must stay alive until build_image has returned, because its destructor deletes the
  // ID file that build_image reads. It is removed on failure as well as on success.
  return build_image(endpoint, directory->id_file(), context, dockerfile, cancellation);
}

// Docker parses a mount option as one line of CSV, where a quoted field may contain commas and a
// quote inside it is doubled: `a"b,c` becomes `"a""b,c"`.
std::string quote_mount_field(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string mount_argument(std::string_view source, std::string_view target, bool read_only) {
  std::string source_text;
  utf8::decode_lossy(source, source_text);
  // The quotes enclose the whole field, name included, because in CSV a quoted field must begin
  // with its quote. Source `/a,b` and target `/w`, read-only, give
  // `type=bind,"source=/a,b","target=/w",readonly=true`; unquoted, the comma would split the
  // source into two fields.
  return fmt::format("type=bind,{},{},readonly={}", quote_mount_field("source=" + source_text),
                     quote_mount_field(fmt::format("target={}", target)), read_only ? "true" : "false");
}

}  // namespace tarvick::docker
