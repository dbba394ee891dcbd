// The CineForm frame decoder. A first pass walks the tag stream on one thread and notes where
// every band lies (a band runs from its header tag to the trailer tag after it); the bands are
// then decoded in parallel, and each channel's wavelet is inverted level by level with its
// rows and columns spread over the pool.
#include <algorithm>
#include <new>
#include <string>

#include "base/byte_reader.h"
#include "base/diag.h"
#include "base/parallel.h"
#include "codecs/cineform.h"

namespace {

// Tags of the stream this decoder acts on.
enum Tag : int {
  kSampleType = 1,
  // The value counts 32-bit words of table that follow, which have to be stepped over or they
  // would be read as tags.
  kSampleIndexTable = 2,
  kMarker = 4,
  kTransformType = 10,
  kChannelCount = 12,
  kLevels = 26,
  kLowpassWidth = 27,
  kLowpassHeight = 28,
  kLowpassQuantiser = 34,
  kBandWidth = 49,
  kBandHeight = 50,
  kBandNumber = 51,
  kBandEncoding = 52,
  kQuantiser = 53,
  kBandHeader = 55,
  kBandTrailer = 56,
  kChannelNumber = 62,
  kPrecision = 70,
  kBandCodingFlags = 72,
  kPeakLevel = 74,
  kBandSecondPass = 82,
  kPrescale = 83,
  kEncodedFormat = 84,
};
constexpr uint16_t kLowpassMarker = 0x0f0f;
constexpr int kSampleTypeGroup = 1;  // a group of frames under a temporal transform
// Bands with this encoding hold plain magnitudes, which are scaled by the quantiser without being
// expanded first.
constexpr int kLosslessBandEncoding = 5;
constexpr int kCodebookDefault = 1;  // the code of magnitudes 1..255, runs and band end
// Chunk tags whose value counts the 32-bit words that follow them.
constexpr int kSmallChunkFirst = 0x4000, kSmallChunkLast = 0x40ff;

// One highpass band as the tag walk found it. Nothing is decoded yet: begin and end delimit a
// half-open byte range of the frame, which must therefore stay alive until the bands are decoded.
struct BandRef {
  size_t begin = 0;  // the coded bits, in the frame
  size_t end = 0;
  bool trailer = false;  // end is a trailer tag, not the end of the data
  int width = 0;
  int height = 0;
  int quantiser = 1;
  bool lossless = false;
  bool present = false;
};

struct ChannelRef {
  // Set only once the samples are known to lie inside the frame, so the decoding task can read
  // them without another bounds check.
  bool has_lowpass = false;
  size_t lowpass_offset = 0;
  int lowpass_width = 0;
  int lowpass_height = 0;
  int lowpass_quantiser = 1;
  std::array<BandRef, kCfhdBands> bands;
};

// The result of the tag walk. The defaults stand for tags the stream leaves out; a missing encoded
// format stays 0 and is refused later, while precision falls back to 10 bits.
struct ParsedFrame {
  int encoded_format = 0;
  int channel_count = 0;  // 0 until the stream says
  int precision = 10;
  int prescale = 0;
  std::array<ChannelRef, kCfhdMaxChannels> channels;
};

int channels_of(int encoded_format) { return encoded_format == cfhd_bayer ? 4 : 3; }

// The size of channel c's image in a width x height frame.
void channel_size(int encoded_format, int c, int width, int height, int* cw, int* ch) {
  *cw = width;
  *ch = height;
  // A Bayer channel holds one sample per quad, so a 4000x3000 frame has four channels of
  // 2000x1500. Chroma of 4:2:2 is halved in width only.
  if (encoded_format == cfhd_bayer) {
    *cw = width / 2;
    *ch = height / 2;
  } else if (encoded_format == cfhd_yuv422 && c > 0) {
    *cw = width / 2;
  }
}

// Reads one four-byte tag and value pair. The tag is sign-extended, so the bytes ff c8 come out as
// -56; the result is false when the pair runs past the data.
bool be16_at(std::span<const uint8_t> d, size_t at, int* tag, uint16_t* value) {
  base::ByteReader r(d, base::ByteOrder::big);
  r.seek(at);
  *tag = int16_t(r.u16());
  *value = r.u16();
  return r.ok();
}

// Rounds up to the stream's four-byte step: 18 becomes 20 and 20 stays.
size_t round4(size_t n) { return (n + 3) & ~size_t(3); }

// Where a band's coded bits end: the next trailer tag (56 or -56, value 0) at a tag position.
size_t find_trailer(std::span<const uint8_t> d, size_t from, bool* found) {
  for (size_t at = from; at + 4 <= d.size(); at += 4) {
    const uint8_t* p = d.data() + at;
    const int tag = int16_t(uint16_t(p[0] << 8 | p[1]));
    if ((tag == kBandTrailer || tag == -kBandTrailer) && p[2] == 0 && p[3] == 0) {
      *found = true;
      return at;
    }
  }
  *found = false;
  // Without a trailer the band is taken to reach the end of the data, and the later comparison of
  // its length with the trailer's position is left out.
  return d.size();
}

// The tag walk; fills `f` and returns 0, or -1 after one line.
int parse(std::span<const uint8_t> d, ParsedFrame* f) {
  // Tags act as assignments to this state, and a band header takes a snapshot of it. Size,
  // quantiser and encoding therefore carry over to later bands until a tag changes them, while the
  // band number is cleared at each channel tag and the code book after each band.
  int channel = 0, band = 0, band_width = 0, band_height = 0, quantiser = 1, codebook = 0;
  bool lossless = false;
  size_t at = 0;
  while (at + 4 <= d.size()) {
    int signed_tag = 0;
    uint16_t value = 0;
    (void)be16_at(d, at, &signed_tag, &value);
    at += 4;
    const int tag = signed_tag < 0 ? -signed_tag : signed_tag;  // a negative tag is an optional one
    if (tag >= kSmallChunkFirst && tag <= kSmallChunkLast) {
      // The chunk's payload is not tags. A count that leads past the end just ends the walk, and
      // the geometry check then reports whatever was not found.
      at += size_t(value) * 4;
      continue;
    }
    switch (tag) {
      case kSampleType:
        if (value == kSampleTypeGroup) {
          base::diag("cineform_dec: groups of frames (temporal transform) are not supported\n");
          return -1;
        }
        break;
      case kSampleIndexTable:
        at += size_t(value) * 4;
        break;
      case kTransformType:
        if (value != 0) {
          base::diag("cineform_dec: transform type %u is not supported\n", unsigned(value));
          return -1;
        }
        break;
      case kChannelCount:
        // The upper bound matches the size of the channels array, which the count is later used to
        // limit.
        if (value < 1 || value > kCfhdMaxChannels) {
          base::diag("cineform_dec: channel count %u is outside 1..%d\n", unsigned(value), kCfhdMaxChannels);
          return -1;
        }
        f->channel_count = value;
        break;
      case kLevels:
        if (value != kCfhdLevels) {
          base::diag("cineform_dec: %u wavelet levels are not supported (only %d)\n", unsigned(value), kCfhdLevels);
          return -1;
        }
        break;
      case kLowpassWidth:
        f->channels[size_t(channel)].lowpass_width = value;
        break;
      case kLowpassHeight:
        f->channels[size_t(channel)].lowpass_height = value;
        break;
      case kLowpassQuantiser:
        f->channels[size_t(channel)].lowpass_quantiser = value;
        break;
      case kBandWidth:
        band_width = value;
        break;
      case kBandHeight:
        band_height = value;
        break;
      case kBandNumber:
        if (value < 1 || value > kCfhdBands) {
          base::diag("cineform_dec: band number %u is outside 1..%d\n", unsigned(value), kCfhdBands);
          return -1;
        }
        band = value;
        break;
      case kBandEncoding:
        if (value < 1 || value > kLosslessBandEncoding) {
          base::diag("cineform_dec: band encoding %u is not one of 1..5\n", unsigned(value));
          return -1;
        }
        lossless = value == kLosslessBandEncoding;
        break;
      case kQuantiser:
        quantiser = value;
        break;
      case kChannelNumber:
        // The array bound holds in all cases; the stream's own count can only be applied if it
        // came earlier.
        if (value >= kCfhdMaxChannels || (f->channel_count > 0 && value >= f->channel_count)) {
          base::diag("cineform_dec: channel number %u is past the stream's channels\n", unsigned(value));
          return -1;
        }
        channel = value;
        // Forces the new channel to name its band before any band data, so a stale number cannot
        // direct data to the wrong slot.
        band = 0;
        break;
      case kPrecision:
        if (value != 10 && value != 12) {
          base::diag("cineform_dec: precision of %u bits is not supported (10 or 12)\n", unsigned(value));
          return -1;
        }
        f->precision = value;
        break;
      case kBandCodingFlags:
        // The low four bits select the code book and bit 4 marks difference coding, so a value of
        // 1 passes and 0x11 is refused.
        codebook = value & 0xf;
        if (value & 0x10) {
          base::diag("cineform_dec: difference-coded bands are not supported\n");
          return -1;
        }
        break;
      case kPeakLevel:
        // Only the optional, negative form of the tag with a nonzero value is refused; other forms
        // are ignored.
        if (signed_tag < 0 && value != 0) {
          base::diag("cineform_dec: peak tables are not supported\n");
          return -1;
        }
        break;
      case kBandSecondPass:
        base::diag("cineform_dec: second-pass bands are not supported\n");
        return -1;
      case kPrescale:
        f->prescale = value;
        break;
      case kEncodedFormat:
        if (value != cfhd_yuv422 && value != cfhd_bayer && value != cfhd_rgb444) {
          base::diag("cineform_dec: encoded format %u is not supported\n", unsigned(value));
          return -1;
        }
        f->encoded_format = value;
        break;
      case kMarker: {
        if (value != kLowpassMarker) break;
        ChannelRef& c = f->channels[size_t(channel)];
        const size_t count = size_t(c.lowpass_width) * size_t(c.lowpass_height);
        // The lowpass size tags must precede the marker, since the sizes start at 0 and would be
        // refused here. The subtraction cannot wrap, because the loop condition guaranteed the
        // four bytes just passed.
        if (c.lowpass_width < 3 || c.lowpass_height < 3 || count * 2 > d.size() - at) {
          base::diag("cineform_dec: channel %d's %dx%d lowpass band does not fit in the frame\n", channel,
                     c.lowpass_width, c.lowpass_height);
          return -1;
        }
        c.has_lowpass = true;
        c.lowpass_offset = at;
        // Samples take two bytes, so an odd count needs padding to reach the next tag: 3x3 samples
        // are 18 bytes and the walk moves on by 20.
        at = round4(at + count * 2);
        break;
      }
      case kBandHeader: {
        if (band == 0) {
          base::diag("cineform_dec: band data before a band number in channel %d\n", channel);
          return -1;
        }
        if (codebook != kCodebookDefault) {
          base::diag("cineform_dec: band %d of channel %d uses code book %d, which is not supported\n", band, channel,
                     codebook);
          return -1;
        }
        BandRef& b = f->channels[size_t(channel)].bands[size_t(band - 1)];
        // A band that appears twice replaces the earlier reference completely.
        b = BandRef{};
        b.begin = at;
        b.end = find_trailer(d, at, &b.trailer);
        b.width = band_width;
        b.height = band_height;
        b.quantiser = quantiser;
        b.lossless = lossless;
        b.present = true;
        // Continues at the trailer itself, which is then read as an ordinary tag and falls into
        // the default case.
        at = b.end;
        codebook = 0;  // each band names its code book
        break;
      }
      default:
        break;
    }
  }
  return 0;
}

// Buffers of one channel, kept from frame to frame. No channel touches another's, which is what
// lets the channels be reconstructed in parallel without locks.
struct ChannelWork {
  int w0 = 0, h0 = 0;  // lowpass size; the image is 8 w0 x 8 h0
  std::vector<int16_t> lowpass;
  std::array<std::vector<int16_t>, kCfhdBands> bands;
  // a and b hold the vertical results of whichever level is being inverted, so the levels of one
  // channel must run one after another.
  std::vector<int16_t> a, b, level1, level2, image;
};

// Coded rows are padded to a multiple of 8 samples, so a band 60 wide has a stride of 64. Buffer
// sizes, decoding and the inverse transform all have to use this same stride.
int stride8(int w) { return (w + 7) & ~7; }

}  // namespace

