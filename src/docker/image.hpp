#pragma once
/// The image of a Docker target: inspecting, pulling and building it through
/// the endpoint's `docker`, the record check that fixes its immutable
/// identity, and the private directory a build writes the image ID into.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "common/process/backend_command.hpp"
#include "docker/endpoint.hpp"

namespace tarvick::docker {

/// What a target's sessions are created from: the inspect record's "Id" and
/// its first "RepoDigests" entry when there is one.
struct ImageIdentity {
  std::string id;
  std::optional<std::string> digest;
  friend bool operator==(const ImageIdentity&, const ImageIdentity&) = default;
};

/// `image inspect -- REFERENCE` within 10 s: the one record it names.
/// "invalid Docker image response: {}", "Docker must resolve exactly one
/// image"; the runner's texts (a missing image's carries the daemon's "No
/// such image:"), less the empty listing `[]` docker prints after its error.
Result<json::Value> inspect_image(const Endpoint& endpoint, const process::CancellationPipe& cancellation,
                                  std::string_view reference);

/// `image pull -- REFERENCE` without a deadline, its output on the server's
/// standard error; the runner's failure text unchanged, with docker's last
/// line (the daemon's reason).
Result<void> pull_image(const Endpoint& endpoint, std::string_view reference,
                        const process::CancellationPipe& cancellation);

/// `build --force-rm --iidfile ID_FILE --file DOCKERFILE -- CONTEXT` (no
/// container of a failed step left behind) without a deadline,
/// its output on the server's standard error (a failure's text ends with the
/// build's last line), then the inspection of the ID the build wrote (white
/// space trimmed).
Result<json::Value> build_image(const Endpoint& endpoint, const std::string& id_file, const std::string& context,
                                const std::string& dockerfile, const process::CancellationPipe& cancellation);

/// "Docker targets require a Linux image", "Docker image has no immutable
/// ID", "Docker image ID must be a sha256 identity".
Result<ImageIdentity> check_image_record(const json::Value& record);

/// A directory "tarvick-image-{token}" made in the temporary-files directory
/// (TMPDIR, else /tmp), never reused, readable by its owner only: another
/// local user must not be able to replace the ID file between the build and
/// its reading. Removed with its contents when the object goes.
class ImageBuildDirectory {
 public:
  /// Fails with the system's error text (an existing name included).
  static Result<ImageBuildDirectory> create(std::string_view token);
  ImageBuildDirectory(ImageBuildDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ImageBuildDirectory& operator=(ImageBuildDirectory&&) = delete;
  ~ImageBuildDirectory();

  const std::string& path() const { return path_; }
  /// Where the build writes the image ID.
  std::string id_file() const { return path_ + "/id"; }

 private:
  explicit ImageBuildDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// Builds from `context` and `dockerfile` (both must exist: "Docker
/// build.context must be an existing controller directory and
/// build.dockerfile an existing controller file") through a fresh build
/// directory that is gone afterwards, whatever the build did.
Result<json::Value> build_in_private_directory(const Endpoint& endpoint, const std::string& context,
                                               const std::string& dockerfile,
                                               const process::CancellationPipe& cancellation);

/// `text` as one CSV field: double quotes doubled, the whole quoted.
std::string quote_mount_field(std::string_view text);

/// The value of one `--mount` of container creation:
/// type=bind,"source=...","target=...",readonly=true|false.
std::string mount_argument(std::string_view source, std::string_view target, bool read_only);

}  // namespace tarvick::docker
