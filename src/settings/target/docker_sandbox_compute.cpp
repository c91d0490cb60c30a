/*
 * Decides whether the compute settings of a Docker Sandbox target can be used, and rewrites each
 * mount source to the absolute path it stands for. The template is checked first, purely as text;
 * then each mount in turn has its source checked, made absolute, reduced and compared with its
 * target. One path splitter feeds both the reduction and the comparison. The first failure ends
 * the check, and mounts already handled by then keep their rewritten source.
 */
#include "settings/target/docker_sandbox_compute.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <vector>

#include "common/io_error.hpp"
#include "common/utf8.hpp"

namespace tarvick::settings::target {
namespace {

constexpr const char* kTemplate =
    "Docker Sandbox target.compute.template requires a digest-qualified registry reference "
    "(registry/repository@sha256:<64 hex digits>); sbx local template listings do not supply an immutable full "
    "identity";

/// Whether the UTF-8 text holds a character with the White_Space property.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t length = 1;
    if (c >= 0x80) {
      // The helper gives only the length, so the character is decoded here: C2 A0 yields 2, then 2
      // << 6 | 0x20 = 0xA0, a no-break space. A byte that starts no valid sequence is taken alone
      // with its own value, so the loop still moves on.
      length = utf8::valid_sequence_length(text.substr(i));
      if (length == 0) {
        length = 1;
      } else {
        cp = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
    }
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
        (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
        cp == 0x3000) {
      return true;
    }
    i += length;
  }
  return false;
}

bool valid_template(std::string_view reference) {
  constexpr std::string_view marker = "@sha256:";
  // The first marker splits the text; a second one would land in the digest and fail the length or
  // hex test.
  std::size_t at = reference.find(marker);
  if (at == std::string_view::npos) return false;
  std::string_view name = reference.substr(0, at);
  std::string_view digest = reference.substr(at + marker.size());
  if (name.empty() || name.find('/') == std::string_view::npos || has_white_space(name)) return false;
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  // NUL is not in the white space list, and the digest is plain hex by now, so this catches one
  // inside the name.
  return reference.find('\0') == std::string_view::npos;
}

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// The parts are views into `path`, so its text must outlive them. Empty parts vanish: "./a//b/"
// gives ".", "a", "b" and is relative, while "/./a/" gives only "a" and is absolute. ".." is kept
// as an ordinary part.
Components components(std::string_view path) {
  Components out;
  out.absolute = !path.empty() && path[0] == '/';
  std::size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    // A leading "." of a relative path counts; interior ones do not.
    if (!part.empty() && (part != "." || (first && !out.absolute))) out.parts.push_back(part);
    if (!part.empty() || slash != i) first = false;
    i = slash + 1;
  }
  return out;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  Components x = components(a);
  Components y = components(b);
  return x.absolute == y.absolute && x.parts == y.parts;
}

Result<void> validate_docker_sandbox_compute(DockerSandbox& compute) {
  if (!valid_template(compute.template_reference)) return fail(kTemplate);
  for (Mount& mount : compute.mounts) {
    if (!utf8::is_valid(mount.source)) return fail("Docker Sandbox shared paths must be UTF-8");
    if (mount.source.empty() || mount.source.find('\0') != std::string::npos ||
        mount.source.find(':') != std::string::npos) {
      return fail(
          "Docker Sandbox shared sources must be nonempty and contain neither NUL nor ':' (reserved for :ro)");
    }
    std::string absolute = mount.source;
    if (absolute[0] != '/') {
      char buffer[PATH_MAX];
      if (::getcwd(buffer, sizeof buffer) == nullptr) return fail(os_error_text(errno));
      absolute = std::string(buffer) + "/" + absolute;
    }
    // Drop repeated separators and "." components, then resolve ".." lexically.
    std::vector<std::string_view> kept;
    // The working directory "/w" and the source "../x/./y" give "/w/../x/./y" and so "/x/y"; a
    // ".." at the root is dropped. `kept` views the text of `absolute`, which must not change
    // until `resolved` is built.
    for (std::string_view part : components(absolute).parts) {
      if (part == ".") continue;
      if (part == "..") {
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(part);
    }
    std::string resolved;
    for (std::string_view part : kept) {
      resolved.push_back('/');
      resolved.append(part);
    }
    if (resolved.empty()) resolved.push_back('/');
    mount.source = std::move(resolved);
    // `same_path` does not resolve "..", so a target that holds one never matches the resolved
    // source.
    if (!same_path(mount.target, mount.source)) {
      return fail(
          "Docker Sandbox shares use the same absolute path on host and guest; mounts[].target must equal the "
          "resolved source (remapping is unsupported)");
    }
  }
  return {};
}

}  // namespace tarvick::settings::target