// The work buffers belong to the decoder and are overwritten by each frame, so one decoder must
// not be used by two calls at once.
struct CfhdDecoder {
  int width = 0;
  int height = 0;
  std::array<ChannelWork, kCfhdMaxChannels> work;
};

void CfhdDecoderDeleter::operator()(CfhdDecoder* decoder) const { delete decoder; }

CfhdDecoderPtr cfhd_decoder_create(int width, int height) {
  // The product is formed in 64 bits, so large sides cannot overflow before they are compared with
  // the pixel limit.
  if (width < 1 || height < 1 || width > kCfhdMaxDimension || height > kCfhdMaxDimension ||
      int64_t(width) * height > kCfhdMaxPixels) {
    return nullptr;
  }
  // Allocation failure gives null instead of an exception. The work buffers are not made here but
  // by the first frame, whose lowpass sizes determine them.
  CfhdDecoderPtr decoder(new (std::nothrow) CfhdDecoder);
  if (!decoder) return nullptr;
  decoder->width = width;
  decoder->height = height;
  return decoder;
}

size_t cfhd_decoded_samples(int encoded_format, int width, int height) {
  const size_t pixels = size_t(width) * size_t(height);
  switch (encoded_format) {
    case cfhd_yuv422:
      // One full luma plane and two chroma planes of half width: 1920x1080 needs 4,147,200
      // samples.
      return pixels * 2;
    case cfhd_rgb444:
      return pixels * 3;
    case cfhd_bayer:
      return pixels;
    default:
      return 0;
  }
}

