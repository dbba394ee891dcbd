// The 2/6 wavelet of CineForm, one level along one direction. Both steps work on `lanes`
// neighbouring lines at once (lanes = 1 along a row, the row's width down its columns), so the
// inner loops run over contiguous samples. The inverse keeps every intermediate in 16 bits the
// way the format's decoders do, so that damaged streams wrap alike.
#include <algorithm>

#include "codecs/cineform.h"

namespace cfhd {
namespace {

int16_t saturate(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

}  // namespace

void forward_lines(const int16_t* x, ptrdiff_t xs, int16_t* low, ptrdiff_t ls, int16_t* high, ptrdiff_t hs, int n,
                   int lanes) {
  const auto X = [&](int i, int k) { return int(x[ptrdiff_t(i) * xs + k]); };
  for (int i = 0; i < n; ++i) {
    int16_t* const l = low + ptrdiff_t(i) * ls;
    int16_t* const h = high + ptrdiff_t(i) * hs;
    const int a = 2 * i;
    if (i == 0) {
      for (int k = 0; k < lanes; ++k) {
        l[k] = saturate(X(0, k) + X(1, k));
        h[k] = saturate((5 * X(0, k) - 11 * X(1, k) + 4 * X(2, k) + 4 * X(3, k) - X(4, k) - X(5, k) + 4) >> 3);
      }
    } else if (i == n - 1) {
      for (int k = 0; k < lanes; ++k) {
        l[k] = saturate(X(a, k) + X(a + 1, k));
        h[k] = saturate((11 * X(a, k) - 5 * X(a + 1, k) - 4 * X(a - 1, k) - 4 * X(a - 2, k) + X(a - 3, k) +
                         X(a - 4, k) + 4) >>
                        3);
      }
    } else {
      for (int k = 0; k < lanes; ++k) {
        l[k] = saturate(X(a, k) + X(a + 1, k));
        h[k] = saturate(((X(a + 2, k) + X(a + 3, k) - X(a - 2, k) - X(a - 1, k) + 4) >> 3) + X(a, k) - X(a + 1, k));
      }
    }
  }
}

void inverse_lines(const int16_t* low, ptrdiff_t ls, const int16_t* high, ptrdiff_t hs, int16_t* out, ptrdiff_t os,
                   int n, int lanes, int clip_bits) {
  const int top = clip_bits > 0 ? (1 << clip_bits) - 1 : 0;
  const auto store = [&](int16_t* o, int k, int v) {
    const int16_t s = int16_t(v);
    o[k] = clip_bits > 0 ? int16_t(std::clamp(int(s), 0, top)) : s;
  };
  for (int i = 0; i < n; ++i) {
    const int16_t* const l0 = low + ptrdiff_t(i) * ls;
    const int16_t* const h0 = high + ptrdiff_t(i) * hs;
    int16_t* const even = out + ptrdiff_t(2 * i) * os;
    int16_t* const odd = even + os;
    if (i == 0) {
      const int16_t* const l1 = l0 + ls;
      const int16_t* const l2 = l1 + ls;
      for (int k = 0; k < lanes; ++k) {
        const int16_t a = int16_t((11 * l0[k] - 4 * l1[k] + l2[k] + 4) >> 3);
        const int16_t b = int16_t((5 * l0[k] + 4 * l1[k] - l2[k] + 4) >> 3);
        store(even, k, (a + h0[k]) >> 1);
        store(odd, k, (b - h0[k]) >> 1);
      }
    } else if (i == n - 1) {
      const int16_t* const p1 = l0 - ls;
      const int16_t* const p2 = p1 - ls;
      for (int k = 0; k < lanes; ++k) {
        const int16_t a = int16_t((5 * l0[k] + 4 * p1[k] - p2[k] + 4) >> 3);
        const int16_t b = int16_t((11 * l0[k] - 4 * p1[k] + p2[k] + 4) >> 3);
        store(even, k, (a + h0[k]) >> 1);
        store(odd, k, (b - h0[k]) >> 1);
      }
    } else {
      const int16_t* const p = l0 - ls;
      const int16_t* const q = l0 + ls;
      for (int k = 0; k < lanes; ++k) {
        const int16_t a = int16_t((p[k] - q[k] + 4) >> 3);
        const int16_t b = int16_t((q[k] - p[k] + 4) >> 3);
        store(even, k, (a + l0[k] + h0[k]) >> 1);
        store(odd, k, (b + l0[k] - h0[k]) >> 1);
      }
    }
  }
}

}  // namespace cfhd
