/*
 * Checks nlm_filter, which merges flow-aligned neighbour frames into a centre frame, by comparing
 * it pixel for pixel with a slow scalar version written out in this test. make_window builds
 * synthetic noisy frames and half-size flow planes, run_filter turns such a window into the
 * pointer arrays the filter takes, and reference_filter computes the expected output from the same
 * window. Further tests pin single properties on flat or static frames: the flow cut-off, the
 * treatment of brighter candidates, the sigma estimate, thread independence and the noise
 * reduction. Comparisons with the reference are exact, so its single-precision arithmetic matters
 * as much as its formulas.
 */
#include "filters/nlm_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "base/parallel.h"

namespace {

// A window of frames with per-neighbour flow; neighbours without flow get null pointers.
struct Window {
  int width = 0, height = 0, centre = 0;
  std::vector<std::vector<uint16_t>> frames;
  // One vector per 2 x 2 pixel quad, in units of quads, so a flow of 1 means two pixels. With odd
  // sizes the last column or row has no entry.
  std::vector<std::vector<float>> flow_x, flow_y;
  std::vector<bool> has_flow;

  int plane_width() const { return width / 2; }
  int plane_height() const { return height / 2; }
  int count() const { return int(frames.size()); }
};

// A neighbour without flow gets null for its frame as well as for both flow planes, while the
// centre gets its frame but null flow. The pointers refer into win, which must outlive the call.
std::vector<uint16_t> run_filter(const Window& win, float strength, float sigma, const NlmShape* shape) {
  std::vector<const uint16_t*> frames;
  std::vector<const float*> fx, fy;
  for (int i = 0; i < win.count(); ++i) {
    const bool used = i == win.centre || win.has_flow[size_t(i)];
    frames.push_back(used ? win.frames[size_t(i)].data() : nullptr);
    const bool flow = i != win.centre && win.has_flow[size_t(i)];
    fx.push_back(flow ? win.flow_x[size_t(i)].data() : nullptr);
    fy.push_back(flow ? win.flow_y[size_t(i)].data() : nullptr);
  }
  // Prefilled with a marker value so that a pixel the filter fails to write shows up as a mismatch
  // instead of passing as zero.
  std::vector<uint16_t> out(size_t(win.width) * size_t(win.height), 0xBEEF);
  nlm_filter(out.data(), frames.data(), fx.data(), fy.data(), win.count(), win.centre, win.width, win.height, strength,
             sigma, shape);
  return out;
}

// Estimates noise from the two pixels of each quad whose row and column parities differ.
// Subtracting the mean removes a constant offset between them. The difference of two independent
// values has twice the variance of one, hence the factor 0.5.
double reference_sigma(const std::vector<uint16_t>& f, int w, int h) {
  if (h < 2) return 1.0;
  std::vector<double> d;
  for (int r = 0; 2 * r + 1 < h; ++r)
    for (int q = 0; 2 * q + 1 < w; ++q)
      d.push_back(double(f[size_t(2 * r * w + 2 * q + 1)]) - double(f[size_t((2 * r + 1) * w + 2 * q)]));
  // A single difference has no spread to measure, so it gives the same floor value as a frame with
  // no complete quad row.
  if (d.size() < 2) return 1.0;
  double mean = 0.0, mean_sq = 0.0;
  for (double v : d) mean += v, mean_sq += v * v;
  mean /= double(d.size());
  mean_sq /= double(d.size());
  // The inner max stops rounding from handing sqrt a negative number. The outer one keeps sigma at
  // 1 or more, so flat frames cannot cause a division by zero later.
  return std::max(std::sqrt(std::max(mean_sq - mean * mean, 0.0) * 0.5), 1.0);
}

// The filter evaluated pixel by pixel and neighbour by neighbour as described, single precision.
std::vector<uint16_t> reference_filter(const Window& win, float strength, float sigma_arg, const NlmShape* shape) {
  const int W = win.width, H = win.height, PW = W / 2, PH = H / 2;
  const std::vector<uint16_t>& centre = win.frames[size_t(win.centre)];
  const float parity_gain = shape ? shape->parity_gain : 1.0f;
  const float fs = shape ? shape->flow_sigma : 1.5f;
  const float motion_k = shape ? shape->motion_k : 3.0f;
  // Zero and negative sigma both select the estimate, which is narrowed to float before any
  // further use.
  const float sigma = sigma_arg > 0.0f ? sigma_arg : float(reference_sigma(centre, W, H));
  const float sigma_a = sigma * strength;
  const float sigma_b = sigma * strength * parity_gain;

  // noise is indexed by the high byte of a pixel value, motion by flow length in 128 steps that
  // cover zero to three flow sigmas.
  float noise[256], motion[128];
  for (int i = 0; i < 256; ++i) {
    // Middle of the bin on a 0 to 65535 scale: entry 0 stands for about 128, entry 255 for about
    // 65407.
    const float v = (float(i) + 0.5f) * 255.99609375f;
    const float sigma_sq = sigma * sigma;
    const float sd_shot = std::sqrt(std::max(v - 6032.0f, 0.0f) * 180.0f + 0.55f * sigma_sq);
    const float sd_cap = sigma * std::sqrt(1.0f + v / 32768.0f);
    noise[i] = std::min(3.0f * sd_shot, 3.0f * sd_cap);
  }
  for (int i = 0; i < 128; ++i) {
    const float h = 3.0f * fs * float(i) / 128.0f;
    // The flow sigma cancels out, leaving exp(-4.5 * (i / 128)^2): 1 at entry 0, about 0.32 at
    // entry 64 and about 0.012 at entry 127.
    motion[i] = std::exp(-h * h / (2.0f * fs * fs));
  }

  // The centre enters with weight 1, so the final division never has a zero divisor and a pixel
  // with no accepted neighbour comes out unchanged.
  std::vector<float> weight_sum(size_t(W * H), 1.0f), value_sum(size_t(W * H));
  for (int k = 0; k < W * H; ++k) value_sum[size_t(k)] = float(centre[size_t(k)]);
  auto C = [&](int r, int q) { return float(centre[size_t(r * W + q)]); };

  for (int i = 0; i < win.count(); ++i) {
    if (i == win.centre || !win.has_flow[size_t(i)]) continue;
    const std::vector<uint16_t>& nb = win.frames[size_t(i)];
    auto N = [&](int r, int q) { return float(nb[size_t(r * W + q)]); };
    auto FX = [&](int qx, int qy) { return win.flow_x[size_t(i)][size_t(qy * PW + qx)]; };
    auto FY = [&](int qx, int qy) { return win.flow_y[size_t(i)][size_t(qy * PW + qx)]; };
    auto len = [](float a, float b) { return std::sqrt(a * a + b * b); };
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int qx = x / 2, qy = y / 2;
        // The last column or row of an odd-sized frame belongs to no complete quad, so those
        // pixels keep the centre value.
        if (qx >= PW || qy >= PH) continue;
        const float fx = FX(qx, qy), fy = FY(qx, qy);
        const float f = len(fx, fy);
        const float cv = C(y, x);

        // The range test must come before the table lookup, since index 128 would read past the
        // end. With flow sigma 1.5, a length of 2.25 gives 2.25 * 128 / 4.5 = 64, and a length of
        // 4.5 gives 128 and is dropped.
        const float li_f = f * 128.0f / (3.0f * fs);
        if (li_f >= 128.0f) continue;
        float E = motion[int(li_f)];
        if (E < 0.01f) continue;
        float F = 1.0f;
        // The differences below read the quads on all four sides, so quads on the border of the
        // flow plane skip this block and keep F at 1.
        if (x >= 2 && qx + 1 < PW && qy >= 1 && qy + 1 < PH) {
          const float Lx = FX(qx - 1, qy), Ly = FY(qx - 1, qy), Rx = FX(qx + 1, qy), Ry = FY(qx + 1, qy);
          const float Ux = FX(qx, qy - 1), Uy = FY(qx, qy - 1), Dx = FX(qx, qy + 1), Dy = FY(qx, qy + 1);
          const float h2 = (Rx - Lx) * (Rx - Lx) + (Ry - Ly) * (Ry - Ly);
          const float v2 = (Dx - Ux) * (Dx - Ux) + (Dy - Uy) * (Dy - Uy);
          // Half the larger of the two central differences: how much the flow changes per quad,
          // which is large at motion edges.
          const float P = 0.5f * std::sqrt(std::max(h2, v2));
          if (P > 0.15f && f > 0.3f) {
            const float gx = len(Rx, Ry) - len(Lx, Ly), gy = len(Dx, Dy) - len(Ux, Uy);
            const float g = len(gx, gy);
            if (g > 0.01f && f > 0.01f) {
              // Strength of the edge penalty, rising from 0 at P = 0.15 to 1 at P = 0.75.
              const float k = std::clamp((P - 0.15f) / 0.6f, 0.0f, 1.0f);
              // Cosine of the angle between the flow and the direction in which flow length grows.
              // The test above keeps both divisors away from zero.
              const float cosv = (gy * fy + gx * fx) / (f * g);
              // With k = 1, a cosine of -1 gives F = 0.05, a cosine of 0 gives 0.5, and from 0.3
              // upwards F stays 1.
              if (cosv < 0.0f)
                F = 1.0f - (-cosv) * 0.95f * k;
              else if (cosv < 0.3f)
                F = 1.0f - (1.0f - cosv / 0.3f) * 0.5f * k;
            }
          }
          if (P > 0.5f) {
            // Fades the weight out linearly between P = 0.5 and P = 2, so P = 1.25 halves it.
            E = E * (1.0f - std::clamp((P - 0.5f) / 1.5f, 0.0f, 1.0f));
            if (E < 0.01f) continue;
          }
        }
        if (E * F < 0.01f) continue;

        // floor rather than truncation keeps the fractions in [0, 1) for negative flow too: -0.25
        // splits into -1 and 0.75.
        const float ix = std::floor(fx), iy = std::floor(fy);
        // Whole quads are steps of two pixels, so each sample has the same mosaic colour as the
        // pixel being filtered. For x = 5 and flow -0.25, columns 3 and 5 are blended with weights
        // 0.25 and 0.75, which is position 4.5.
        const int bx = x + 2 * int(ix), by = y + 2 * int(iy);
        // The blend also reads two pixels to the right and below, so the whole footprint must fit.
        // This also guarantees that the middle sample of the patch below exists and sets J.
        if (!(bx >= 0 && bx + 2 < W && by >= 0 && by + 2 < H)) continue;
        const float ax = fx - ix, ay = fy - iy;
        auto warped = [&](int r, int q) {
          return (1.0f - ax) * (1.0f - ay) * N(r, q) + ax * (1.0f - ay) * N(r, q + 2) + (1.0f - ax) * ay * N(r + 2, q) +
                 ax * ay * N(r + 2, q + 2);
        };
        float ssd = 0.0f, J = 0.0f;
        int nt = 0;
        // Compares a patch of 3 x 3 same-colour samples spaced two pixels apart. Samples outside
        // either frame are left out and the sum is divided by the number used, so patches at the
        // border are judged on the same scale.
        for (int j = -1; j <= 1; ++j) {
          const int cy = y + 2 * j, ny = by + 2 * j;
          if (ny < 0 || ny + 2 > H - 1) continue;
          const bool row_in = cy >= 0 && cy < H;
          if (x - 2 >= 0 && row_in && bx - 2 >= 0) {
            const float d = C(cy, x - 2) - warped(ny, bx - 2);
            ssd += d * d, ++nt;
          }
          if (row_in) {
            const float m = warped(ny, bx);
            if (j == 0) J = m;
            const float d = C(cy, x) - m;
            ssd += d * d, ++nt;
          }
          if (x + 2 < W && row_in && bx + 4 < W) {
            const float d = C(cy, x + 2) - warped(ny, bx + 2);
            ssd += d * d, ++nt;
          }
        }
        if (nt < 1) continue;
        const uint16_t cv16 = centre[size_t(y * W + x)];
        const float Q = noise[cv16 >> 8];
        const float ms = ssd / float(nt);
        // A candidate is dropped when its rms patch difference exceeds an allowance that shrinks
        // with motion: all of Q at zero flow, and never less than 0.471 * Q. With motion_k = 3
        // that lower limit is reached at a flow length of about 0.37.
        if (std::sqrt(ms) > std::max(0.471f * Q, Q / (f * motion_k + 1.0f))) continue;
        // Dark pixels tolerate larger differences: the factor is 1.5 at zero, 1.25 at 4000 and 1
        // from 8000 up. Positions with equal row and column parity use sigma_b; the other two,
        // which feed the sigma estimate, use sigma_a.
        const float s =
            (1.0f + 0.5f * std::clamp(1.0f - cv / 8000.0f, 0.0f, 1.0f)) * ((x % 2 == y % 2) ? sigma_b : sigma_a);
        float w = E * F * std::exp(-ms / (2.0f * s * s));
        if (cv < 10000.0f && J > cv) {
          // Measures the excess brightness in units of the noise table entry; the lower bound of 1
          // keeps the divisor from getting tiny.
          const float t = (J - cv) / std::max(noise[cv16 >> 8], 1.0f);
          w *= std::exp(-2.0f * t * t);
        }
        value_sum[size_t(y * W + x)] += w * J;
        weight_sum[size_t(y * W + x)] += w;
      }
  }
  std::vector<uint16_t> out(size_t(W * H));
  // Adding 0.5 before the truncating conversion rounds to nearest, and the filter has to round in
  // the same way for the exact comparisons to hold.
  for (int k = 0; k < W * H; ++k)
    out[size_t(k)] = uint16_t(std::clamp(long(value_sum[size_t(k)] / weight_sum[size_t(k)] + 0.5f), 0L, 65535L));
  return out;
}

