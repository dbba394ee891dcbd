// Sensor-defect removal applied to every mosaic frame right after it is read: a dark frame
// (averaged from a lens-capped clip, or estimated from the clip itself with offsets only at
// hot pixels) is subtracted, and the hot pixels an HPXL profile lists for the job's ISO are
// replaced by the median of their same-colour neighbours. A dark frame or profile the caller
// names must load, or the job fails; the clip's own estimate is optional.
//
// HPXL profile file, little-endian, fields back to back:
//   "HPXL", four uint16 header words (only the third, the ISO block count B, is read),
//   then B blocks of: int32 ISO, int32 pixel count P, P entries of uint16 row, uint16 column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine.h"

// ---- Dark frame: width * height samples, released with std::free ----

// Averages every frame of the clip at path (integer mean); null, after a line saying why, when
// it cannot be opened, is not width x height or yields no frame.
[[nodiscard]] uint16_t* load_dark_frame(const char* path, int width, int height);

// Estimates a dark frame from the clip itself: the per-pixel minimum over up to 30 frames spread
// across the clip, then, where a pixel stands far above the median of its same-colour 5 x 5
// neighbourhood, that excess as its offset. dark receives width * height offsets, zero away from
// hot pixels; the clip must be width x height. Stores the number of hot pixels found; 0 or -1.
[[nodiscard]] int estimate_dark_frame(const char* path, int width, int height, uint16_t* dark, int* hot_count);

// frame = frame - dark where the frame is more than 16 above the dark frame, else 16.
void subtract_dark_frame(uint16_t* frame, const uint16_t* dark, size_t samples);

// ---- Hot-pixel profiles ----

// The listed pixels of one ISO block of a profile, in mosaic coordinates.
struct HotPixelProfile {
  int32_t count;
  uint16_t* rows;
  uint16_t* columns;
  uint32_t iso;  // of the block used
};

// Loads the block whose ISO is nearest to iso (the first of equally near ones) and names it in
// a diagnostic line. Null, after a line saying why, when the file cannot be read or the nearest
// block has ISO 0 or no pixels. Entries beyond the end of the file are dropped from the count
// (with a line), so a tiny file never makes a large list.
[[nodiscard]] HotPixelProfile* hotpixel_profile_load(const char* path, int iso);

// Replaces each listed pixel inside the frame, in list order, by the median of its up to 8
// same-colour neighbours (two pixels away); pixels repaired earlier feed later ones.
// Null profiles and empty lists leave the frame alone.
void hotpixel_apply(const HotPixelProfile* profile, uint16_t* frame, int width, int height);

// Accepts null.
void hotpixel_profile_free(HotPixelProfile* profile);

// One ISO block as written to a profile file.
struct HotPixelList {
  int32_t iso = 0;
  std::vector<uint16_t> rows, columns;  // same length
};

// The HPXL file holding the blocks in order; empty when they cannot be represented (more than
// 65535 blocks, rows and columns of different lengths, or a list too long for an int32 count).
[[nodiscard]] std::vector<uint8_t> hotpixel_profile_encode(std::span<const HotPixelList> blocks);

// The hot pixels estimate_dark_frame finds in a lens-capped clip, as a block for iso. 0 or -1
// (clip cannot be opened or read, or is too large for 16-bit coordinates).
[[nodiscard]] int hotpixel_list_from_clip(const char* clip_path, int iso, HotPixelList* list);

// ---- The job's correction, as the pipelines use it ----

struct FixedPatternCorrection {
  uint16_t* dark_frame = nullptr;      // width * height, or null
  HotPixelProfile* profile = nullptr;  // or null
};

// Whether the "denoise_core: " lines of fixed_pattern_open are printed (the preview is quiet).
enum class FixedPatternReport { job, quiet };

// Sets up what params ask for: a dark frame loaded from darkFramePath, else (autoHotPixels)
// estimated from the clip at clip_path; independently the profile block for params.iso (a
// profile without an ISO is not used). 0, or -1 when the named dark frame or profile cannot be
// loaded (the loader has said why, and a job adds a "denoise_core: " line naming the file;
// nothing stays set up). An estimate that finds nothing is left out, after a "denoise_core: "
// line for a job.
int fixed_pattern_open(FixedPatternCorrection* correction, const DenoiseParams& params, const char* clip_path,
                       int width, int height, FixedPatternReport report);

// Dark-frame subtraction, then hot-pixel repair, in place; no allocation.
void fixed_pattern_apply(const FixedPatternCorrection& correction, uint16_t* frame, int width, int height);

// Releases both parts and leaves the record empty; harmless when called twice.
void fixed_pattern_release(FixedPatternCorrection* correction);
