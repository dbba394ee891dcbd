// Writing ProRes RAW movies: the QuickTime writer, fed raw frames or mosaics it encodes, and
// what a written movie keeps of its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// A four-character atom type as the big-endian number stored in the file.
constexpr uint32_t mov_fourcc(const char (&type)[5]) {
  return uint32_t(uint8_t(type[0])) << 24 | uint32_t(uint8_t(type[1])) << 16 | uint32_t(uint8_t(type[2])) << 8 |
         uint32_t(uint8_t(type[3]));
}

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

// Writes one video track, ProRes RAW at 90000/3003 frames per second unless its track format
// says otherwise: 'ftyp', one 'mdat' with a 64-bit size, the frames back to back (each its own
// chunk), then 'moov' with 64-bit chunk offsets. The movie is built under "<path>.tmp-<pid>" and renamed over path only when closed,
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
// Room for one encoded ProRes RAW frame: the buffer mov_writer_write_mosaic is given.
inline constexpr size_t kEncodeBufferBytes = 52428800;
// Encodes a writer-sized 16-bit mosaic with the ProRes RAW encoder into buffer (its size is the
// capacity) and appends the frame; -1 when it cannot be encoded or written.
[[nodiscard]] int mov_writer_write_mosaic(MovWriter* writer, const uint16_t* mosaic, std::span<uint8_t> buffer);
// Writes 'moov', fills in the 'mdat' size and renames the movie into place; prints a summary
// on standard output. Always leaves the writer closed; -1 when not open or not finished, in
// which case nothing is left under either name.
[[nodiscard]] int mov_writer_close(MovWriter* writer);

// Makes the ProRes RAW encoder copy the frame header of the movie's first frame
// (prores_raw_set_frame_header), so that frames encoded from a camera's movie keep its header.
// 0, or -1 with the template unchanged (one "mov_reader: " line when that frame is no 'prrf').
[[nodiscard]] int set_frame_header_from_mov(const char* path);
