#pragma once
/// Locating and opening the R shared library. Failures here leave nothing to
/// fall back on: they end the process with their message.

#include <filesystem>
#include <string_view>

namespace tarvick::vorrel::library {

/// An opened shared library; stays open for as long as R is in use (the
/// handle is never closed: R cannot be unloaded).
class LibraryHandle {
 public:
  explicit LibraryHandle(void* handle) : handle_(handle) {}
  void* get() const { return handle_; }

 private:
  void* handle_;
};

/// `{home}/lib/lib{name}.so`, which must exist. Fatal otherwise.
std::filesystem::path find_r_library(const std::filesystem::path& home, std::string_view name);

/// Opens `path` with RTLD_LAZY | RTLD_GLOBAL. Fatal on failure.
LibraryHandle open_library(const std::filesystem::path& path);

}  // namespace tarvick::vorrel::library
