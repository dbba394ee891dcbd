// The CineForm frame encoder, for 10-bit YUV 4:2:2 and 12-bit Bayer: per channel a three-level
// forward 2/6 wavelet, quantisers per band by quality index, the band code, and the tag stream.
// Channels are transformed and bands coded in parallel into buffers of their own, then laid
// out in order, so the bytes do not depend on the thread count.
#include <algorithm>
#include <new>

#include "base/diag.h"
#include "base/parallel.h"
#include "codecs/cineform.h"

namespace {

constexpr int kMaxChannels = 4;
constexpr size_t kRowGrain = 16;
constexpr size_t kColumnGrain = 64;
constexpr size_t kHeaderRoom = 65536;

int stride8(int w) { return (w + 7) & ~7; }

struct EncChannel {
  int cw = 0, hp = 0;  // the coded image; the lowpass band is cw/8 x hp/8
  std::vector<int16_t> image, row_low, row_high, ll1, ll2, lowpass;
  std::array<std::vector<int16_t>, kCfhdBands> bands;
  std::array<std::vector<uint8_t>, kCfhdBands> coded;
  std::array<int64_t, kCfhdBands> coded_size{};
  std::array<int, kCfhdBands> quantisers{};
};

// The big-endian tag stream, refusing to pass the end of its buffer.
class StreamWriter {
 public:
  explicit StreamWriter(std::span<uint8_t> out) : out_(out) {}
  void u16(uint32_t v) {
    if (!room(2)) return;
    out_[at_++] = uint8_t(v >> 8);
    out_[at_++] = uint8_t(v);
  }
  void tag(int tag, uint32_t value) {
    u16(uint16_t(int16_t(tag)));
    u16(value);
  }
  void bytes(std::span<const uint8_t> b) {
    if (!room(b.size())) return;
    std::copy(b.begin(), b.end(), out_.begin() + ptrdiff_t(at_));
    at_ += b.size();
  }
  void pad4() {
    while (ok_ && at_ % 4) {
      if (room(1)) out_[at_++] = 0;
    }
  }
  void put_u32_at(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  }
  [[nodiscard]] size_t size() const { return at_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool room(size_t n) {
    if (n > out_.size() - at_) ok_ = false;
    return ok_;
  }
  std::span<uint8_t> out_;
  size_t at_ = 0;
  bool ok_ = true;
};

// One forward level of a w x h image (stride w): its three bands (stride8 of w/2) and the low
// image (w/2 x h/2, stride w/2). bands[] are, in the stream's order for the level: row-high
// column-low, row-low column-high, row-high column-high.
void forward_level(const int16_t* image, int w, int h, EncChannel& c, int16_t* low_out, int16_t* band_hl,
                   int16_t* band_lh, int16_t* band_hh) {
  const int half = w / 2;
  const int bs = stride8(half);
  int16_t* rl = c.row_low.data();
  int16_t* rh = c.row_high.data();
  base::parallel_for_ranges(size_t(h), kRowGrain, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      cfhd::forward_lines(image + ptrdiff_t(y) * w, 1, rl + ptrdiff_t(y) * half, 1, rh + ptrdiff_t(y) * half, 1, half,
                          1);
    }
  });
  base::parallel_for_ranges(size_t(half), kColumnGrain, [&](size_t x0, size_t x1) {
    const int lanes = int(x1 - x0);
    cfhd::forward_lines(rh + x0, half, band_hl + x0, bs, band_hh + x0, bs, h / 2, lanes);
    cfhd::forward_lines(rl + x0, half, low_out + x0, half, band_lh + x0, bs, h / 2, lanes);
  });
}

