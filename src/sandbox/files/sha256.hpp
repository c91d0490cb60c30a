#pragma once
/// SHA-256 of the private files, computed incrementally with OpenSSL's
/// libcrypto.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

struct evp_md_ctx_st;

namespace tarvick::sandbox::files {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const unsigned char* data, std::size_t size);
  void update(std::string_view text) { update(reinterpret_cast<const unsigned char*>(text.data()), text.size()); }
  std::array<unsigned char, 32> finish();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace tarvick::sandbox::files
