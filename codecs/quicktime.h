// QuickTime movies holding ProRes RAW: the atom walk every movie reader and writer shares, the
// sample tables of the first track, the clip reader over them, and the probes by path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "codecs/clip.h"

// A four-character atom type as the big-endian number stored in the file.
constexpr uint32_t mov_fourcc(const char (&type)[5]) {
  return uint32_t(uint8_t(type[0])) << 24 | uint32_t(uint8_t(type[1])) << 16 |
         uint32_t(uint8_t(type[2])) << 8 | uint32_t(uint8_t(type[3]));
}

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
[[nodiscard]] int64_t find_atom(std::FILE* file, uint64_t start, uint64_t end, uint32_t type,
                                MovAtom* found = nullptr);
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

// The codec and timing of the video track a MovWriter writes; ProRes RAW at 29.97 unless a
// writer of another codec sets its own after mov_writer_open.
struct MovTrackFormat {
  uint32_t sample_type = mov_fourcc("aprh");
  uint32_t vendor = mov_fourcc("appl");
  uint32_t spatial_quality = 1023;
  std::string compressor = "Apple ProRes RAW HQ";  // at most 31 characters
  uint32_t timescale = 90000;
  uint32_t sample_delta = 3003;
};

// Writes one ProRes RAW video track at 90000/3003 frames per second (or the track format set): 'ftyp', one 'mdat' with a
// 64-bit size, the frames back to back (each its own chunk), then 'moov' with 64-bit chunk
// offsets. The movie is built under "<path>.tmp-<pid>" and renamed over path only when closed,
// so a crash never leaves a complete-looking movie under the final name.
struct MovWriter {
  MovWriter() = default;
  MovWriter(const MovWriter&) = delete;
  MovWriter& operator=(const MovWriter&) = delete;
  ~MovWriter();  // an unclosed movie is abandoned: its temporary file is removed

  std::FILE* file = nullptr;
  std::string path;            // the final name
  std::string temporary_path;  // where the movie is written until it is closed
  int32_t width = 0;
  int32_t height = 0;
  int32_t frame_count = 0;
  std::vector<uint32_t> frame_sizes;
  std::vector<uint64_t> frame_offsets;
  uint64_t end_of_frames = 0;  // file position after the last byte written into 'mdat'
  int32_t mdat_start = 0;
  std::vector<uint8_t> meta;  // the source's 'meta' atom, header included, or empty
  std::vector<uint8_t> udta;  // the source's 'udta' atom, header included, or empty
  MovTrackFormat track;
};

// At most this many frames per movie.
constexpr int32_t kMovWriterMaxFrames = 100000;

// All return 0 or -1; failures print a line beginning "mov_writer: " (or
// "mov_writer_copy_metadata: ") to standard error. An open writer is abandoned first.
// Refuses an existing directory and geometry outside 1 .. 65535.
[[nodiscard]] int mov_writer_open(MovWriter* writer, const char* path, int width, int height);
// Carries the first 'meta' and 'udta' children of the source's 'moov' into the new 'moov',
// reporting each copy on standard output.
[[nodiscard]] int mov_writer_copy_metadata(MovWriter* writer, const char* source_path);
// Stores a white balance (R/G and B/G gains) as the ProRes RAW metadata that mov_probe_wb reads:
// a QuickTime 'meta' atom whose one key is the white-balance table, given one entry at 5000 K.
// It takes the place of a copied 'meta'. For sources that carry their white balance elsewhere
// (a DNG's AsShotNeutral). -1 when the writer is not open or a gain is not a positive number.
[[nodiscard]] int mov_writer_set_white_balance(MovWriter* writer, float r_over_g, float b_over_g);
// A failed write leaves the movie open and the frame uncounted; closing still gives a valid
// movie of the frames counted.
[[nodiscard]] int mov_writer_write_frame(MovWriter* writer, const uint8_t* bytes, int length);
// Encodes a writer-sized 16-bit mosaic with the ProRes RAW encoder into buffer (its size is the
// capacity) and appends the frame; -1 when it cannot be encoded or written.
[[nodiscard]] int mov_writer_write_mosaic(MovWriter* writer, const uint16_t* mosaic, std::span<uint8_t> buffer);
// Writes 'moov', fills in the 'mdat' size and renames the movie into place; prints a summary
// on standard output. Always leaves the writer closed; -1 when not open or not finished, in
// which case nothing is left under either name.
[[nodiscard]] int mov_writer_close(MovWriter* writer);

// The first line (at most 255 characters, newline removed) a tool prints on its standard
// output or error; false when it cannot start or prints nothing.
[[nodiscard]] bool run_command_first_line(const std::vector<std::string>& argv, std::string& line);

// The clip-dispatch entry for ".mov" files.
extern const ClipFormatEntry mov_clip_entry;
