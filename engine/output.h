// The output stage of a RAW job: one writer per job, chosen from outputFormat and the kind
// of source clip, opened before the first frame, fed one frame at a time (from the encode
// worker or the caller's thread) and finalised at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "engine/engine.h"
#include "formats/cineform_writer.h"
#include "formats/clip.h"
#include "formats/dng_writer.h"
#include "formats/mov_writer.h"

enum class OutputKind { dng_sequence, braw, cineform, quicktime, exr_sequence };

// Owned by the job. `path` is a directory for DNG output, a file otherwise.
struct OutputState {
  OutputKind kind = OutputKind::quicktime;
  std::string path;
  int width = 0;
  int height = 0;
  // DNG output
  DngTemplate* dng_template = nullptr;
  int dng_bits = 16;  // the source's bits per sample, 16 when it gives none
  int dng_cfa = 0;
  std::vector<std::string> source_files;   // the source sequence's files, natural order
  std::vector<std::string> written_names;  // the frames this job wrote, in order
  // QuickTime output. One encode buffer serves the job: frames are encoded one at a time.
  std::unique_ptr<MovWriter> mov_writer;
  std::vector<uint8_t> encode_buffer;
  int dng_compression = dng_uncompressed;  // DNG output: a DngCompression
  // The job's hold on its output (output_lock_path), from before the checks until the state
  // goes: one job per output at a time.
  base::ExclusiveLock lock;
  bool created_directory = false;  // DNG output: the folder is this job's, removed when left empty
  // CineForm output: the writer and the frame's planes, luma W x H then Cb and Cr (W/2) x H.
  std::unique_ptr<CfhdWriter> cineform_writer;
  std::vector<uint16_t> cineform_planes;
  // An RGB clip's job: frames are R, G, B planes (CineForm or EXR output).
  bool rgb_frames = false;
  int exr_compression = 0;  // EXR output: an ExrCompression
};

// The lock file of an output: "<output>.lock" beside it (trailing '/' dropped).
[[nodiscard]] std::string output_lock_path(const std::string& output_path);

// One frame handed to the writer.
struct EncodeJob {
  const uint16_t* frame = nullptr;  // width * height RGGB samples at 16-bit scale
  std::string dng_name;             // DNG output: the file name, from dng_frame_name
  int frame_number = 0;             // EXR output: the absolute frame index, naming the file
};

// The kind outputFormat selects for a clip of the given ClipFormat: 1 ProRes RAW, 2 DNG,
// 3 BRAW, 5 CineForm; otherwise the source's own family (DNG, BRAW), else ProRes RAW.
[[nodiscard]] OutputKind output_kind_for(int output_format, int clip_format);

// Whether the job may write its output there, before anything is created: 0, or -2 (kind not
// built; the output would overwrite the input, as clip_would_overwrite tells: the input itself,
// a DNG source's folder or a DNG file in it; a DNG output path that is a file; a dngCompression other than 0 and 1 for DNG output; or, with overwriteOutput 0, an
// existing movie file or a folder already holding DNG files). Prints one line on failure.
[[nodiscard]] int output_check(const char* input_path, const char* output_path, const ClipReader* reader,
                               const DenoiseParams* params);

// The kind an RGB clip's job writes: CineForm for outputFormat 5, an EXR sequence otherwise.
[[nodiscard]] OutputKind rgb_output_kind_for(int output_format);

// Takes the output's lock, checks as output_check, removes what killed jobs left there
// (temporary files of the movie or of DNG frames), chooses the kind and opens its writer: 0,
// -1 (a DNG output whose template, the source's first file, cannot be used), -2
// (output_check's cases, the output is in use by another job, or the writer cannot be opened)
// or -3. Prints one line on failure; on failure nothing stays open.
[[nodiscard]] int output_open(OutputState* state, const char* input_path, const char* output_path,
                              const ClipReader* reader, const DenoiseParams* params);

// Writes one frame: 0 or -4.
[[nodiscard]] int output_write_frame(OutputState* state, const EncodeJob* job);

// Finalises and releases the writer; harmless when called twice. -4 when the output could not
// be finalised (a movie whose index cannot be written is not left under the output name).
// An output no frame was written to is abandoned: no movie, and a DNG folder the job created
// is removed.
[[nodiscard]] int output_close(OutputState* state);

// DNG output: removes the DNG files of the output folder this job did not write (never
// input_path), so that the folder holds one clip. Nothing when the job wrote no frame. 0, or
// -4 when a file could not be removed (after a line naming it).
[[nodiscard]] int output_remove_old_frames(const OutputState* state, const char* input_path);

// The DNG file name of the frame with absolute index `index`:
// - inside the source list, the name of the source file of that index;
// - past it, the last source name with its last run of digits advanced by the distance
//   from the last entry, at least as wide as before ("A_0099.dng" at list index 9 gives
//   "A_0102.dng" for index 12), so names past the list differ from each other and, the list
//   being in natural order, from every source name;
// - without a list, or when the last name has no digits, dng_sequence_file_name(index).
[[nodiscard]] std::string dng_frame_name(const OutputState* state, int index);

// What a ProRes RAW movie keeps of its source, for jobs and previews alike: a ProRes RAW movie's
// 'meta' and 'udta' atoms; a DNG sequence's white balance (its AsShotNeutral) as the movie's
// white-balance table, so that players and our own reader show the colours the source had.
void carry_source_metadata(MovWriter* writer, const char* input_path, const ClipReader& reader);

// An RGB frame (R, G, B planes of W x H 16-bit samples) to the 10-bit 4:2:2 planes of a
// CineForm movie: BT.709 luma of each pixel, the colour differences of each pixel pair's mean
// colour. luma is W x H, cb and cr (W/2) x H; W even.
void rgb_to_cineform_planes(const uint16_t* rgb, int width, int height, uint16_t* luma, uint16_t* cb, uint16_t* cr);

// A W x H RGGB mosaic, each sample shifted right by `shift` (4 for the pipeline's 16-bit scale)
// to 12 bits (larger values clamp to 4095), to the 10-bit 4:2:2 planes a
// CineForm movie codes: each pixel's missing colours from its neighbours, BT.709 luma, the colour
// differences averaged over each pixel pair. luma is W x H, cb and cr (W/2) x H. W and H even,
// at least 4.
void mosaic_to_cineform_planes(const uint16_t* frame, int width, int height, int shift, uint16_t* luma, uint16_t* cb,
                               uint16_t* cr);
