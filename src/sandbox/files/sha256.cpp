#include "sandbox/files/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstdio>

namespace tarvick::sandbox::files {
namespace {

// A hash that cannot be computed leaves nothing to check against: the
// process has run out of memory or its libcrypto is broken.
[[noreturn]] void hash_unavailable() {
  std::fputs("tarvick: SHA-256 is unavailable in this process\n", stderr);
  std::abort();
}

const EVP_MD* digest() {
  // The configuration file is never read: nothing in it may change which
  // digest checks the private files, and reading it is most of the start-up.
  static const EVP_MD* sha256 = [] {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) hash_unavailable();
    return EVP_sha256();
  }();
  return sha256;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, digest(), nullptr) != 1) hash_unavailable();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const unsigned char* data, std::size_t size) {
  if (size != 0 && EVP_DigestUpdate(context_, data, size) != 1) hash_unavailable();
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, out.data(), &length) != 1 || length != out.size()) hash_unavailable();
  return out;
}

}  // namespace tarvick::sandbox::files