// Smooth content with per-colour offsets, spanning dark (< 8000), mid and bright levels.
float scene(float x, float y) {
  // The sum can range from -1000 to 29000, so to_u16 has to clamp the darkest values.
  return 14000.0f + 12000.0f * std::sin(0.07f * x + 0.05f * y - 1.2f) + 3000.0f * std::cos(0.09f * y - 0.03f * x);
}

// Gives the four positions of a quad offsets of 0, 900, 1800 and 2700, so mixing colours by
// mistake shifts the result visibly.
float colour_offset(int x, int y) { return 900.0f * float((x & 1) + 2 * (y & 1)); }

uint16_t to_u16(float v) { return uint16_t(std::clamp(std::lround(v), 0L, 65535L)); }

// Global motion reaches one quad per axis, or three for kFarOut, whose stray vectors reach nine
// and so go past the flow limit and the frame edges. kInteger rounds all vectors, which makes the
// blend fractions zero.
enum class Motion { kSubPixel, kInteger, kFarOut };

// Neighbours show the scene moved by a global vector; the flow agrees with it on most quads
// and is random elsewhere, so both accepted and rejected candidates and motion edges occur.
Window make_window(int w, int h, int count, int centre, unsigned null_mask, Motion motion, float noise_sd,
                   uint32_t seed) {
  // One seed fixes the whole window. Standard distributions may give other numbers with another
  // library, but the expected output is computed from the same window.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, noise_sd);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Window win;
  win.width = w, win.height = h, win.centre = centre;
  const int pw = w / 2, ph = h / 2;
  for (int i = 0; i < count; ++i) {
    float gx = 0.0f, gy = 0.0f;
    if (i != centre) {
      const float span = motion == Motion::kFarOut ? 3.0f : 1.0f;
      gx = span * (2.0f * unit(rng) - 1.0f), gy = span * (2.0f * unit(rng) - 1.0f);
      if (motion == Motion::kInteger) gx = std::round(gx), gy = std::round(gy);
    }
    std::vector<uint16_t> frame(size_t(w * h));
    // Sampling the scene at x - 2 * gx moves content right by that amount: with gx = 1, what the
    // centre shows at column 10 is at column 12 here, where the filter looks for it. The colour
    // offset stays tied to the pixel position, as on a sensor mosaic.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        frame[size_t(y * w + x)] =
            to_u16(scene(float(x) - 2.0f * gx, float(y) - 2.0f * gy) + colour_offset(x, y) + noise(rng));
    std::vector<float> fx(size_t(pw * ph)), fy(size_t(pw * ph));
    for (size_t k = 0; k < fx.size(); ++k) {
      if (unit(rng) < 0.7f) {
        fx[k] = gx + 0.02f * (unit(rng) - 0.5f), fy[k] = gy + 0.02f * (unit(rng) - 0.5f);
      } else {
        const float span = motion == Motion::kFarOut ? 9.0f : 2.0f;
        fx[k] = span * (2.0f * unit(rng) - 1.0f), fy[k] = span * (2.0f * unit(rng) - 1.0f);
      }
      if (motion == Motion::kInteger) fx[k] = std::round(fx[k]), fy[k] = std::round(fy[k]);
    }
    win.frames.push_back(std::move(frame));
    win.flow_x.push_back(std::move(fx));
    win.flow_y.push_back(std::move(fy));
    // The centre is marked as having no flow whatever its mask bit says.
    win.has_flow.push_back(i != centre && !((null_mask >> i) & 1u));
  }
  return win;
}

