// QuickTime movies holding ProRes RAW: the atom walk every movie reader and writer shares, the
// sample tables of the first track, the clip reader over them, and the probes by path. The
// writer's face is formats/mov_writer.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "formats/clip.h"
#include "formats/mov_writer.h"

struct MovAtom {
  uint64_t offset = 0;       // of its size field
  uint64_t size = 0;         // header included
  uint32_t header_size = 0;  // 8, or 16 with a 64-bit size
  uint32_t type = 0;
  [[nodiscard]] uint64_t body() const { return offset + header_size; }
  [[nodiscard]] uint64_t end() const { return offset + size; }
};

// The first atom of `type` among the atoms laid end to end in [start, end): its offset, or -1.
// Sizes are 32-bit big-endian; 1 means a 64-bit size follows the type, 0 means the atom runs
// to `end`. The walk stops at a short header, a size smaller than the header, or an atom that
// passes `end`. `found` (may be null) receives the atom.
[[nodiscard]] int64_t find_atom(std::FILE* file, uint64_t start, uint64_t end, uint32_t type, MovAtom* found = nullptr);
[[nodiscard]] int64_t find_atom(std::span<const uint8_t> bytes, uint64_t start, uint64_t end, uint32_t type,
                                MovAtom* found = nullptr);
// The first child of `type` inside parent, whose header lies in bytes.
[[nodiscard]] bool find_child(std::span<const uint8_t> bytes, const MovAtom& parent, uint32_t type, MovAtom* found);

// The first track's sample tables: one frame per chunk, so frame i is chunk offset i.
struct MovSampleTable {
  int32_t width = 0;  // from the first sample description entry
  int32_t height = 0;
  std::vector<uint32_t> frame_sizes;
  std::vector<uint64_t> frame_offsets;
};

// Parses the 'stbl' atom `stbl` (located in bytes): 'stsd' geometry, 'stsz' sizes and 'co64' or
// 'stco' offsets, 1 .. 1,000,000 frames, every table checked against its atom. Prints
// "mov_reader: invalid dimensions" when the geometry is missing. 0 or -1.
[[nodiscard]] int mov_parse_sample_table(std::span<const uint8_t> bytes, const MovAtom& stbl, MovSampleTable* table);

// Reads the first top-level 'moov' of the file whole into memory; `atom` receives it as it lies
// in the buffer (offset 0). False when missing, larger than max_bytes or short.
[[nodiscard]] bool mov_read_moov(std::FILE* file, uint64_t file_size, size_t max_bytes, std::vector<uint8_t>& moov,
                                 MovAtom* atom);

// Owned by the ClipReader. Exactly one of pipe (FFmpeg mode) and file (native mode) is open.
struct MovReaderState {
  base::PipedProcess pipe;  // ffmpeg's raw RGGB output
  std::FILE* file = nullptr;
  std::vector<uint32_t> frame_sizes;
  std::vector<uint64_t> frame_offsets;
  std::vector<uint8_t> frame_buffer;
  uint32_t frame_buffer_capacity = 0;  // the largest frame
  int32_t width = 0;
  int32_t height = 0;
  int32_t frame_count = 0;
  int32_t next_frame = 0;
  std::string path;
};

// All return 0 or -1 unless stated; messages begin with "mov_reader: ".
// Native parse of the sample tables, else FFmpeg decoding through a pipe.
[[nodiscard]] int mov_reader_open(MovReaderState* state, const char* path);
// width * height 16-bit samples; a failed read leaves next_frame unchanged.
[[nodiscard]] int mov_reader_read_frame(MovReaderState* state, uint16_t* destination);
// mov_reader_open for a clip: also refuses, with a "mov_reader: " line, a movie whose largest
// frame cannot hold the frame size it declares, before anything of that size is allocated.
[[nodiscard]] int mov_clip_open(MovReaderState* state, const char* path);
// Moves past the next frame of a natively read movie; -1 past the end and in FFmpeg mode,
// whose stream cannot be resynchronised.
[[nodiscard]] int mov_reader_skip_frame(MovReaderState* state);
// Safe on a partly opened or closed state.
void mov_reader_close(MovReaderState* state);

// Through ffprobe (the first video stream), keeping nothing open.
[[nodiscard]] int mov_probe_dimensions(const char* path, int* width, int* height);
// Packet count of the first video stream, or -1 when ffprobe cannot run or gives no number.
[[nodiscard]] int mov_probe_frame_count(const char* path);

// The metadata key of the ProRes RAW white-balance table (gains by colour temperature), and the
// temperature whose gains the probe reports.
inline constexpr std::string_view kMovWbKey = "com.apple.proresraw.whitebalance.bycct.whitebalancefactors";
inline constexpr uint32_t kMovWbKelvin = 5000;
// White balance at 5000 K from the ProRes RAW metadata (both outputs 1.0 until found).
[[nodiscard]] int mov_probe_wb(const char* path, float* r_over_g, float* b_over_g);
// The same from a 'moov' atom `root` held whole in moov.
[[nodiscard]] int mov_parse_wb(std::span<const uint8_t> moov, const MovAtom& root, float* r_over_g, float* b_over_g);

// The clip-dispatch entry for ".mov" files.
extern const ClipFormatEntry mov_clip_entry;