// `scale_coarsest`: the coarsest level's input is scaled down by 4 too (12-bit samples).
void transform(EncChannel& c, bool scale_coarsest) {
  auto band = [&](int b) { return c.bands[size_t(b - 1)].data(); };
  forward_level(c.image.data(), c.cw, c.hp, c, c.ll1.data(), band(7), band(8), band(9));
  // The middle level's input is scaled down by 4; the decoder's prescale shift undoes it.
  for (int16_t& v : c.ll1) v = int16_t(v / 4);
  forward_level(c.ll1.data(), c.cw / 2, c.hp / 2, c, c.ll2.data(), band(4), band(5), band(6));
  if (scale_coarsest) {
    for (int16_t& v : c.ll2) v = int16_t(v / 4);
  }
  forward_level(c.ll2.data(), c.cw / 4, c.hp / 4, c, c.lowpass.data(), band(1), band(2), band(3));
}

void quantise(int16_t* band, int w, int h, int q) {
  const int factor = 32768 / q;
  const int stride = stride8(w);
  for (int y = 0; y < h; ++y) {
    int16_t* row = band + ptrdiff_t(y) * stride;
    for (int x = 0; x < w; ++x) {
      const int v = row[x];
      const int r = v >= 0 ? (factor * v + 16384) / 32768 : (factor * v - 16384) / 32768;
      row[x] = int16_t(std::clamp(r, -32768, 32767));
    }
  }
}

}  // namespace

struct CfhdEncoder {
  int width = 0, height = 0, quality = 0;
  int format = cfhd_yuv422;
  int channel_count = 3;
  int channel_height = 0;  // rows of picture in each channel; coded as a multiple of 8
  std::array<EncChannel, kMaxChannels> channels;
};

void CfhdEncoderDeleter::operator()(CfhdEncoder* encoder) const { delete encoder; }

size_t cfhd_encode_capacity(int width, int height) {
  const size_t hp = size_t((height + 15) & ~15);
  // Two samples per pixel over the channels of either format; no code takes more than 4 bytes
  // a sample.
  return size_t(width) * hp * 2 * 4 + kHeaderRoom;
}

CfhdEncoderPtr cfhd_encoder_create(int width, int height, int quality, int encoded_format) {
  const bool bayer = encoded_format == cfhd_bayer;
  // Every channel's lowpass band needs 3 x 3 samples: 4:2:2 colour differences are W/2 wide,
  // Bayer channels W/2 x H/2.
  const int min_height = bayer ? 48 : 32;
  if ((encoded_format != cfhd_yuv422 && !bayer) || width % 16 != 0 || width < 48 || height < min_height ||
      (bayer && height % 2 != 0) || width > kCfhdMaxDimension || height > kCfhdMaxDimension || quality < 0 ||
      quality > kCfhdMaxQuality) {
    base::diag(
        "cineform_enc: cannot encode %dx%d at quality %d as format %d (width a multiple of 16 from 48, "
        "height from %d, up to %d; quality 0..%d)\n",
        width, height, quality, encoded_format, min_height, kCfhdMaxDimension, kCfhdMaxQuality);
    return nullptr;
  }
  CfhdEncoderPtr e(new (std::nothrow) CfhdEncoder);
  if (!e) return nullptr;
  e->width = width;
  e->height = height;
  e->quality = quality;
  e->format = encoded_format;
  e->channel_count = bayer ? 4 : 3;
  e->channel_height = bayer ? height / 2 : height;
  try {
    for (int k = 0; k < e->channel_count; ++k) {
      EncChannel& c = e->channels[size_t(k)];
      c.cw = bayer || k > 0 ? width / 2 : width;
      c.hp = (e->channel_height + 7) & ~7;
      const size_t area = size_t(c.cw) * size_t(c.hp);
      c.image.resize(area);
      c.row_low.resize(area / 2);
      c.row_high.resize(area / 2);
      c.ll1.resize(area / 4);
      c.ll2.resize(area / 16);
      c.lowpass.resize(area / 64);
      for (int b = 1; b <= kCfhdBands; ++b) {
        const int level = (b - 1) / 3;  // 0 the coarsest
        const int bw = (c.cw / 8) << level, bh = (c.hp / 8) << level;
        const size_t samples = size_t(stride8(bw)) * size_t(bh);
        c.bands[size_t(b - 1)].assign(samples, 0);
        c.coded[size_t(b - 1)].resize(samples * 4 + 16);
        c.quantisers[size_t(b - 1)] = cfhd::quantiser(quality, k, b);
      }
    }
  } catch (const std::bad_alloc&) {
    base::diag("cineform_enc: cannot allocate the work buffers of a %dx%d frame\n", width, height);
    return nullptr;
  }
  return e;
}