size_t changed_pixels(const std::vector<uint16_t>& out, const std::vector<uint16_t>& centre) {
  size_t n = 0;
  for (size_t k = 0; k < out.size(); ++k) n += out[k] != centre[k];
  return n;
}

struct FilterCase {
  const char* name;
  int width, height, count, centre;
  unsigned null_mask;  // bit i: window index i has no flow
  Motion motion;
  float strength, sigma;
  std::optional<NlmShape> shape;
  double min_changed;  // fraction of pixels the neighbours must move, to know they were used
};

// The last two cases are too low for any blend footprint to fit, so the output must equal the
// centre and no change is demanded. The odd sizes cover the pixels outside complete quads.
const FilterCase kFilterCases[] = {
    {"subpixel_estimated_sigma", 16, 12, 3, 1, 0u, Motion::kSubPixel, 1.0f, 0.0f, std::nullopt, 0.5},
    {"integer_given_sigma_shape", 34, 18, 5, 2, 0b01000u, Motion::kInteger, 1.3f, 150.0f, NlmShape{0.6f, 2.0f, 2.0f},
     0.6},
    {"far_out_negative_sigma", 34, 18, 3, 0, 0u, Motion::kFarOut, 0.8f, -5.0f, NlmShape{1.4f, 3.5f, 4.0f}, 0.15},
    {"odd_size_subpixel", 17, 13, 4, 1, 0u, Motion::kSubPixel, 1.0f, 160.0f, std::nullopt, 0.5},
    {"odd_size_integer_nulls", 35, 19, 5, 4, 0b00011u, Motion::kInteger, 2.0f, 0.0f, NlmShape{1.0f, 1.0f, 3.0f}, 0.5},
    {"strip_two_rows", 24, 2, 3, 1, 0u, Motion::kSubPixel, 1.0f, 0.0f, std::nullopt, 0.0},
    {"single_row", 9, 1, 2, 0, 0u, Motion::kSubPixel, 1.0f, 0.0f, std::nullopt, 0.0},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class NlmAgainstReference : public testing::TestWithParam<FilterCase> {};

// Requires equality at each pixel and stops at the first mismatch, giving its coordinates. The
// final check on changed pixels keeps a case from passing merely because both sides rejected the
// neighbours.
TEST_P(NlmAgainstReference, MatchesThePixelByPixelEvaluation) {
  const FilterCase& c = GetParam();
  const Window win = make_window(c.width, c.height, c.count, c.centre, c.null_mask, c.motion, 150.0f,
                                 uint32_t(c.width * 131 + c.height));
  const NlmShape* shape = c.shape ? &*c.shape : nullptr;
  const std::vector<uint16_t> out = run_filter(win, c.strength, c.sigma, shape);
  const std::vector<uint16_t> expected = reference_filter(win, c.strength, c.sigma, shape);
  ASSERT_EQ(out.size(), expected.size());
  for (size_t k = 0; k < out.size(); ++k)
    ASSERT_EQ(out[k], expected[k]) << "x " << k % size_t(c.width) << " y " << k / size_t(c.width);
  EXPECT_GE(double(changed_pixels(out, win.frames[size_t(c.centre)])), c.min_changed * double(out.size()));
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores, which
// new entries in kFilterCases must respect.
INSTANTIATE_TEST_SUITE_P(Windows, NlmAgainstReference, testing::ValuesIn(kFilterCases),
                         [](const testing::TestParamInfo<FilterCase>& p) { return std::string(p.param.name); });

// Covers two ways of having nothing to merge: mask 0b101 takes the flow from both neighbours of
// centre 1, and the second window holds the centre alone.
TEST(NlmFilter, WithoutAnyNeighbourFlowReturnsTheCentre) {
  Window win = make_window(16, 12, 3, 1, 0b101u, Motion::kSubPixel, 300.0f, 7);
  EXPECT_EQ(run_filter(win, 1.0f, 0.0f, nullptr), win.frames[1]);
  win = make_window(16, 12, 1, 0, 0u, Motion::kSubPixel, 300.0f, 8);
  EXPECT_EQ(run_filter(win, 1.0f, 0.0f, nullptr), win.frames[0]);
}

// Flat centre, flat brighter neighbour, one uniform flow: the neighbour counts exactly while
// the motion-table index stays below 128.
TEST(NlmFilter, IgnoresFlowAtOrBeyondThreeFlowSigmas) {
  Window win = make_window(32, 8, 2, 0, 0u, Motion::kSubPixel, 0.0f, 9);
  std::fill(win.frames[0].begin(), win.frames[0].end(), uint16_t(20000));
  std::fill(win.frames[1].begin(), win.frames[1].end(), uint16_t(21000));
  const float limit = 3.0f * 1.5f;
  std::fill(win.flow_y[1].begin(), win.flow_y[1].end(), 0.0f);
  std::fill(win.flow_x[1].begin(), win.flow_x[1].end(), limit);
  EXPECT_EQ(run_filter(win, 1.0f, 1000.0f, nullptr), win.frames[0]);
  // The largest float below 4.5 falls into entry 127. Its weight of about 0.012 times exp(-0.5)
  // for the difference of 1000 pulls 20000 up to only about 20007.
  std::fill(win.flow_x[1].begin(), win.flow_x[1].end(), std::nextafter(limit, 0.0f));
  const std::vector<uint16_t> out = run_filter(win, 1.0f, 1000.0f, nullptr);
  EXPECT_EQ(out, reference_filter(win, 1.0f, 1000.0f, nullptr));
  EXPECT_GT(changed_pixels(out, win.frames[0]), 0u);
  for (uint16_t v : out) EXPECT_LT(v, 20050);  // weight exp(-h^2/2) at the table's end is tiny
}

// At level 5000 a neighbour 60 darker pulls the result down by 28, while one 60 brighter pulls it
// up by only 26, because its weight gets an extra factor of about 0.86.
TEST(NlmFilter, DownWeightsBrighterCandidatesOverDarkPixelsOnly) {
  const int base = 5000, step = 60;
  Window win = make_window(16, 12, 2, 0, 0u, Motion::kSubPixel, 0.0f, 10);
  std::fill(win.flow_x[1].begin(), win.flow_x[1].end(), 0.0f);
  std::fill(win.flow_y[1].begin(), win.flow_y[1].end(), 0.0f);
  auto filtered_middle = [&](int centre_level, int neighbour_level) {
    std::fill(win.frames[0].begin(), win.frames[0].end(), uint16_t(centre_level));
    std::fill(win.frames[1].begin(), win.frames[1].end(), uint16_t(neighbour_level));
    // Pixel (6, 6) is far enough from the borders for the full patch to be compared.
    return int(run_filter(win, 1.0f, 100.0f, nullptr)[size_t(6 * 16 + 6)]);
  };
  const int up = filtered_middle(base, base + step) - base;
  const int down = base - filtered_middle(base, base - step);
  EXPECT_GT(down, 0);
  EXPECT_LT(up, down);
  // Above 10000 the pull is symmetric.
  const int bright = 20000;
  // Both sides come to 27 here, as no extra factor applies at this level.
  EXPECT_EQ(filtered_middle(bright, bright + step) - bright, bright - filtered_middle(bright, bright - step));
}

TEST(NlmSigmaEstimate, UsesGreenPairDifferences) {
  struct Case {
    const char* name;
    int width, height;
    std::vector<uint16_t> frame;
    float expected;
  };
  const std::vector<Case> cases = {
      {"flat_is_raised_to_one", 4, 4, std::vector<uint16_t>(16, 1234), 1.0f},
      // d = +10 and -10: variance 100, sigma sqrt(50).
      {"two_quads", 4, 2, {0, 110, 0, 90, 100, 0, 100, 0}, float(std::sqrt(50.0))},
      // A constant offset between the greens is not noise.
      {"offset_only", 4, 2, {0, 300, 0, 300, 100, 0, 100, 0}, 1.0f},
      {"one_difference", 2, 2, {0, 900, 0, 0}, 1.0f},
      {"single_row", 6, 1, {0, 60000, 0, 1, 0, 60000}, 1.0f},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(nlm_estimate_sigma(c.frame.data(), c.width, c.height), c.expected) << c.name;
}

TEST(NlmFilter, NonPositiveSigmaMeansTheGreenPairEstimate) {
  const Window win = make_window(34, 18, 3, 1, 0u, Motion::kSubPixel, 400.0f, 11);
  const float estimate = nlm_estimate_sigma(win.frames[1].data(), 34, 18);
  // The frame gives 17 * 9 = 153 differences, so the estimate has a statistical error of about 6
  // percent, or 23; the tolerance of 80 leaves room for that and for the slope of the scene.
  EXPECT_NEAR(estimate, 400.0f, 80.0f);  // the scene is smooth, so the noise dominates the pairs
  const std::vector<uint16_t> explicit_sigma = run_filter(win, 1.0f, estimate, nullptr);
  EXPECT_EQ(run_filter(win, 1.0f, 0.0f, nullptr), explicit_sigma);
  EXPECT_EQ(run_filter(win, 1.0f, -1.0f, nullptr), explicit_sigma);
}

// Rows are split over threads and the planes are reused across sizes; neither may show.
TEST(NlmFilter, IsIndependentOfThreadCountAndOfEarlierCalls) {
  // The small window runs between two runs of the big one, so anything left over from another size
  // would show in the comparison.
  const Window big = make_window(256, 192, 5, 2, 0u, Motion::kSubPixel, 200.0f, 12);
  const Window small = make_window(34, 18, 3, 1, 0u, Motion::kInteger, 200.0f, 13);
  const NlmShape shape{0.8f, 1.5f, 3.0f};
  const std::vector<uint16_t> expected = reference_filter(big, 1.0f, 0.0f, &shape);
  EXPECT_EQ(run_filter(big, 1.0f, 0.0f, &shape), expected);
  EXPECT_EQ(run_filter(small, 1.0f, 0.0f, &shape), reference_filter(small, 1.0f, 0.0f, &shape));
  {
    // The inner block ends the lifetime of this object, so the last call runs after it has been
    // destroyed.
    const base::ThreadLimit one(1);
    EXPECT_EQ(run_filter(big, 1.0f, 0.0f, &shape), expected);
  }
  EXPECT_EQ(run_filter(big, 1.0f, 0.0f, &shape), expected);
}

double rms_error(const std::vector<uint16_t>& a, const std::vector<float>& clean) {
  double sum = 0.0;
  for (size_t k = 0; k < a.size(); ++k) sum += (double(a[k]) - clean[k]) * (double(a[k]) - clean[k]);
  return std::sqrt(sum / double(a.size()));
}

// All five frames show the same scene with independent noise. Equal weights would cut the error to
// 1 / sqrt(5), about 0.45 of the original; the limit of 0.7 allows for the lower weights the
// filter gives to differing patches.
TEST(NlmFilter, DenoisesAStaticSceneWithZeroFlow) {
  const int w = 96, h = 64, count = 5, centre = 2;
  std::mt19937 rng(14);
  std::normal_distribution<float> noise(0.0f, 250.0f);
  std::vector<float> clean(size_t(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) clean[size_t(y * w + x)] = scene(float(x), float(y)) + colour_offset(x, y);
  Window win;
  win.width = w, win.height = h, win.centre = centre;
  for (int i = 0; i < count; ++i) {
    std::vector<uint16_t> frame(clean.size());
    for (size_t k = 0; k < frame.size(); ++k) frame[k] = to_u16(clean[k] + noise(rng));
    win.frames.push_back(std::move(frame));
    win.flow_x.emplace_back(size_t(w / 2 * h / 2), 0.0f);
    win.flow_y.emplace_back(size_t(w / 2 * h / 2), 0.0f);
    win.has_flow.push_back(i != centre);
  }
  const double before = rms_error(win.frames[centre], clean);
  const double after = rms_error(run_filter(win, 1.0f, 0.0f, nullptr), clean);
  RecordProperty("rms_before", std::to_string(before));
  RecordProperty("rms_after", std::to_string(after));
  EXPECT_LT(after, 0.7 * before) << before << " -> " << after;
}

}  // namespace
