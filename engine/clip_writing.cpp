// The writing calls of the engine's face that stand outside a job: mosaics as a DNG sequence,
// the synthetic test clip, and a front end's own files.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/files.h"
#include "engine/engine.h"
#include "formats/dng_writer.h"
#include "formats/tiff_writer.h"
#include "synthetic/synthetic_clip.h"

// Resets the whole struct, then takes levels and neutral from a default-constructed frame
// description, so the defaults are kept in one place. Null is ignored.
void dng_sequence_defaults(DngSequenceSettings* settings) {
  if (!settings) return;
  const tiff::DngFrameDescription defaults;
  *settings = DngSequenceSettings{};
  settings->blackLevel = defaults.black_level;
  settings->whiteLevel = defaults.white_level;
  std::copy(std::begin(defaults.as_shot_neutral), std::end(defaults.as_shot_neutral), settings->asShotNeutral);
}

// Expects frame_count mosaics back to back, each width * height samples without row padding. Bad
// arguments give engine_input_error; a directory or file that cannot be written gives
// engine_output_error.
int write_dng_sequence(const char* directory, const uint16_t* mosaics, int frame_count, int width, int height,
                       const DngSequenceSettings* settings) {
  if (!directory || !mosaics || !settings || frame_count < 1 || width < 1 || height < 1) {
    base::diag("dng_sequence: invalid arguments\n");
    return engine_input_error;
  }
  if (!base::make_directory(directory)) {
    base::diag("dng_sequence: cannot create directory %s\n", directory);
    return engine_output_error;
  }
  tiff::DngFrameDescription description;
  description.width = width;
  description.height = height;
  description.black_level = settings->blackLevel;
  description.white_level = settings->whiteLevel;
  std::copy(std::begin(settings->asShotNeutral), std::end(settings->asShotNeutral), description.as_shot_neutral);
  // Widened before multiplying, because a product of two ints could overflow.
  const size_t samples = size_t(width) * size_t(height);
  for (int f = 0; f < frame_count; ++f) {
    const std::string path = base::path_join(directory, dng_sequence_file_name(f));
    // At 1920x1080 a frame is 2,073,600 samples, so frame 2 starts at sample 4,147,200.
    if (!base::write_file_atomic(path, tiff::build_dng_frame(description, mosaics + size_t(f) * samples))) {
      base::diag("dng_sequence: cannot write %s\n", path.c_str());
      // The first failure ends the sequence; files already written stay in the directory.
      return engine_output_error;
    }
  }
  return engine_ok;
}

namespace {

SyntheticClipSettings synthetic_settings(const TestClipSettings& s) {
  SyntheticClipSettings out;
  out.width = s.width;
  out.height = s.height;
  out.frames = s.frames;
  out.bits = s.bits;
  out.black_level = s.blackLevel;
  out.shot_gain = s.shotGain;
  out.read_noise = s.readNoise;
  out.pan_x = s.panX;
  out.pan_y = s.panY;
  out.seed = s.seed;
  out.movie = s.movie != 0;
  // Only 1 selects the detailed scene; every other value falls back to landscape.
  out.scene = s.scene == 1 ? SyntheticClipSettings::Scene::detailed : SyntheticClipSettings::Scene::landscape;
  out.fade = s.fade;
  return out;
}

}  // namespace

// The reverse of synthetic_settings. The initialiser is positional, so its order must match the
// fields of TestClipSettings; a new setting has to be added in both functions.
void test_clip_defaults(TestClipSettings* settings) {
  if (!settings) return;
  const SyntheticClipSettings d;
  *settings = TestClipSettings{d.width,      d.height,        d.frames,
                               d.bits,       d.black_level,   d.shot_gain,
                               d.read_noise, d.pan_x,         d.pan_y,
                               d.seed,       d.movie ? 1 : 0, d.scene == SyntheticClipSettings::Scene::detailed ? 1 : 0,
                               d.fade};
}

// Missing settings and a failed write return the same engine_output_error.
int make_test_clip(const char* directory, const TestClipSettings* settings) {
  if (!settings) return engine_output_error;
  return write_synthetic_clip(directory, synthetic_settings(*settings)) == 0 ? engine_ok : engine_output_error;
}

// Null bytes are accepted only with size 0, which asks for an empty file. The result is 0 or -1,
// not an engine_ code.
int save_file(const char* path, const uint8_t* bytes, size_t size) {
  if (!path || (!bytes && size > 0)) return -1;
  return base::write_file_atomic(path, {bytes, size}) ? 0 : -1;
}
