// Writes the synthetic clip to disk: noisy and clean DNG sequences and the settings that
// made them.
#include "synthetic/synthetic_clip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/files.h"
#include "formats/dng_writer.h"
#include "formats/mov_writer.h"
#include "formats/tiff_writer.h"

namespace {

// Both limits are repeated as text in the messages of synthetic_settings_valid, so change them
// together.
constexpr int max_dimension = 32768;
constexpr int max_frames = 1000000;

[[nodiscard]] bool write_dng(const std::string& path, const SyntheticClipSettings& settings, int bits,
                             const uint16_t* samples) {
  tiff::DngFrameDescription description;
  description.width = settings.width;
  description.height = settings.height;
  description.bits = bits;
  // The settings give the black level at 16-bit scale, while the file needs it in its own code
  // values: 4096 becomes 256 at 12 bits and stays 4096 at 16.
  description.black_level = uint32_t(std::lround(double(settings.black_level) / double(1 << (16 - bits))));
  for (int c = 0; c < 3; ++c) description.as_shot_neutral[c] = synthetic_as_shot_neutral[c];
  const std::vector<uint8_t> bytes = tiff::build_dng_frame(description, samples);
  if (base::write_file_atomic(path, bytes)) return true;
  base::diag("make_test_clip: cannot write %s\n", path.c_str());
  return false;
}

[[nodiscard]] bool write_settings(const std::string& path, const SyntheticClipSettings& s) {
  char text[512];
  // Nine significant digits are enough to read each float back exactly.
  const int length = std::snprintf(text, sizeof text,
                                   "width %d\nheight %d\nframes %d\nbits %d\nblack_level %.9g\nshot_gain %.9g\n"
                                   "read_noise %.9g\npan_x %.9g\npan_y %.9g\nseed %u\n",
                                   s.width, s.height, s.frames, s.bits, double(s.black_level), double(s.shot_gain),
                                   double(s.read_noise), double(s.pan_x), double(s.pan_y), unsigned(s.seed));
  const auto* begin = reinterpret_cast<const uint8_t*>(text);
  int extra = 0;
  // snprintf returns the length it wanted, or a negative number on failure; without this test the
  // remaining size could wrap around to a huge value.
  if (length > 0 && size_t(length) < sizeof text) {
    if (s.scene == SyntheticClipSettings::Scene::detailed)
      extra += std::snprintf(text + length, sizeof text - size_t(length), "scene detailed\n");
    if (s.fade != 0)
      extra +=
          std::snprintf(text + length + extra, sizeof text - size_t(length + extra), "fade %.9g\n", double(s.fade));
  }
  const int total = length + extra;
  // A total of 512 or more means the text was cut, and it is then refused instead of written.
  if (length > 0 && size_t(total) < sizeof text && base::write_file_atomic(path, {begin, size_t(total)})) return true;
  base::diag("make_test_clip: cannot write %s\n", path.c_str());
  return false;
}

[[nodiscard]] bool make_directory(const std::string& path) {
  if (base::make_directory(path)) return true;
  base::diag("make_test_clip: cannot create directory %s\n", path.c_str());
  return false;
}

// The noisy frames as a ProRes RAW movie, encoded as the output stage encodes them.
class NoisyMovie {
 public:
  [[nodiscard]] bool open(const std::string& path, const SyntheticClipSettings& settings) {
    if (mov_writer_open(&writer_, path.c_str(), settings.width, settings.height) != 0) return false;
    // Allocated once here and reused for each frame, so open must succeed before write.
    encoded_.resize(kEncodeBufferBytes);
    return true;
  }
  [[nodiscard]] bool write(const std::vector<uint16_t>& stored, int shift) {
    scaled_.resize(stored.size());
    // Brings stored codes back to 16-bit scale: 4095 shifted by 4 gives 65520. A sample above the
    // stored depth's maximum would lose its top bits in the cast.
    for (size_t i = 0; i < stored.size(); ++i) scaled_[i] = uint16_t(stored[i] << shift);
    return mov_writer_write_mosaic(&writer_, scaled_.data(), encoded_) == 0;
  }
  [[nodiscard]] bool close() { return mov_writer_close(&writer_) == 0; }

