// The constant data of the CineForm band code and the encoder's quantisers.
#pragma once

#include <array>
#include <cstdint>

namespace cfhd {

inline constexpr int kMaxMagnitude = 255;
inline constexpr int kMaxRun = 320;

struct RunCode {
  int run;
  const char* code;
};

extern const std::array<const char*, kMaxMagnitude> kMagnitudeCodes;
extern const std::array<RunCode, 7> kRunCodes;
extern const char* const kBandEndCode;
// [quality][0 luma, 1 colour difference][band - 1]
extern const std::array<std::array<std::array<uint16_t, 9>, 2>, 13> kQuantisers;

}  // namespace cfhd
