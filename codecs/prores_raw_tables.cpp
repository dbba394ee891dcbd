/*
 * Holds the constant tables behind ProRes RAW coding: codebook values looked up by index, the
 * block scan order and a flat dequantisation matrix. They are all built at compile time, the
 * longest codebook table being expanded from a short list of runs. A compile-time check guards the
 * scan order, so a mistyped entry stops the build.
 */
#include <initializer_list>
#include <utility>

#include "codecs/prores_raw_entropy.h"

namespace prores_raw {
namespace {

template <size_t N>
constexpr std::array<uint16_t, N> runs_of(std::initializer_list<std::pair<size_t, uint16_t>> last_index_and_value) {
  std::array<uint16_t, N> table{};
  size_t next = 0;
  // Each pair gives the last index, inclusive, of a run that starts where the previous one ended,
  // so pairs must ascend: {1, 529}, {3, 273} puts 529 at 1 and 273 at 2 and 3. Entries past the
  // final pair stay zero.
  for (const auto& [last, value] : last_index_and_value)
    while (next <= last) table[next++] = value;
  return table;
}

}  // namespace

constexpr std::array<uint16_t, 13> dc_codebook_table = {16, 33, 50, 51, 51, 51, 68, 68, 68, 68, 68, 68, 118};

constexpr std::array<uint16_t, 95> ac_codebook_table = runs_of<95>(
    {{0, 0}, {1, 529}, {3, 273}, {6, 546}, {9, 290}, {17, 563}, {19, 307}, {41, 580}, {93, 853}, {94, 358}});

constexpr std::array<uint16_t, 28> run_codebook_table = {512, 256, 0,  0,  529, 529, 273, 273, 17, 17, 33, 33, 546, 34,
                                                         34,  34,  34, 34, 34,  34,  34,  34,  34, 34, 34, 50, 50,  68};

constexpr std::array<uint16_t, 15> count_codebook_table = {256, 273, 546, 546, 290, 290, 1075, 1075,
                                                           563, 563, 563, 563, 563, 563, 51};

constexpr std::array<uint8_t, 64> block_scan = {0,  8,  1,  9,  16, 24, 17, 25, 2,  10, 3,  11, 18, 26, 19, 27,
                                                32, 40, 33, 34, 41, 48, 56, 49, 42, 35, 43, 50, 57, 58, 51, 59,
                                                4,  12, 5,  6,  13, 20, 28, 21, 14, 7,  15, 22, 29, 36, 44, 37,
                                                30, 23, 31, 38, 45, 52, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// Flat: every coefficient is scaled by the tile's factor alone.
constexpr std::array<int32_t, 64> dequant_matrix = [] {
  std::array<int32_t, 64> matrix{};
  matrix.fill(1);
  return matrix;
}();

static_assert(
    [] {
      std::array<bool, 64> seen{};
      for (const uint8_t index : block_scan) {
        // The range test comes first so that seen is not indexed out of bounds.
        if (index >= 64 || seen[index]) return false;
        seen[index] = true;
      }
      return block_scan[0] == 0;
    }(),
    "the scan visits every coefficient once, DC first");

}  // namespace prores_raw
