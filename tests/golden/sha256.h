// SHA-256 (FIPS 180-4) for the golden output manifest; the build links no crypto library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace golden {

class Sha256 {
 public:
  Sha256();
  void update(std::span<const uint8_t> bytes);
  // The digest as 64 lowercase hex digits; the object must not be updated afterwards.
  [[nodiscard]] std::string hex_digest();

 private:
  void compress(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes
};

[[nodiscard]] std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace golden
