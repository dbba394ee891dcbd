// FFmpeg's cfhd decoder and encoder as the peers of ours: FFmpeg's movies decode here to the
// samples FFmpeg decodes, ours open in ffprobe and decode in FFmpeg to what we decode, and our
// encoder writes the frames FFmpeg's encoder writes for the same picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "formats/cineform/cineform_clip.h"
#include "tests/support/peers.h"

namespace {

// Checks our CineForm code against the ffmpeg and ffprobe programs, run as child processes that
// hand back raw samples or text on stdout. source_frames makes the test picture, which goes
// through ffmpeg_encode or write_ours into a movie; ffmpeg_decode and our_decode then turn that
// movie into flat sample vectors that must match exactly. Failed decodes come back as empty
// vectors, so the tests check sizes or emptiness before they trust a match. our_decode and
// write_ours capture stderr themselves and must be called while no other capture is open.
bool have_ffmpeg() { return base::program_on_path("ffmpeg") && base::program_on_path("ffprobe"); }

std::string size_of(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Noisy test-card frames (each frame's noise its own) as raw samples of pix_fmt.
std::vector<uint16_t> source_frames(int w, int h, int frames, const std::string& pix_fmt) {
  const base::ProcessResult r = base::run_process(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size_of(w, h) + ":rate=25,noise=alls=12:allf=t",
       "-frames:v", std::to_string(frames), "-pix_fmt", pix_fmt, "-f", "rawvideo", "pipe:1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // yuv422p10le gives two 16-bit samples per pixel and gbrp12le three, with frames back to back.
  // The bytes are copied as they are, so the host has to be little-endian like the le formats.
  std::vector<uint16_t> samples(r.out.size() / 2);
  std::memcpy(samples.data(), r.out.data(), samples.size() * 2);
  return samples;
}

// FFmpeg's decoding of a movie as raw samples, or empty when it fails.
std::vector<uint16_t> ffmpeg_decode(const std::string& path, const std::string& pix_fmt) {
  const base::ProcessResult r =
      base::run_process({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", pix_fmt, "pipe:1"});
  // ffmpeg can report decode errors and still exit with 0, so text on stderr counts as failure
  // too.
  if (r.exit_code != 0 || !r.err.empty()) return {};
  std::vector<uint16_t> samples(r.out.size() / 2);
  std::memcpy(samples.data(), r.out.data(), samples.size() * 2);
  return samples;
}

// Every frame of a movie through our reader, in the stream's own layout; empty on failure.
std::vector<uint16_t> our_decode(const std::string& path, std::string* err = nullptr) {
  testing::internal::CaptureStderr();
  CfhdClipState state;
  std::vector<uint16_t> all;
  if (cfhd_open(&state, path.c_str()) == 0) {
    // The sample count depends on the stream's format, known once the movie is open: two per pixel
    // for 4:2:2, three for RGB, one for a Bayer mosaic.
    std::vector<uint16_t> frame(cfhd_decoded_samples(state.stream.encoded_format, state.width, state.height));
    bool ok = true;
    for (int i = 0; i < state.frame_count && ok; ++i) {
      ok = cfhd_read_decoded(&state, frame) == 0;
      // A failed frame's buffer is appended as well, but the whole result is cleared below, so a
      // caller gets the full movie or nothing.
      all.insert(all.end(), frame.begin(), frame.end());
    }
    if (!ok) all.clear();
  }
  cfhd_close(&state);
  const std::string text = testing::internal::GetCapturedStderr();
  if (err) *err = text;
  return all;
}

// Raw video has no header, so pixel format, size and rate have to stand before -i, where they
// describe the input. -y lets a loop reuse one name, as the f.mov cases do. -f mov sets the
// container whatever the extension, so low.mp4 is written as mov too.
std::string ffmpeg_encode(const std::string& dir, const std::string& name, int w, int h, int frames, int quality,
                          const std::string& pix_fmt, const std::vector<uint16_t>& source) {
  const std::string raw = dir + "/" + name + ".raw", movie = dir + "/" + name;
  std::vector<uint8_t> bytes(source.size() * 2);
  std::memcpy(bytes.data(), source.data(), bytes.size());
  EXPECT_TRUE(testsupport::write_bytes(raw, bytes));
  const base::ProcessResult r = base::run_process({"ffmpeg", "-v",          "error",     "-y",
                                                   "-f",     "rawvideo",    "-pix_fmt",  pix_fmt,
                                                   "-s",     size_of(w, h), "-r",        "25",
                                                   "-i",     raw,           "-frames:v", std::to_string(frames),
                                                   "-c:v",   "cfhd",        "-quality",  std::to_string(quality),
                                                   "-f",     "mov",         movie});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return movie;
}

// Our decoder's RGB planes are R, G, B; FFmpeg's gbrp planes G, B, R.
std::vector<uint16_t> as_gbrp(const std::vector<uint16_t>& rgb, size_t pixels) {
  std::vector<uint16_t> out(rgb.size());
  // The frame count follows from the sample count: at 320 x 240, 460800 samples / 230400 = 2
  // frames. Empty input gives an empty result, which the caller's size check then reports.
  for (size_t f = 0; f < rgb.size() / (3 * pixels); ++f) {
    const uint16_t* in = rgb.data() + f * 3 * pixels;
    uint16_t* o = out.data() + f * 3 * pixels;
    std::copy(in + pixels, in + 2 * pixels, o);               // G
    std::copy(in + 2 * pixels, in + 3 * pixels, o + pixels);  // B
    std::copy(in, in + pixels, o + 2 * pixels);               // R
  }
  return out;
}

TEST(CineformPeer, FfmpegMoviesDecodeHereAsInFfmpeg) {
  REQUIRE_PEER(have_ffmpeg(), "ffmpeg and ffprobe (package ffmpeg)");
  const std::string dir = testsupport::make_temp_dir("cfhdpeer");
  const struct {
    int w, h, quality;
    const char* pix_fmt;
    const char* name;
  } kMovies[] = {
      {320, 240, 0, "yuv422p10le", "small.mov"},  {1920, 1080, 0, "yuv422p10le", "hd.mov"},
      {1280, 720, 6, "yuv422p10le", "film1.mov"}, {640, 480, 12, "yuv422p10le", "low.mp4"},
      {4096, 2160, 3, "yuv422p10le", "4k.mov"},   {320, 240, 3, "gbrp12le", "rgb.mov"},
  };
  for (const auto& m : kMovies) {
    SCOPED_TRACE(m.name);
    const std::vector<uint16_t> source = source_frames(m.w, m.h, 2, m.pix_fmt);
    const std::string movie = ffmpeg_encode(dir, m.name, m.w, m.h, 2, m.quality, m.pix_fmt, source);
    const std::vector<uint16_t> theirs = ffmpeg_decode(movie, m.pix_fmt);
    std::vector<uint16_t> ours = our_decode(movie);
    if (std::strcmp(m.pix_fmt, "gbrp12le") == 0) ours = as_gbrp(ours, size_t(m.w) * size_t(m.h));
    // Without this, two failed decodes would compare equal as empty vectors.
    ASSERT_FALSE(theirs.empty());
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs) << "decoded samples differ from FFmpeg's";
  }
}

// FFmpeg's encoder leaves out the padding after a lowpass band of an odd number of samples
// (720 x 486: the colour differences' 45 x 61), and its decoder then loses the tag stream. Such
// a movie is refused here too, with a line that says where.
TEST(CineformPeer, FfmpegsUnpaddedLowpassIsRefusedByBoth) {
  REQUIRE_PEER(have_ffmpeg(), "ffmpeg and ffprobe (package ffmpeg)");
  const std::string dir = testsupport::make_temp_dir("cfhdodd");
  const std::vector<uint16_t> source = source_frames(720, 486, 1, "yuv422p10le");
  const std::string movie = ffmpeg_encode(dir, "odd.mov", 720, 486, 1, 9, "yuv422p10le", source);
  EXPECT_TRUE(ffmpeg_decode(movie, "yuv422p10le").empty());
  std::string err;
  EXPECT_TRUE(our_decode(movie, &err).empty());
  EXPECT_NE(err.find("cineform_dec: "), std::string::npos) << err;
}

// What ffprobe says of a movie's first video stream. The rate stays as fraction text such as
// 24000/1001, so it compares without rounding; packets are counted by reading the file, not taken
// from its header.
struct Probe {
  std::string codec, rate;
  int width = 0, height = 0, packets = 0;
};

Probe ffprobe(const std::string& path) {
  const base::ProcessResult r =
      base::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                         "stream=codec_name,width,height,r_frame_rate,nb_read_packets", "-of", "csv=p=0", path});
  // The line to parse looks like cfhd,1920,1080,24000/1001,3. %31 leaves room for the terminator
  // in 32 bytes, and a result of 5 means that all the fields were read.
  Probe p;
  char codec[32] = {}, rate[32] = {};
  EXPECT_EQ(std::sscanf(r.out.c_str(), "%31[^,],%d,%d,%31[^,],%d", codec, &p.width, &p.height, rate, &p.packets), 5)
      << r.out << r.err;
  p.codec = codec;
  p.rate = rate;
  return p;
}

// Encodes 4:2:2 frames with our writer and returns what our own decoder makes of the file, to be
// held against FFmpeg's decoding or the source. source must hold at least frames * w * h * 2
// samples.
std::vector<uint16_t> write_ours(const std::string& path, int w, int h, double fps, int quality,
                                 const std::vector<uint16_t>& source, int frames) {
  CfhdWriter writer;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfhd_writer_open(&writer, path.c_str(), w, h, fps, quality), 0);
  const size_t pixels = size_t(w) * size_t(h);
  for (int k = 0; k < frames; ++k) {
    // Frame k starts after k whole frames of two samples per pixel: at 720 x 486, frame 1 is at
    // 699840.
    const uint16_t* f = source.data() + size_t(k) * pixels * 2;
    CfhdPlanes planes;
    planes.plane = {f, f + pixels, f + pixels * 3 / 2};
    planes.stride = {size_t(w), size_t(w / 2), size_t(w / 2)};
    EXPECT_EQ(cfhd_writer_add_frame(&writer, planes), 0);
  }
  EXPECT_EQ(cfhd_writer_close(&writer), 0);
  // Ends this capture before our_decode opens its own.
  testing::internal::GetCapturedStderr();
  return our_decode(path);
}

// Peak signal-to-noise ratio in dB for 10-bit samples. An error of one on each sample gives 10 *
// log10(1023 * 1023) = 60.2; identical input would divide by zero, so it returns 99 instead.
double psnr10(const uint16_t* a, const uint16_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(1023.0 * 1023.0 * double(n) / sum);
}

TEST(CineformPeer, OurMoviesOpenInFfprobeAndDecodeInFfmpegAsHere) {
  REQUIRE_PEER(have_ffmpeg(), "ffmpeg and ffprobe (package ffmpeg)");
  const std::string dir = testsupport::make_temp_dir("cfhdours");
  const struct {
    int w, h, quality, frames;
    double fps;
    const char* rate;
  } kMovies[] = {
      {1920, 1080, 0, 3, 23.976, "24000/1001"},
      {720, 486, 9, 2, 25, "25/1"},  // a padded odd lowpass
      {64, 34, 12, 2, 59.94, "60000/1001"},
      {4096, 2160, 2, 1, 24, "24/1"},  // a height not a multiple of 8
  };
  for (const auto& m : kMovies) {
    SCOPED_TRACE(size_of(m.w, m.h));
    // The space in the name checks that the path reaches the writer and both tools whole.
    const std::string path = dir + "/ours " + size_of(m.w, m.h) + ".mov";
    const std::vector<uint16_t> source = source_frames(m.w, m.h, m.frames, "yuv422p10le");
    const std::vector<uint16_t> ours = write_ours(path, m.w, m.h, m.fps, m.quality, source, m.frames);
    const Probe p = ffprobe(path);
    EXPECT_EQ(p.codec, "cfhd");
    EXPECT_EQ(p.width, m.w);
    EXPECT_EQ(p.height, m.h);
    EXPECT_EQ(p.packets, m.frames);
    EXPECT_EQ(p.rate, m.rate);
    const std::vector<uint16_t> theirs = ffmpeg_decode(path, "yuv422p10le");
    // A failed or short decode by FFmpeg stops here; the vector comparison then also covers the
    // length of ours.
    ASSERT_EQ(theirs.size(), source.size());
    EXPECT_TRUE(ours == theirs) << "FFmpeg decodes our movie to other samples than we do";
  }
}

// The quality index against the loss it costs, on one 1920 x 1080 test-card frame; printed for
// the record, with the coarsest bounds the encoder must keep.
TEST(CineformPeer, QualityIndexTradesSizeForLoss) {
  REQUIRE_PEER(have_ffmpeg(), "ffmpeg and ffprobe (package ffmpeg)");
  const std::string dir = testsupport::make_temp_dir("cfhdpsnr");
  const int w = 1920, h = 1080;
  const std::vector<uint16_t> source = source_frames(w, h, 1, "yuv422p10le");
  const size_t pixels = size_t(w) * size_t(h);
  double first = 0, last = 0;
  for (int quality = 0; quality <= kCfhdMaxQuality; ++quality) {
    const std::string path = dir + "/q" + std::to_string(quality) + ".mov";
    const std::vector<uint16_t> ours = write_ours(path, w, h, 25, quality, source, 1);
    ASSERT_EQ(ours.size(), source.size());
    const double y = psnr10(source.data(), ours.data(), pixels);
    // Cb and Cr lie one after the other and together hold as many samples as Y, so one call covers
    // both.
    const double c = psnr10(source.data() + pixels, ours.data() + pixels, pixels);
    std::printf("cineform quality %2d: Y %.2f dB, CbCr %.2f dB, %lld bytes\n", quality, y, c,
                static_cast<long long>(base::file_size(path)));
    EXPECT_TRUE(ffmpeg_decode(path, "yuv422p10le") == ours) << quality;
    if (quality == 0) first = y;
    last = y;
  }
  // Luma at quality 0 must stay above 40 dB, and the last index must lose more than the first; the
  // steps between are printed but not checked for order.
  EXPECT_GT(first, 40);
  EXPECT_GT(first, last);
}

// The same 4:2:2 picture through FFmpeg's encoder and ours gives the same frame bytes, but for
// one optional tag in the header: FFmpeg writes the frame number there, we the display height.
TEST(CineformPeer, OurEncoderWritesFfmpegsFrames) {
  REQUIRE_PEER(have_ffmpeg(), "ffmpeg and ffprobe (package ffmpeg)");
  const std::string dir = testsupport::make_temp_dir("cfhdbytes");
  constexpr size_t kOptionalTag = 60;  // byte offset of the differing tag/value pair
  // The first element fixes the type as a tuple of three ints, and the braces after it are built
  // as that type.
  for (const auto& [w, h, quality] : {std::tuple{320, 240, 0}, {1920, 1080, 5}, {1280, 720, 12}}) {
    SCOPED_TRACE(size_of(w, h) + " q" + std::to_string(quality));
    const std::vector<uint16_t> source = source_frames(w, h, 2, "yuv422p10le");
    const std::string theirs = ffmpeg_encode(dir, "f.mov", w, h, 2, quality, "yuv422p10le", source);
    // -c copy passes the coded packets through undecoded, and the rawvideo output joins them
    // without container bytes, so the two frames lie back to back.
    const base::ProcessResult packets = base::run_process(
        {"ffmpeg", "-v", "error", "-i", theirs, "-map", "0:v", "-c", "copy", "-f", "rawvideo", "pipe:1"});
    ASSERT_EQ(packets.exit_code, 0) << packets.err;

    CfhdEncoderPtr encoder = cfhd_encoder_create(w, h, quality);
    ASSERT_TRUE(encoder);
    std::string ours;
    std::vector<uint8_t> frame(cfhd_encode_capacity(w, h));
    const size_t pixels = size_t(w) * size_t(h);
    std::vector<size_t> starts;
    for (int k = 0; k < 2; ++k) {
      const uint16_t* f = source.data() + size_t(k) * pixels * 2;
      CfhdPlanes planes;
      planes.plane = {f, f + pixels, f + pixels * 3 / 2};
      planes.stride = {size_t(w), size_t(w / 2), size_t(w / 2)};
      const int64_t n = cfhd_encode_frame(encoder.get(), planes, frame);
      ASSERT_GT(n, 0);
      // Taken before the append, so it is the offset of frame k: 0 first, then the length of frame
      // 0.
      starts.push_back(ours.size());
      ours.append(reinterpret_cast<const char*>(frame.data()), size_t(n));
    }
    // The sizes must agree before offsets found in our stream are used on FFmpeg's.
    ASSERT_EQ(ours.size(), packets.out.size());
    std::string masked = packets.out;
    for (const size_t start : starts) {
      // The tag is a big-endian signed 16-bit number: bytes FF BB read as -69, and FF AB as -85.
      EXPECT_EQ(int16_t(uint8_t(masked[start + kOptionalTag]) << 8 | uint8_t(masked[start + kOptionalTag + 1])), -69)
          << "FFmpeg's frame number";
      EXPECT_EQ(int16_t(uint8_t(ours[start + kOptionalTag]) << 8 | uint8_t(ours[start + kOptionalTag + 1])), -85)
          << "our display height";
      // Copies our tag and its value, two bytes each, over FFmpeg's, so the comparison below
      // covers the other bytes.
      masked.replace(start + kOptionalTag, 4, ours, start + kOptionalTag, 4);
    }
    EXPECT_TRUE(masked == ours) << "frames differ beyond the optional tag";
  }
}

// FFmpeg cannot write Bayer CineForm, but it decodes it: our Bayer movies come out of FFmpeg's
// decoder as the mosaics our reader delivers.
TEST(CineformPeer, OurBayerMoviesDecodeInFfmpegAsHere) {
  REQUIRE_PEER(have_ffmpeg(), "ffmpeg and ffprobe (package ffmpeg)");
  const std::string dir = testsupport::make_temp_dir("cfhdbayer");
  for (const auto& [w, h, quality] : {std::tuple{1920, 1088, 0}, {256, 160, 8}}) {
    SCOPED_TRACE(size_of(w, h));
    const size_t pixels = size_t(w) * size_t(h);
    std::vector<uint16_t> mosaic(pixels * 2);  // two frames
    for (size_t f = 0; f < 2; ++f) {
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // Gives the RGGB cells different levels, red 0.5, blue 0.7 and green 1.0, so a swapped
          // or shifted pattern shows up as a large error. The order matches the bayer_rggb16le
          // asked of FFmpeg below.
          const double level = (x % 2 == 0 && y % 2 == 0) ? 0.5 : (x % 2 == 1 && y % 2 == 1) ? 0.7 : 1.0;
          // The bracket stays between 5000 and 35000, so the cast to 16 bits cannot overflow.
          // Frame 1 is the same picture moved by 9 columns, so mixed-up frames would differ.
          const double v =
              level * (20000 + 15000 * std::sin((double(x) + 9.0 * double(f)) * 0.02) * std::cos(double(y) * 0.03));
          mosaic[f * pixels + size_t(y) * size_t(w) + size_t(x)] = uint16_t(v) & 0xfff0;
        }
      }
    }
    const std::string path = dir + "/bayer " + size_of(w, h) + ".mov";
    CfhdWriter writer;
    testing::internal::CaptureStderr();
    ASSERT_EQ(cfhd_writer_open(&writer, path.c_str(), w, h, 25, quality, cfhd_bayer), 0);
    for (size_t f = 0; f < 2; ++f) ASSERT_EQ(cfhd_writer_add_mosaic(&writer, mosaic.data() + f * pixels), 0);
    ASSERT_EQ(cfhd_writer_close(&writer), 0);
    testing::internal::GetCapturedStderr();
    const Probe p = ffprobe(path);
    EXPECT_EQ(p.codec, "cfhd");
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
    EXPECT_EQ(p.packets, 2);
    const std::vector<uint16_t> ours = our_decode(path);
    const std::vector<uint16_t> theirs = ffmpeg_decode(path, "bayer_rggb16le");
    ASSERT_EQ(ours.size(), mosaic.size());
    ASSERT_EQ(theirs.size(), mosaic.size());
    EXPECT_TRUE(ours == theirs) << "FFmpeg decodes our Bayer movie to other samples than we do";
    double sum = 0;
    for (size_t i = 0; i < mosaic.size(); ++i) sum += (double(ours[i]) - mosaic[i]) * (double(ours[i]) - mosaic[i]);
    // The peak here is the 16-bit 65535, and 50 dB allows a root-mean-square error of about 207.
    // The bound catches an encoding error that both decoders would reproduce alike.
    EXPECT_GT(10 * std::log10(65535.0 * 65535.0 * double(mosaic.size()) / sum), 50) << "against the source";
  }
}

}  // namespace
