// CinemaDNG sequences: one DNG file per frame, read uncompressed (8/12/14/16-bit) or
// lossless-JPEG compressed, in strips or tiles, scaled to 16 bits and re-phased to RGGB.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/clip.h"
#include "formats/dng_writer.h"

// CFA codes: the phase of the source's colour filter.
enum DngCfa : int { cfa_rggb = 0, cfa_grbg = 1, cfa_gbrg = 2, cfa_bggr = 3 };

// Where one strip or tile lies in the file.
struct DngSegment {
  uint64_t offset = 0;
  uint64_t byte_count = 0;
};

// The result of parsing one file (the chosen image IFD, AsShotNeutral from IFD0).
struct DngImageInfo {
  int width = 0;
  int height = 0;
  int bits_per_sample = 0;
  int compression = 1;
  int rows_per_strip = -1;  // -1 when absent
  std::vector<DngSegment> strips;
  int tile_width = 0;
  int tile_length = 0;
  std::vector<DngSegment> tiles;
  int cfa = cfa_rggb;
  int black_level = 0;
  int white_level = 0;
  bool white_level_present = false;
  float as_shot_neutral[3] = {1.0f, 1.0f, 1.0f};
  bool as_shot_neutral_present = false;
  bool big_endian = false;
  uint64_t sub_ifd_offset = 0;
  bool full_resolution = true;
  // BlackLevel per site of the file's own 2 x 2 CFA quad (top-left, top-right, bottom-left,
  // bottom-right) in the file's units: BlackLevelRepeatDim applied, BlackLevelDeltaH/V
  // averaged over the columns and rows of each site. Four times black_level for one value.
  float site_black[4] = {0, 0, 0, 0};
  // Camera tags of IFD0 and its Exif IFD: Make, Model and the recording ISO (empty and 0 when
  // absent).
  std::string make;
  std::string model;
  int iso = 0;
};

// Reusable per-sequence buffers: the file bytes and an un-phased frame.
struct DngScratch {
  std::vector<uint8_t> file;
  std::vector<uint16_t> frame;
};

struct DngSequenceState {
  std::string directory;
  std::vector<std::string> files;  // directory + "/" + name, natural order
  int file_count = 0;
  int width = 0;
  int height = 0;
  int bits_per_sample = 0;
  int compression = 0;
  int cfa = cfa_rggb;
  int black_level = 0;
  int white_level = 0;
  int frame_count = 0;
  int next_frame = 0;
  DngScratch scratch;
  float site_black[4] = {0, 0, 0, 0};  // the first file's, in its own CFA phase and units
};

// All return 0 or -1; failures print one "dng_reader: " line where stated.
[[nodiscard]] int dng_sequence_open(DngSequenceState* state, const char* path);
[[nodiscard]] int dng_sequence_read_frame(DngSequenceState* state, uint16_t* destination);
// Moves past the next file; -1 past the end.
[[nodiscard]] int dng_sequence_skip_frame(DngSequenceState* state);
void dng_sequence_close(DngSequenceState* state);

// Parses one DNG file (silent on failure).
[[nodiscard]] int dng_parse(const char* path, DngImageInfo* info);
// Parses DNG bytes already in memory.
[[nodiscard]] int dng_parse_bytes(const uint8_t* data, size_t size, DngImageInfo* info);
// Reads one file into a width * height RGGB frame at 16-bit scale; bits and CFA code are the
// sequence's. Prints its failure line.
[[nodiscard]] int dng_read_image(const char* path, uint16_t* destination, int width, int height, int bits_per_sample,
                                 int cfa);
// As dng_read_image, reusing the given buffers.
[[nodiscard]] int dng_read_image_with(const char* path, uint16_t* destination, int width, int height,
                                      int bits_per_sample, int cfa, DngScratch& scratch);

// Whether the strips or tiles in file can hold the frame info declares: uncompressed rows
// must lie inside the file, and lossless JPEG needs at least one bit per sample. 0, or -1
// after a "dng_reader: " line.
[[nodiscard]] int dng_check_extent(const DngImageInfo& info, std::span<const uint8_t> file, const char* path);

// Every ".dng" file of a directory (is_dng_file_name), as full paths in natural order; -1 when
// none.
[[nodiscard]] int list_dng_files(const char* directory, std::vector<std::string>& files);

// The first file (natural order) of the sequence at path: a directory, or one of its DNG files.
[[nodiscard]] int dng_first_file(const char* path, std::string& file);

// The clip-dispatch entry.
extern const ClipFormatEntry dng_clip_entry;
