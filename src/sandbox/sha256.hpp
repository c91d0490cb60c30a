#pragma once
/// SHA-256 (FIPS 180-4), kept here rather than taken from a crypto library:
/// the check runs at every sandboxed start, and loading and initialising a
/// general library costs more than hashing the few private files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvick::sandbox {

class Sha256 {
 public:
  Sha256();
  void update(const unsigned char* data, std::size_t size);
  void update(std::string_view text) { update(reinterpret_cast<const unsigned char*>(text.data()), text.size()); }
  std::array<unsigned char, 32> finish();

 private:
  void block(const unsigned char* data);

  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace tarvick::sandbox