// Reads only as far as the first lowpass marker and decodes nothing. On failure info is left as it
// was and no diagnostic is printed; info may be null.
int cfhd_sniff(std::span<const uint8_t> frame, CfhdStreamInfo* info) {
  CfhdStreamInfo found;
  for (size_t at = 0; at + 4 <= frame.size();) {
    int tag = 0;
    uint16_t value = 0;
    (void)be16_at(frame, at, &tag, &value);
    at += 4;
    if (tag == kSampleIndexTable) at += size_t(value) * 4;
    if (tag == kChannelCount) found.channel_count = value;
    if (tag == kEncodedFormat) found.encoded_format = value;
    if (tag == kMarker && value == kLowpassMarker) break;  // the header ends at the first band
  }
  if (found.encoded_format == 0) return -1;
  // The channel count follows from the format when the stream does not state it, while a missing
  // format cannot be replaced.
  if (found.channel_count == 0) found.channel_count = channels_of(found.encoded_format);
  if (info) *info = found;
  return 0;
}

namespace {

// Checks what the tag walk found against the frame it must fill; 0 or -1 after one line.
int check_geometry(const ParsedFrame& f, int width, int height) {
  if (f.encoded_format == 0) {
    base::diag("cineform_dec: the frame names no encoded format\n");
    return -1;
  }
  const int needed = channels_of(f.encoded_format);
  // A count of 0 means the stream gave none, which is accepted; the loop below still demands the
  // data of each needed channel.
  if (f.channel_count != 0 && f.channel_count != needed) {
    base::diag("cineform_dec: encoded format %d needs %d channels, the frame has %d\n", f.encoded_format, needed,
               f.channel_count);
    return -1;
  }
  if ((f.encoded_format == cfhd_bayer && (width % 2 || height % 2)) || (f.encoded_format == cfhd_yuv422 && width % 2)) {
    base::diag("cineform_dec: a %dx%d frame cannot hold encoded format %d\n", width, height, f.encoded_format);
    return -1;
  }
  for (int c = 0; c < needed; ++c) {
    const ChannelRef& ch = f.channels[size_t(c)];
    if (!ch.has_lowpass) {
      base::diag("cineform_dec: ch%d missing lowpass data\n", c);
      return -1;
    }
    int cw = 0, chh = 0;
    channel_size(f.encoded_format, c, width, height, &cw, &chh);
    // Three levels each double both sides, hence the factor 8. For a channel 1080 high, 135 or 136
    // lowpass rows give 1080 or 1088 and pass, while 137 give 1096 and are refused.
    const int iw = ch.lowpass_width * 8, ih = ch.lowpass_height * 8;
    // Coded channels are whole multiples of 8, at most one step of 8 (or 16 for the rows of
    // 4:2:2 chroma pairs) beyond the picture.
    if (iw < cw || iw >= cw + 16 || ih < chh || ih >= chh + 16) {
      base::diag("cineform_dec: channel %d codes %dx%d samples for a %dx%d picture\n", c, iw, ih, cw, chh);
      return -1;
    }
    for (int b = 1; b <= kCfhdBands; ++b) {
      const BandRef& band = ch.bands[size_t(b - 1)];
      // Three bands belong to each level. With a lowpass 240 wide, bands 1 to 3 must be 240 wide,
      // bands 4 to 6 480 and bands 7 to 9 960.
      const int level = (b - 1) / 3;  // 0 the coarsest
      const int bw = ch.lowpass_width << level, bh = ch.lowpass_height << level;
      if (!band.present) {
        base::diag("cineform_dec: channel %d has no band %d\n", c, b);
        return -1;
      }
      // The band buffers are sized from the lowpass band but filled using the band's own size, so
      // this equality is what keeps decoding within them.
      if (band.width != bw || band.height != bh) {
        base::diag("cineform_dec: band %d of channel %d is %dx%d, its level needs %dx%d\n", b, c, band.width,
                   band.height, bw, bh);
        return -1;
      }
    }
  }
  return 0;
}

// Keeps the buffers when the lowpass size is unchanged, so frames of a clip reuse them. On failure
// the channel is left empty with size 0x0, and the next frame tries again.
bool ensure_buffers(ChannelWork& w, int w0, int h0) {
  if (w.w0 == w0 && w.h0 == h0) return true;
  try {
    // Releases the old buffers before allocating, so both sets never have to fit in memory
    // together.
    w = ChannelWork{};
    const size_t a0 = size_t(w0) * size_t(h0);
    w.lowpass.resize(a0);
    for (int b = 0; b < kCfhdBands; ++b) {
      // Here b counts from 0, so b / 3 gives the same level as (b - 1) / 3 in the geometry check.
      const int level = b / 3;
      w.bands[size_t(b)].resize(size_t(stride8(w0 << level)) * size_t(h0 << level));
    }
    w.a.resize(a0 * 32);  // the finest level's vertical results: 4 w0 x 8 h0
    w.b.resize(a0 * 32);
    // Each level doubles both sides, so the areas grow from 4 to 16 to 64 times the lowpass area.
    w.level1.resize(a0 * 4);
    w.level2.resize(a0 * 16);
    w.image.resize(a0 * 64);
  } catch (const std::bad_alloc&) {
    w = ChannelWork{};
    return false;
  }
  // Recorded last, so a matching size implies that all buffers exist.
  w.w0 = w0;
  w.h0 = h0;
  return true;
}

constexpr size_t kColumnGrain = 64;
constexpr size_t kRowGrain = 16;

// One level: the low image (w x h, stride ls) and the level's three bands give a 2w x 2h image.
void inverse_level(const int16_t* low, ptrdiff_t ls, ChannelWork& work, int level, int w, int h, int16_t* out,
                   int shift, int clip_bits) {
  const int bs = stride8(w);
  const int16_t* b1 = work.bands[size_t(3 * level)].data();
  const int16_t* b2 = work.bands[size_t(3 * level + 1)].data();
  const int16_t* b3 = work.bands[size_t(3 * level + 2)].data();
  int16_t* a = work.a.data();
  int16_t* b = work.b.data();
  // The vertical pass: the low image joins with the second band into a, and the first band with
  // the third into b, each w wide and 2h high. Tasks take separate column ranges, so their writes
  // do not overlap.
  base::parallel_for_ranges(size_t(w), kColumnGrain, [&](size_t x0, size_t x1) {
    const int lanes = int(x1 - x0);
    cfhd::inverse_lines(low + x0, ls, b2 + x0, bs, a + x0, w, h, lanes, 0);
    cfhd::inverse_lines(b1 + x0, bs, b3 + x0, bs, b + x0, w, h, lanes, 0);
  });
  const int ow = 2 * w;
  // The horizontal pass joins row y of a and b into an output row of 2w samples. It needs whole
  // rows, so it can start only when all column ranges are finished.
  base::parallel_for_ranges(size_t(2 * h), kRowGrain, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      int16_t* const row = out + ptrdiff_t(y) * ow;
      // When a shift follows, clipping is put off until after it; clipped first, a value could
      // leave the range again when multiplied.
      cfhd::inverse_lines(a + ptrdiff_t(y) * w, 1, b + ptrdiff_t(y) * w, 1, row, 1, w, 1, shift > 0 ? 0 : clip_bits);
      if (shift > 0) {
        const int top = clip_bits > 0 ? (1 << clip_bits) - 1 : 0;
        for (int x = 0; x < ow; ++x) {
          // With a shift of 2 and 10 bits, 300 becomes 1200 and is clipped to 1023.
          const int16_t v = int16_t(row[x] * (1 << shift));
          row[x] = clip_bits > 0 ? int16_t(std::clamp(int(v), 0, top)) : v;
        }
      }
    }
  });
}