namespace {

int64_t encode_channels(CfhdEncoder* e, std::span<uint8_t> destination);

}  // namespace

int64_t cfhd_encode_frame(CfhdEncoder* e, const CfhdPlanes& planes, std::span<uint8_t> destination) {
  if (!e || e->format != cfhd_yuv422 || !planes.plane[0] || !planes.plane[1] || !planes.plane[2]) return -1;
  // Channel 0 is Y, 1 is Cr, 2 is Cb.
  constexpr std::array<int, 3> kPlaneOf = {0, 2, 1};
  base::parallel_for(3, [&](size_t k) {
    EncChannel& c = e->channels[k];
    const int p = kPlaneOf[k];
    for (int y = 0; y < c.hp; ++y) {
      const uint16_t* src =
          planes.plane[size_t(p)] + size_t(std::min(y, e->channel_height - 1)) * planes.stride[size_t(p)];
      std::copy(src, src + c.cw, c.image.begin() + ptrdiff_t(y) * c.cw);
    }
  });
  return encode_channels(e, destination);
}

int64_t cfhd_encode_mosaic(CfhdEncoder* e, const uint16_t* mosaic, std::span<uint8_t> destination) {
  if (!e || e->format != cfhd_bayer || !mosaic) return -1;
  // G, R-G, B-G and the green difference at 12 bits, the differences centred on 2048, as the
  // decoder's reconstruction takes them.
  constexpr int kMid = 2048;
  const size_t w = size_t(e->width);
  const int cw = e->channels[0].cw, hp = e->channels[0].hp;
  base::parallel_for_ranges(size_t(hp), kRowGrain, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const size_t r = std::min(y, size_t(e->channel_height - 1));
      const uint16_t* top = mosaic + 2 * r * w;
      const uint16_t* bottom = top + w;
      for (int q = 0; q < cw; ++q) {
        const int R = top[2 * q] >> 4, G1 = top[2 * q + 1] >> 4, G2 = bottom[2 * q] >> 4, B = bottom[2 * q + 1] >> 4;
        const int g = (G1 + G2) >> 1;
        const size_t i = y * size_t(cw) + size_t(q);
        e->channels[0].image[i] = int16_t(g);
        e->channels[1].image[i] = int16_t(std::clamp(((R - g) >> 1) + kMid, 0, 4095));
        e->channels[2].image[i] = int16_t(std::clamp(((B - g) >> 1) + kMid, 0, 4095));
        e->channels[3].image[i] = int16_t(std::clamp(((G1 - G2) >> 1) + kMid, 0, 4095));
      }
    }
  });
  return encode_channels(e, destination);
}

