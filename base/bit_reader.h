// MSB-first bit reading over a bounded span with a sticky error flag: reading past the end
// yields zero bits and sets the flag, so callers check once per row, tile or header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

class BitReaderMsb {
 public:
  explicit BitReaderMsb(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] bool ok() const { return ok_; }

  // Reads count bits (0..32), most significant first.
  uint32_t bits(int count) {
    if (count == 0) return 0;
    refill();
    if (fill_ < count) ok_ = false;  // missing bits read as zero
    const uint32_t v = uint32_t((cache_ >> (64 - count)));
    cache_ <<= count;
    fill_ = fill_ > count ? fill_ - count : 0;
    return v;
  }

 private:
  void refill() {
    while (fill_ <= 56 && pos_ < bytes_.size()) {
      cache_ |= uint64_t(bytes_[pos_++]) << (56 - fill_);
      fill_ += 8;
    }
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  uint64_t cache_ = 0;  // next bits at the top
  int fill_ = 0;
  bool ok_ = true;
};

}  // namespace base