void reconstruct(ChannelWork& w, int prescale, int precision) {
  // Prescale shifts, two bits a level: bits 11..10 the coarsest, 15..14 the finest.
  const auto shift = [&](int level) { return (prescale >> (10 + 2 * level)) & 3; };
  // Each output is the next level's low image, with rows packed at its own width. Only the last
  // call clips, because the earlier results are still wavelet input. A prescale of 0x2800, for
  // instance, shifts the first two levels by 2 and the finest by 0.
  inverse_level(w.lowpass.data(), w.w0, w, 0, w.w0, w.h0, w.level1.data(), shift(0), 0);
  inverse_level(w.level1.data(), 2 * w.w0, w, 1, 2 * w.w0, 2 * w.h0, w.level2.data(), shift(1), 0);
  inverse_level(w.level2.data(), 4 * w.w0, w, 2, 4 * w.w0, 4 * w.h0, w.image.data(), shift(2), precision);
}

void copy_plane(const ChannelWork& w, int cw, int ch, uint16_t* out) {
  // Image rows keep the coded width, which can exceed the picture's, so the source step differs
  // from the packed output step and the surplus columns are dropped. Samples stay at the stream's
  // precision, unlike the Bayer output.
  const size_t iw = size_t(w.w0) * 8;
  for (int y = 0; y < ch; ++y) {
    const int16_t* row = w.image.data() + size_t(y) * iw;
    std::copy(row, row + cw, out + size_t(y) * size_t(cw));
  }
}