namespace {

int64_t encode_channels(CfhdEncoder* e, std::span<uint8_t> destination) {
  const int channels = e->channel_count;
  const bool bayer = e->format == cfhd_bayer;
  base::parallel_for(size_t(channels), [&](size_t k) { transform(e->channels[k], bayer); });
  base::parallel_for(size_t(channels * kCfhdBands), [&](size_t task) {
    EncChannel& c = e->channels[task / kCfhdBands];
    const int b = int(task % kCfhdBands);
    const int level = b / 3;
    const int bw = (c.cw / 8) << level, bh = (c.hp / 8) << level;
    quantise(c.bands[size_t(b)].data(), bw, bh, c.quantisers[size_t(b)]);
    c.coded_size[size_t(b)] = cfhd::encode_band(c.bands[size_t(b)].data(), stride8(bw), bw, bh, c.coded[size_t(b)]);
  });

  StreamWriter s(destination);
  s.tag(1, 9);                   // sample type: a frame
  s.tag(2, uint32_t(channels));  // the channel size table follows
  const size_t size_table = s.size();
  for (int k = 0; k < channels; ++k) {
    s.u16(0);
    s.u16(0);
  }
  s.tag(10, 0);  // transform type: spatial
  s.tag(11, 1);  // frames
  s.tag(12, uint32_t(channels));
  s.tag(84, uint32_t(e->format));
  s.tag(13, 3);   // wavelets
  s.tag(14, 10);  // subbands
  s.tag(15, 2);   // spatial transforms
  s.tag(16, 3);   // first wavelet
  // The size of channel 0 (for Bayer a quarter of the mosaic).
  s.tag(20, uint32_t(e->channels[0].cw));
  s.tag(21, uint32_t(e->channels[0].hp));
  s.tag(-85, uint32_t(e->channel_height));  // display height: decoders drop the rows added to reach a multiple of 8
  s.tag(70, bayer ? 12 : 10);               // precision
  // Prescale: shift 2 at the middle level (and for 12 bits at the coarsest), undoing the divisions
  // in transform().
  s.tag(83, bayer ? 0x2800 : 0x2000);
  s.tag(68, 1);  // progressive
  for (int k = 0; k < channels; ++k) {
    const EncChannel& c = e->channels[size_t(k)];
    if (k > 0) {
      s.tag(1, 3);
      s.tag(62, uint32_t(k));
    }
    s.tag(4, 0x1a4a);
    const size_t start = s.size();
    const int w0 = c.cw / 8, h0 = c.hp / 8;
    s.tag(25, 0);  // lowpass subband
    s.tag(26, kCfhdLevels);
    s.tag(27, uint32_t(w0));
    s.tag(28, uint32_t(h0));
    s.tag(33, 0);   // pixel offset
    s.tag(34, 1);   // lowpass quantisation
    s.tag(35, 16);  // lowpass precision
    s.tag(4, 0x0f0f);
    for (const int16_t v : c.lowpass) s.u16(uint16_t(v));
    s.pad4();  // decoders resume reading tags at a multiple of 4
    s.tag(4, 0x1b4b);
    for (int l = 0; l < kCfhdLevels; ++l) {
      const int w = w0 << l, h = h0 << l;
      s.tag(4, 0x0d0d);
      s.tag(37, l < 2 ? 3 : 5);  // wavelet type
      s.tag(38, uint32_t(3 - l));
      s.tag(39, uint32_t(3 - l));
      s.tag(40, 4);  // bands
      s.tag(41, uint32_t(w));
      s.tag(42, uint32_t(h));
      s.tag(43, 0);
      s.tag(44, 0);
      s.tag(45, 1);
      s.tag(46, 1);
      for (int i = 1; i <= 3; ++i) {
        const int b = 3 * l + i;
        s.tag(4, 0x0e0e);
        s.tag(48, uint32_t(i));
        s.tag(72, 1);  // code book
        s.tag(49, uint32_t(w));
        s.tag(50, uint32_t(h));
        s.tag(51, uint32_t(b));
        s.tag(52, 3);  // band encoding
        s.tag(53, uint32_t(c.quantisers[size_t(b - 1)]));
        s.tag(54, 1);
        s.tag(55, 0);
        const int64_t n = c.coded_size[size_t(b - 1)];
        if (n < 0) return -3;
        s.bytes(std::span(c.coded[size_t(b - 1)]).first(size_t(n)));
        s.pad4();
        s.tag(56, 0);
      }
      s.tag(4, 0x0c0c);
    }
    if (!s.ok()) return -3;
    s.put_u32_at(size_table + 4 * size_t(k), uint32_t(s.size() - start));
  }
  s.tag(18, 0);  // group trailer
  return s.ok() ? int64_t(s.size()) : -3;
}

}  // namespace