 private:
  MovWriter writer_;  // abandoned (temporary file removed) unless closed
  std::vector<uint16_t> scaled_;
  std::vector<uint8_t> encoded_;
};

// Even sizes keep the mosaic made of whole 2 x 2 RGGB cells.
bool dimension_valid(int n) { return n >= 2 && n <= max_dimension && n % 2 == 0; }

}  // namespace

bool synthetic_settings_valid(const SyntheticClipSettings& s) {
  // The range tests are negated comparisons so that NaN, which fails every comparison, is refused
  // too. Only the first problem found is reported.
  const char* problem = nullptr;
  if (!dimension_valid(s.width) || !dimension_valid(s.height)) {
    problem = "width and height must be even, 2 to 32768";
  } else if (s.frames < 1 || s.frames > max_frames) {
    problem = "frames must be 1 to 1000000";
  } else if (s.bits != 12 && s.bits != 14) {
    problem = "bits must be 12 or 14";
  } else if (!(s.black_level >= 0 && s.black_level < 65535)) {
    problem = "black level must be 0 to below 65535";
  } else if (!(s.shot_gain > 0 && s.shot_gain <= 65535)) {
    problem = "shot gain must be above 0, at most 65535";
  } else if (!(s.read_noise >= 0 && s.read_noise <= 65535)) {
    problem = "read noise must be 0 to 65535";
  } else if (!std::isfinite(s.pan_x) || !std::isfinite(s.pan_y)) {
    problem = "pan must be finite";
  } else if (!(s.fade >= -1 && s.fade <= 1)) {
    problem = "fade must be -1 to 1";
  }
  if (problem) base::diag("make_test_clip: invalid settings: %s\n", problem);
  return problem == nullptr;
}

// Settings are checked before anything is created. A later failure returns at once and leaves the
// directories and frames already written in place.
int write_synthetic_clip(const char* directory, const SyntheticClipSettings& settings) {
  if (!directory || !*directory) {
    base::diag("make_test_clip: no output directory\n");
    return -1;
  }
  if (!synthetic_settings_valid(settings)) return -1;
  const std::string root = directory;
  const std::string noisy_dir = base::path_join(root, "noisy"), clean_dir = base::path_join(root, "clean");
  if (!make_directory(root) || !make_directory(noisy_dir) || !make_directory(clean_dir)) return -1;

  NoisyMovie movie;
  // Opened before the first frame is rendered, so a movie that cannot be created fails early.
  if (settings.movie && !movie.open(base::path_join(root, "noisy.mov"), settings)) return -1;
  const size_t samples = size_t(settings.width) * size_t(settings.height);
  std::vector<uint16_t> clean(samples), noisy(samples);
  // 4 or 2, since only 12 and 14 bits pass validation; the rounding below needs it to be at least
  // 1.
  const int shift = 16 - settings.bits;
  for (int frame = 0; frame < settings.frames; ++frame) {
    render_synthetic_clean_frame(settings, frame, clean.data());
    add_synthetic_noise(settings, frame, clean.data(), noisy.data());
    // Round to the stored depth so the stored clip is not biased below the clean frames.
    const uint32_t half = 1u << (shift - 1), top = (1u << settings.bits) - 1u;
    // At 12 bits, 4103 rounds to 256 and 4104 to 257. The clamp is needed at the top, where 65535
    // + 8 shifted by 4 gives 4096, one past the largest code.
    for (uint16_t& v : noisy) v = uint16_t(std::min((uint32_t(v) + half) >> shift, top));
    const std::string name = dng_sequence_file_name(frame);
    // From here noisy holds codes of the stored depth, while clean is still at 16 bits. Both files
    // share one name, which pairs them across the two directories.
    if (!write_dng(base::path_join(noisy_dir, name), settings, settings.bits, noisy.data()) ||
        !write_dng(base::path_join(clean_dir, name), settings, 16, clean.data())) {
      return -1;
    }
    if (settings.movie && !movie.write(noisy, shift)) return -1;
  }
  // The movie is kept only if closed, so its failure fails the whole clip. clip.txt comes last,
  // once all the picture data is written.
  if (settings.movie && !movie.close()) return -1;
  return write_settings(base::path_join(root, "clip.txt"), settings) ? 0 : -1;
}