// The four channels of a Bayer stream are G, R-G, B-G and the difference of the two greens,
// each centred on half the range; the mosaic is RGGB at 16-bit scale.
void assemble_bayer(const std::array<ChannelWork, kCfhdMaxChannels>& work, int width, int height, int precision,
                    uint16_t* mosaic) {
  // For 10 bits the centre is 512 and the scale 64; for 12 bits they are 2048 and 16.
  const int mid = 1 << (precision - 1);
  const int scale = 1 << (16 - precision);
  const size_t iw = size_t(work[0].w0) * 8;
  const auto out = [&](int v) { return uint16_t(std::clamp(v * scale, 0, 65535)); };
  base::parallel_for_ranges(size_t(height / 2), kRowGrain, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      uint16_t* top = mosaic + 2 * r * size_t(width);
      uint16_t* bottom = top + width;
      for (size_t q = 0; q < size_t(width / 2); ++q) {
        const size_t i = r * iw + q;
        const int g = work[0].image[i], rg = work[1].image[i], bg = work[2].image[i];
        const int gd = work[3].image[i] - mid;
        // The red and blue differences are coded at half size, hence the doubling. At 10 bits, g =
        // 400 and rg = 562 give (562 - 512) * 2 + 400 = 500, stored as 32000.
        top[2 * q] = out((rg - mid) * 2 + g);
        // The two greens lie equally far on either side of g: with g = 400 and a stored difference
        // of 522, gd is 10 and they are 410 and 390 before scaling.
        top[2 * q + 1] = out(g + gd);
        bottom[2 * q] = out(g - gd);
        bottom[2 * q + 1] = out((bg - mid) * 2 + g);
      }
    }
  });
}

}  // namespace

