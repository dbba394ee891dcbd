// Bounded reading of untrusted bytes. Every parser reads file bytes only through ByteReader:
// it never reads outside its span, and any attempt to do so sets a sticky error flag and
// yields zeros, so a parser can check ok() once per header, segment or tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace base {

enum class ByteOrder { little, big };

// a * b when it fits in size_t.
[[nodiscard]] constexpr std::optional<size_t> checked_mul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return std::nullopt;
  return a * b;
}

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes, ByteOrder order = ByteOrder::little)
      : bytes_(bytes), order_(order) {}

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] size_t size() const { return bytes_.size(); }
  [[nodiscard]] size_t position() const { return pos_; }
  [[nodiscard]] size_t remaining() const { return bytes_.size() - pos_; }
  [[nodiscard]] ByteOrder order() const { return order_; }
  void set_order(ByteOrder order) { order_ = order; }
  void fail() { ok_ = false; }

  // Moves to an absolute position; a position past the end fails.
  void seek(size_t position) {
    if (position > bytes_.size()) {
      ok_ = false;
      pos_ = bytes_.size();
    } else {
      pos_ = position;
    }
  }
  void skip(size_t count) {
    if (count > remaining()) {
      ok_ = false;
      pos_ = bytes_.size();
    } else {
      pos_ += count;
    }
  }

  uint8_t u8() {
    if (remaining() < 1) return fail_zero();
    return bytes_[pos_++];
  }
  uint16_t u16() {
    if (remaining() < 2) return fail_zero();
    const uint16_t a = bytes_[pos_], b = bytes_[pos_ + 1];
    pos_ += 2;
    return order_ == ByteOrder::little ? uint16_t(a | (b << 8)) : uint16_t((a << 8) | b);
  }
  uint32_t u32() {
    if (remaining() < 4) return fail_zero();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t byte = bytes_[pos_ + size_t(i)];
      v |= order_ == ByteOrder::little ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    pos_ += 4;
    return v;
  }
  uint64_t u64() {
    const uint64_t first = u32(), second = u32();
    return order_ == ByteOrder::little ? first | (second << 32) : (first << 32) | second;
  }

  // The next count bytes; an empty span and the error flag when fewer remain.
  std::span<const uint8_t> bytes(size_t count) {
    if (count > remaining()) {
      ok_ = false;
      pos_ = bytes_.size();
      return {};
    }
    const auto out = bytes_.subspan(pos_, count);
    pos_ += count;
    return out;
  }

  // A reader over [offset, offset + length) of this one, same byte order. Out of range: an
  // empty reader whose error flag is set (this reader is left untouched).
  [[nodiscard]] ByteReader sub_reader(size_t offset, size_t length) const {
    ByteReader sub;
    sub.order_ = order_;
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      sub.ok_ = false;
      return sub;
    }
    sub.bytes_ = bytes_.subspan(offset, length);
    return sub;
  }

  // Whether [offset, offset + count * element_size) lies inside the buffer, without overflow.
  [[nodiscard]] bool contains(size_t offset, size_t count, size_t element_size) const {
    const auto length = checked_mul(count, element_size);
    return length && offset <= bytes_.size() && *length <= bytes_.size() - offset;
  }

  [[nodiscard]] std::span<const uint8_t> all() const { return bytes_; }

 private:
  uint8_t fail_zero() {
    ok_ = false;
    pos_ = bytes_.size();
    return 0;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  ByteOrder order_ = ByteOrder::little;
  bool ok_ = true;
};

}  // namespace base
