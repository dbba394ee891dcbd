// The 2/6 wavelet of CineForm, one level along one direction. Both steps work on `lanes`
// neighbouring lines at once (lanes = 1 along a row, the row's width down its columns), so the
// inner loops run over contiguous samples. The inverse keeps every intermediate in 16 bits the
// way the format's decoders do, so that damaged streams wrap alike.
#include <algorithm>

#include "codecs/cineform.h"

namespace cfhd {
namespace {

int16_t saturate(int v) { return int16_t(std::clamp(v, -32768, 32767)); }

// The longest row the fast paths take: the widest frame, and the 8-sample rounding of its
// coded width.
constexpr int kMaxPairs = kCfhdMaxDimension / 2 + 16;

// Along one row (every stride 1): pair sums and differences first, so that both passes run over
// contiguous samples and vectorise.
void forward_row(const int16_t* x, int16_t* low, int16_t* high, int n) {
  int sum[kMaxPairs], difference[kMaxPairs];
  for (int i = 0; i < n; ++i) {
    sum[i] = x[2 * i] + x[2 * i + 1];
    difference[i] = x[2 * i] - x[2 * i + 1];
  }
  for (int i = 0; i < n; ++i) low[i] = saturate(sum[i]);
  high[0] = saturate((5 * x[0] - 11 * x[1] + 4 * x[2] + 4 * x[3] - x[4] - x[5] + 4) >> 3);
  for (int i = 1; i < n - 1; ++i) high[i] = saturate(((sum[i + 1] - sum[i - 1] + 4) >> 3) + difference[i]);
  const int a = 2 * (n - 1);
  high[n - 1] = saturate((11 * x[a] - 5 * x[a + 1] - 4 * x[a - 1] - 4 * x[a - 2] + x[a - 3] + x[a - 4] + 4) >> 3);
}

// One pair of a line away from its ends, for `lanes` lines: rows a-2 .. a+3 of x from `x`. The
// outputs never overlap the input, which lets the loop vectorise without run-time alias checks.
void forward_middle(const int16_t* __restrict x, ptrdiff_t xs, int16_t* __restrict l, int16_t* __restrict h,
                    int lanes) {
  for (int k = 0; k < lanes; ++k) {
    const int m2 = x[k], m1 = x[xs + k], x0 = x[2 * xs + k], x1 = x[3 * xs + k], p2 = x[4 * xs + k], p3 = x[5 * xs + k];
    l[k] = saturate(x0 + x1);
    h[k] = saturate(((p2 + p3 - m2 - m1 + 4) >> 3) + x0 - x1);
  }
}

}  // namespace

void forward_lines(const int16_t* x, ptrdiff_t xs, int16_t* low, ptrdiff_t ls, int16_t* high, ptrdiff_t hs, int n,
                   int lanes) {
  if (lanes == 1 && xs == 1 && ls == 1 && hs == 1 && n <= kMaxPairs) {
    forward_row(x, low, high, n);
    return;
  }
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
        h[k] = saturate(
            (11 * X(a, k) - 5 * X(a + 1, k) - 4 * X(a - 1, k) - 4 * X(a - 2, k) + X(a - 3, k) + X(a - 4, k) + 4) >> 3);
      }
    } else {
      forward_middle(x + ptrdiff_t(a - 2) * xs, xs, l, h, lanes);
    }
  }
}

