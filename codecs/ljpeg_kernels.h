// The row decoder of the lossless JPEG decoder, in a record with its plain reference beside it:
// the fast copy looks Huffman codes up in a table and has the predictor and the component count
// compiled in; the reference searches the canonical code lengths one by one and predicts with
// the formulas. Both give the same samples for any stream, damaged ones included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/ljpeg.h"

namespace ljpeg {

class EntropyBits;
struct RowDecoder;

struct Kernels {
  // One JPEG row of decoder.width samples (components interleaved) into row, predicted from
  // above, the row before it, or, for the first row (above null), from `initial` and then from
  // the left neighbour of the same component. predictor: the scan's (1..7; others predict
  // from the left).
  void (*decode_row)(const RowDecoder& decoder, int components, int predictor, EntropyBits& bits, uint16_t* row,
                     const uint16_t* above, int initial);
};

// The reference, then the fast copy when cpu_flags (base/cpu.h) allows it.
[[nodiscard]] Kernels kernels_for(unsigned cpu_flags);
// The process's: kernels_for(base::cpu_flags()), filled once.
[[nodiscard]] const Kernels& kernels();

// ljpeg_decode_into with the given kernels.
[[nodiscard]] int ljpeg_decode_with(const Kernels& kernels, const uint8_t* data, size_t length,
                                    const LjpegTarget& target);

}  // namespace ljpeg