// Parses and checks the frame, decodes the bands, inverts the wavelets and only then writes the
// destination, so a failed call leaves destination and info untouched. Returns 0, -1 for input or
// a destination it cannot use, or -3 when the work buffers cannot be allocated.
int cfhd_decode_frame(CfhdDecoder* decoder, std::span<const uint8_t> frame, std::span<uint16_t> destination,
                      CfhdStreamInfo* info) {
  if (!decoder) return -1;
  ParsedFrame f;
  if (parse(frame, &f) != 0 || check_geometry(f, decoder->width, decoder->height) != 0) return -1;
  const int channels = channels_of(f.encoded_format);
  if (destination.size() < cfhd_decoded_samples(f.encoded_format, decoder->width, decoder->height)) {
    base::diag("cineform_dec: destination too small for encoded format %d\n", f.encoded_format);
    return -1;
  }
  for (int c = 0; c < channels; ++c) {
    const ChannelRef& ch = f.channels[size_t(c)];
    // Done for all channels before the parallel part, so the tasks find their buffers ready and
    // need not allocate them.
    if (!ensure_buffers(decoder->work[size_t(c)], ch.lowpass_width, ch.lowpass_height)) {
      base::diag("cineform_dec: cannot allocate the work buffers of a %dx%d frame\n", decoder->width, decoder->height);
      return -3;
    }
  }

  // One task per band and one per lowpass band; each records its outcome.
  constexpr int kTasksPerChannel = kCfhdBands + 1;
  // Each task writes only its own slot and the errors are reported afterwards in order, so the
  // same damage gives the same message whatever the thread timing.
  std::array<int64_t, kCfhdMaxChannels * kTasksPerChannel> used{};
  base::parallel_for(size_t(channels * kTasksPerChannel), [&](size_t task) {
    const int c = int(task) / kTasksPerChannel, b = int(task) % kTasksPerChannel;
    const ChannelRef& ch = f.channels[size_t(c)];
    ChannelWork& w = decoder->work[size_t(c)];
    // The last task number of each channel stands for its lowpass band, which is stored as plain
    // big-endian 16-bit samples.
    if (b == kCfhdBands) {
      const uint8_t* p = frame.data() + ch.lowpass_offset;
      // A quantiser of 0 or 1 leaves the samples as they are; multiplying by 0 would blank the
      // image.
      const int q = ch.lowpass_quantiser >= 2 ? ch.lowpass_quantiser : 1;
      for (size_t i = 0; i < w.lowpass.size(); ++i)
        w.lowpass[i] = int16_t(int(int16_t(p[2 * i] << 8 | p[2 * i + 1])) * q);
      return;
    }
    const BandRef& band = ch.bands[size_t(b)];
    used[task] = cfhd::decode_band(frame.subspan(band.begin, band.end - band.begin), w.bands[size_t(b)].data(),
                                   stride8(band.width), band.height, band.quantiser, band.lossless);
  });
  for (size_t task = 0; task < size_t(channels * kTasksPerChannel); ++task) {
    const int c = int(task) / kTasksPerChannel, b = int(task) % kTasksPerChannel;
    if (b == kCfhdBands) continue;
    const BandRef& band = f.channels[size_t(c)].bands[size_t(b)];
    if (used[task] < 0) {
      base::diag("cineform_dec: band %d of channel %d is damaged (a run past its end, or no end code)\n", b + 1, c);
      return -1;
    }
    // A band-end code away from the trailer means the trailer was found in the wrong place.
    if (band.trailer && round4(size_t(used[task])) != band.end - band.begin) {
      base::diag("cineform_dec: band %d of channel %d ends at byte %lld, its trailer is at %lld\n", b + 1, c,
                 static_cast<long long>(used[task]), static_cast<long long>(band.end - band.begin));
      return -1;
    }
  }

  // Reached only when every band decoded and ended where expected. Parallel loops are nested here:
  // one over the channels and, inside each level, those over columns and rows.
  base::parallel_for(size_t(channels), [&](size_t c) { reconstruct(decoder->work[c], f.prescale, f.precision); });

  const int W = decoder->width, H = decoder->height;
  uint16_t* out = destination.data();
  const size_t pixels = size_t(W) * size_t(H);
  switch (f.encoded_format) {
    case cfhd_yuv422:
      // The stream's channels are Y, Cr, Cb; the planes go out Y, Cb, Cr.
      copy_plane(decoder->work[0], W, H, out);
      copy_plane(decoder->work[2], W / 2, H, out + pixels);
      copy_plane(decoder->work[1], W / 2, H, out + pixels + pixels / 2);
      break;
    case cfhd_rgb444:
      // Channels G, R, B; planes R, G, B.
      copy_plane(decoder->work[1], W, H, out);
      copy_plane(decoder->work[0], W, H, out + pixels);
      copy_plane(decoder->work[2], W, H, out + 2 * pixels);
      break;
    // Only Bayer is left here, since the tag walk refuses unknown formats and the geometry check a
    // missing one.
    default:
      assemble_bayer(decoder->work, W, H, f.precision, out);
      break;
  }
  if (info) {
    info->encoded_format = f.encoded_format;
    info->channel_count = channels;
    info->precision = f.precision;
  }
  return 0;
}