namespace {

// Clip: 0 none, else results clipped to 0 .. top.
template <bool kClip>
inline int16_t put(int v, int top) {
  const int16_t s = int16_t(v);
  if constexpr (kClip) return int16_t(std::clamp(int(s), 0, top));
  return s;
}

// Even and odd outputs into separate lines first, then interleaved, so both loops vectorise.
template <bool kClip>
void inverse_row(const int16_t* L, const int16_t* H, int16_t* out, int n, int top) {
  int16_t even[kMaxPairs], odd[kMaxPairs];
  {
    const int16_t a = int16_t((11 * L[0] - 4 * L[1] + L[2] + 4) >> 3);
    const int16_t b = int16_t((5 * L[0] + 4 * L[1] - L[2] + 4) >> 3);
    even[0] = put<kClip>((a + H[0]) >> 1, top);
    odd[0] = put<kClip>((b - H[0]) >> 1, top);
  }
  for (int i = 1; i < n - 1; ++i) {
    const int16_t a = int16_t((L[i - 1] - L[i + 1] + 4) >> 3);
    const int16_t b = int16_t((L[i + 1] - L[i - 1] + 4) >> 3);
    even[i] = put<kClip>((a + L[i] + H[i]) >> 1, top);
    odd[i] = put<kClip>((b + L[i] - H[i]) >> 1, top);
  }
  const int i = n - 1;
  const int16_t a = int16_t((5 * L[i] + 4 * L[i - 1] - L[i - 2] + 4) >> 3);
  const int16_t b = int16_t((11 * L[i] - 4 * L[i - 1] + L[i - 2] + 4) >> 3);
  even[i] = put<kClip>((a + H[i]) >> 1, top);
  odd[i] = put<kClip>((b - H[i]) >> 1, top);
  for (int k = 0; k < n; ++k) {
    out[2 * k] = even[k];
    out[2 * k + 1] = odd[k];
  }
}

// One pair away from the ends, for `lanes` lines: low rows i-1 .. i+1 from `low`. The outputs
// never overlap the inputs, which lets the loop vectorise without run-time alias checks.
template <bool kClip>
void inverse_middle(const int16_t* __restrict low, ptrdiff_t ls, const int16_t* __restrict high,
                    int16_t* __restrict even, int16_t* __restrict odd, int lanes, int top) {
  for (int k = 0; k < lanes; ++k) {
    const int p = low[k], l = low[ls + k], q = low[2 * ls + k], h = high[k];
    const int16_t a = int16_t((p - q + 4) >> 3);
    const int16_t b = int16_t((q - p + 4) >> 3);
    even[k] = put<kClip>((a + l + h) >> 1, top);
    odd[k] = put<kClip>((b + l - h) >> 1, top);
  }
}

template <bool kClip>
void inverse_columns(const int16_t* low, ptrdiff_t ls, const int16_t* high, ptrdiff_t hs, int16_t* out, ptrdiff_t os,
                     int n, int lanes, int top) {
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
        even[k] = put<kClip>((a + h0[k]) >> 1, top);
        odd[k] = put<kClip>((b - h0[k]) >> 1, top);
      }
    } else if (i == n - 1) {
      const int16_t* const p1 = l0 - ls;
      const int16_t* const p2 = p1 - ls;
      for (int k = 0; k < lanes; ++k) {
        const int16_t a = int16_t((5 * l0[k] + 4 * p1[k] - p2[k] + 4) >> 3);
        const int16_t b = int16_t((11 * l0[k] - 4 * p1[k] + p2[k] + 4) >> 3);
        even[k] = put<kClip>((a + h0[k]) >> 1, top);
        odd[k] = put<kClip>((b - h0[k]) >> 1, top);
      }
    } else {
      inverse_middle<kClip>(l0 - ls, ls, h0, even, odd, lanes, top);
    }
  }
}

}  // namespace

void inverse_lines(const int16_t* low, ptrdiff_t ls, const int16_t* high, ptrdiff_t hs, int16_t* out, ptrdiff_t os,
                   int n, int lanes, int clip_bits) {
  const int top = clip_bits > 0 ? (1 << clip_bits) - 1 : 0;
  if (lanes == 1 && ls == 1 && hs == 1 && os == 1 && n <= kMaxPairs) {
    clip_bits > 0 ? inverse_row<true>(low, high, out, n, top) : inverse_row<false>(low, high, out, n, top);
  } else if (clip_bits > 0) {
    inverse_columns<true>(low, ls, high, hs, out, os, n, lanes, top);
  } else {
    inverse_columns<false>(low, ls, high, hs, out, os, n, lanes, top);
  }
}

}  // namespace cfhd
