// Reading one DNG file into an RGGB frame at 16-bit scale. Strips, tiles and rows are spread
// over the process-wide pool; the result does not depend on how the work is split.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "base/diag.h"
#include "base/files.h"
#include "base/parallel.h"
#include "codecs/ljpeg.h"
#include "formats/dng/cfa_phase.h"
#include "formats/dng/dng.h"
#include "formats/dng/dng_unpack.h"
#include "formats/tiff/tiff_ifd.h"

namespace {

// Grain size for both row passes. Rows are independent, so changing it affects only speed and how
// often a range allocates its row buffer, not the output.
constexpr size_t kRowsPerTask = 16;

// Where the frame's image data lies: strips of rows_per_strip rows, or a grid of tiles.
struct Layout {
  // Selects which of the fields below are filled: the strip size stays 0 for tiles and the tile
  // sizes stay 0 for strips, so test this before dividing by any of them.
  bool tiled = false;
  size_t rows_per_strip = 0;
  size_t tile_width = 0, tile_length = 0, tiles_across = 0, tiles_down = 0;
};

using dng_internal::CfaPhase;

// Subtracting from the file size, rather than adding offset and length, avoids a 64-bit wrap on
// huge offsets. In a 1000-byte file, offset 900 with 100 bytes passes and with 101 fails.
bool segment_inside(const DngSegment& s, uint64_t needed, size_t file_size) {
  return s.offset <= file_size && needed <= file_size - s.offset;
}

// Validates that the segments cover the frame and fills the layout.
bool make_layout(const DngImageInfo& info, const char* path, Layout& layout) {
  const size_t width = size_t(info.width), height = size_t(info.height);
  if (!info.tiles.empty()) {
    if (info.tile_width <= 0 || info.tile_length <= 0 || info.tile_width > 65535 || info.tile_length > 65535) {
      base::diag("dng_reader: invalid tile size %dx%d in %s\n", info.tile_width, info.tile_length, path);
      return false;
    }
    layout.tiled = true;
    layout.tile_width = size_t(info.tile_width);
    layout.tile_length = size_t(info.tile_length);
    // Rounds up so that a partial tile at the right or bottom counts: 4000 columns in 256-wide
    // tiles give (4000 + 255) / 256 = 16.
    layout.tiles_across = (width + layout.tile_width - 1) / layout.tile_width;
    layout.tiles_down = (height + layout.tile_length - 1) / layout.tile_length;
    if (info.tiles.size() < layout.tiles_across * layout.tiles_down) {
      base::diag("dng_reader: %zu tiles do not cover the %dx%d frame in %s\n", info.tiles.size(), info.width,
                 info.height, path);
      return false;
    }
    return true;
  }
  if (info.strips.empty()) return false;
  // Without RowsPerStrip the strips share the rows evenly (one strip: all rows).
  const size_t count = info.strips.size();
  // Capping at the height turns a huge RowsPerStrip into a single strip. When the tag is absent,
  // 1081 rows in 4 strips give 1084 / 4 = 271 rows each, and strip_rows then gives the last one
  // 1081 - 813 = 268.
  layout.rows_per_strip =
      info.rows_per_strip > 0 ? std::min(size_t(info.rows_per_strip), height) : (height + count - 1) / count;
  if (count < (height + layout.rows_per_strip - 1) / layout.rows_per_strip) {
    base::diag("dng_reader: %zu strips of %zu rows do not cover %d rows in %s\n", count, layout.rows_per_strip,
               info.height, path);
    return false;
  }
  return true;
}

size_t strip_rows(const Layout& layout, size_t strip, size_t height) {
  return std::min(layout.rows_per_strip, height - strip * layout.rows_per_strip);
}

// Keeps references to the info and layout and only a view of the file bytes, so all three must
// outlive it. A row is one packed run of the frame width, or of the full tile width including any
// padding past the frame's edge.
class UncompressedReader {
 public:
  UncompressedReader(const DngImageInfo& info, const Layout& layout, std::span<const uint8_t> file, int shift)
      : info_(info),
        layout_(layout),
        file_(file),
        shift_(shift),
        width_(size_t(info.width)),
        height_(size_t(info.height)),
        row_bytes_(dng_internal::packed_row_bytes(layout.tiled ? layout.tile_width : width_, info.bits_per_sample)) {}

  // Every row that will be read lies inside the file.
  [[nodiscard]] bool check_bounds(const char* path) const {
    if (layout_.tiled) {
      for (size_t t = 0; t < layout_.tiles_across * layout_.tiles_down; ++t) {
        // The bottom tiles need only the rows the frame shows: with 1080 rows and 256-row tiles,
        // the fifth tile row needs 1080 - 1024 = 56. The declared byte counts play no part; the
        // geometry alone decides what will be read.
        const size_t rows = std::min(layout_.tile_length, height_ - (t / layout_.tiles_across) * layout_.tile_length);
        if (!segment_inside(info_.tiles[t], uint64_t(rows) * row_bytes_, file_.size())) {
          base::diag("dng_reader: tile %zu lies outside %s\n", t, path);
          return false;
        }
      }
      return true;
    }
    const size_t strips = (height_ + layout_.rows_per_strip - 1) / layout_.rows_per_strip;
    for (size_t s = 0; s < strips; ++s) {
      if (!segment_inside(info_.strips[s], uint64_t(strip_rows(layout_, s, height_)) * row_bytes_, file_.size())) {
        base::diag("dng_reader: strip %zu lies outside %s\n", s, path);
        return false;
      }
    }
    return true;
  }

  // Unpacks source row y (all width samples) into out.
  void row(size_t y, uint16_t* out) const {
    const int bits = info_.bits_per_sample;
    if (!layout_.tiled) {
      const size_t strip = y / layout_.rows_per_strip;
      const uint8_t* src = file_.data() + info_.strips[strip].offset + (y % layout_.rows_per_strip) * row_bytes_;
      dng_internal::unpack_row(src, bits, info_.big_endian, shift_, out, width_);
      return;
    }
    const size_t tile_row = y / layout_.tile_length;
    for (size_t c = 0; c < layout_.tiles_across; ++c) {
      const DngSegment& tile = info_.tiles[tile_row * layout_.tiles_across + c];
      const uint8_t* src = file_.data() + tile.offset + (y % layout_.tile_length) * row_bytes_;
      const size_t x = c * layout_.tile_width;
      // The last tile across is cut to the columns left in the frame, so its padding is neither
      // delivered nor written past the end of out.
      dng_internal::unpack_row(src, bits, info_.big_endian, shift_, out + x, std::min(layout_.tile_width, width_ - x));
    }
  }

 private:
  const DngImageInfo& info_;
  const Layout& layout_;
  std::span<const uint8_t> file_;
  int shift_;
  size_t width_, height_, row_bytes_;
};

// Each sample of a lossless JPEG costs at least one bit (no Huffman code is shorter), so the
// segments' bytes bound the frame they can fill.
bool ljpeg_can_fill(const DngImageInfo& info, const Layout& layout, size_t file_size, const char* path) {
  // A 4096x2160 frame has 8,847,360 samples and so needs at least 1,105,920 bytes. Passing shows
  // only that the size is plausible; decoding can still fail.
  const uint64_t samples = uint64_t(info.width) * uint64_t(info.height);
  const size_t segments = layout.tiled ? layout.tiles_across * layout.tiles_down
                                       : (size_t(info.height) + layout.rows_per_strip - 1) / layout.rows_per_strip;
  uint64_t bytes = 0;
  // Stops as soon as enough bytes are found. A byte count running past the end of the file is cut
  // to what is there, and a segment starting beyond it adds nothing.
  for (size_t i = 0; i < segments && bytes * 8 < samples; ++i) {
    const DngSegment& s = layout.tiled ? info.tiles[i] : info.strips[i];
    if (s.offset < file_size) bytes += std::min(s.byte_count, uint64_t(file_size - s.offset));
  }
  if (bytes * 8 < samples) {
    base::diag("dng_reader: %llu bytes of lossless JPEG cannot hold the %dx%d frame in %s\n",
               static_cast<unsigned long long>(bytes), info.width, info.height, path);
    return false;
  }
  return true;
}

// Whether the strips or tiles can hold the frame the file declares; prints the failure line.
bool extent_holds(const DngImageInfo& info, std::span<const uint8_t> file, const char* path, Layout& layout) {
  if (info.compression == 7) {
    if (info.tiles.empty() && info.strips.empty()) {
      base::diag("dng_reader: LJPEG file has neither tiles nor strips: %s\n", path);
      return false;
    }
    // The order matters: ljpeg_can_fill divides by the strip size and indexes the segments that
    // make_layout has just validated.
    return make_layout(info, path, layout) && ljpeg_can_fill(info, layout, file.size(), path);
  }
  if (info.compression != 1) {
    base::diag("dng_reader: unsupported compression %d in %s\n", info.compression, path);
    return false;
  }
  if (!make_layout(info, path, layout)) {
    if (!layout.tiled && info.strips.empty()) base::diag("dng_reader: no image data in %s\n", path);
    return false;
  }
  // The shift does not affect the bounds, so a throwaway reader with shift 0 does the check.
  return UncompressedReader(info, layout, file, 0).check_bounds(path);
}

// Unpacks, scales and re-phases in one pass over output rows.
void read_uncompressed(const UncompressedReader& reader, size_t width, size_t height, CfaPhase phase, uint16_t* dst) {
  base::parallel_for_ranges(height, kRowsPerTask, [&](size_t begin, size_t end) {
    // One buffer per range, needed only when columns move, because a row must be unpacked in full
    // before its first sample can be dropped.
    std::vector<uint16_t> shifted(phase.dx ? width : 0);
    for (size_t y = begin; y < end; ++y) {
      uint16_t* out = dst + y * width;
      const size_t source_row = y + phase.dy;
      // With dy = 1 the last output row would come from one row below the frame, so it is zeroed
      // instead.
      if (source_row >= height) {
        std::fill(out, out + width, uint16_t(0));
      } else if (phase.dx == 0) {
        reader.row(source_row, out);
      } else {
        reader.row(source_row, shifted.data());
        // For a GRBG row G R G R this delivers R G R 0: everything moves one column left and the
        // freed last sample becomes 0.
        std::copy(shifted.begin() + 1, shifted.end(), out);
        out[width - 1] = 0;
      }
    }
  });
}

// Decodes every strip or tile into frame (width * height), each sample shifted left by shift;
// positions a short image leaves uncovered read as 0. Returns the failing segment or -1.
int64_t decode_ljpeg(const DngImageInfo& info, const Layout& layout, std::span<const uint8_t> file, int shift,
                     uint16_t* frame) {
  const size_t width = size_t(info.width), height = size_t(info.height);
  const size_t segments = layout.tiled ? layout.tiles_across * layout.tiles_down
                                       : (height + layout.rows_per_strip - 1) / layout.rows_per_strip;
  std::atomic<int64_t> first_failure{-1};
  // Each task writes its own rectangle of the frame, so the tasks need no locking among
  // themselves; only the failure index is shared.
  base::parallel_for(segments, [&](size_t i) {
    const DngSegment& segment = layout.tiled ? info.tiles[i] : info.strips[i];
    size_t x = 0, y = 0, columns = width, rows = 0, layout_width = width;
    if (layout.tiled) {
      x = (i % layout.tiles_across) * layout.tile_width;
      y = (i / layout.tiles_across) * layout.tile_length;
      columns = std::min(layout.tile_width, width - x);
      rows = std::min(layout.tile_length, height - y);
      // The decoder is told the full tile width as well as the visible columns, since an edge tile
      // is coded at full width but only part of it belongs in the frame.
      layout_width = layout.tile_width;
    } else {
      y = i * layout.rows_per_strip;
      rows = strip_rows(layout, i, height);
    }
    const bool inside = segment_inside(segment, segment.byte_count, file.size());
    const ljpeg::LjpegTarget target{.samples = frame + y * width + x,
                                    .stride = width,
                                    .layout_width = int(layout_width),
                                    .columns = int(columns),
                                    .rows = int(rows),
                                    .shift = shift,
                                    .zero_uncovered = true};
    // The range test comes first and short-circuits, so the decoder is not given bytes outside the
    // file. A failure does not stop the other segments.
    if (!inside || ljpeg::ljpeg_decode_into(file.data() + segment.offset, size_t(segment.byte_count), target) != 0) {
      int64_t expected = -1;
      // Keeps the lowest failing index whatever order the tasks finish in. If 7 is stored and 3
      // fails, the exchange fails and loads 7, and the retry stores 3; a later 5 sees 3 and gives
      // up.
      while (!first_failure.compare_exchange_weak(expected, int64_t(i)) && (expected < 0 || expected > int64_t(i))) {
      }
    }
  });
  return first_failure.load();
}

// Moves a decoded frame to RGGB phase in dst.
void rephase_frame(const uint16_t* src, size_t width, size_t height, CfaPhase phase, uint16_t* dst) {
  base::parallel_for_ranges(height, kRowsPerTask, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      uint16_t* out = dst + y * width;
      const size_t source_row = y + phase.dy;
      if (source_row >= height) {
        std::fill(out, out + width, uint16_t(0));
        continue;
      }
      const uint16_t* in = src + source_row * width + phase.dx;
      std::copy(in, in + (width - phase.dx), out);
      if (phase.dx) out[width - 1] = 0;
    }
  });
}

// The destination must hold width * height samples. Failures up to the extent check leave it
// untouched, but a failed LJPEG decode may leave it partly written.
int read_image(const char* path, uint16_t* destination, int width, int height, int bits_per_sample, int cfa,
               DngScratch& scratch) {
  if (!path || !destination || width <= 0 || height <= 0) return -1;
  if (!base::read_file(path, scratch.file)) {
    base::diag("dng_reader: cannot read %s\n", path);
    return -1;
  }
  DngImageInfo info;
  if (dng_parse_bytes(scratch.file.data(), scratch.file.size(), &info) != 0) {
    base::diag("dng_reader: cannot parse %s\n", path);
    return -1;
  }
  // The caller sized the destination for the sequence's dimensions, so a file of another size is
  // refused before anything is written.
  if (info.width != width || info.height != height) {
    base::diag("dng_reader: dimension mismatch in %s: expected %dx%d, got %dx%d\n", path, width, height, info.width,
               info.height);
    return -1;
  }
  const size_t w = size_t(width), h = size_t(height);
  // Moves samples to the top of the 16-bit range: 12-bit data shifts by 4, taking 4095 to 65520.
  // Depths of 16 or more, or not positive, are left unshifted.
  const int shift = (bits_per_sample > 0 && bits_per_sample < 16) ? 16 - bits_per_sample : 0;
  const CfaPhase phase(cfa);
  Layout layout;
  // Runs before the scratch frame is sized, so a small file declaring a huge frame is turned away
  // without that allocation.
  if (!extent_holds(info, scratch.file, path, layout)) return -1;
  if (info.compression == 7) {
    // RGGB sources decode straight into the destination; others through the scratch frame.
    const bool in_place = phase.dx == 0 && phase.dy == 0;
    if (!in_place) scratch.frame.resize(w * h);
    uint16_t* decoded = in_place ? destination : scratch.frame.data();
    // The result is a segment index, so 0 is a failure of the first segment and only -1 means
    // success.
    const int64_t failed = decode_ljpeg(info, layout, scratch.file, shift, decoded);
    if (failed >= 0) {
      if (layout.tiled)
        base::diag("dng_reader: LJPEG decode failed for tile %d in %s\n", int(failed), path);
      else
        base::diag("dng_reader: LJPEG decode failed for %s\n", path);
      return -1;
    }
    if (!in_place) rephase_frame(decoded, w, h, phase, destination);
    return 0;
  }
  if (!dng_internal::is_usual_depth(info.bits_per_sample)) {
    base::diag("dng_reader: unusual bits_per_sample=%d, trying 16-bit\n", info.bits_per_sample);
  }
  read_uncompressed(UncompressedReader(info, layout, scratch.file, shift), w, h, phase, destination);
  return 0;
}

}  // namespace

// Keep one scratch for a whole sequence so that its buffers are reused from frame to frame. Calls
// that may overlap need separate ones, since each overwrites both the file bytes and the frame.
int dng_read_image_with(const char* path, uint16_t* destination, int width, int height, int bits_per_sample, int cfa,
                        DngScratch& scratch) {
  try {
    return read_image(path, destination, width, height, bits_per_sample, cfa, scratch);
  } catch (const std::bad_alloc&) {
    base::diag("dng_reader: out of memory reading %s\n", path ? path : "(null)");
    return -1;
  }
}

// Applies the same test as the read path without decoding, so a caller can reject a file before
// allocating a frame for it.
int dng_check_extent(const DngImageInfo& info, std::span<const uint8_t> file, const char* path) {
  Layout layout;
  return extent_holds(info, file, path ? path : "(null)", layout) ? 0 : -1;
}

// Allocates new buffers on every call, which suits single images; repeated reads should use
// dng_read_image_with.
int dng_read_image(const char* path, uint16_t* destination, int width, int height, int bits_per_sample, int cfa) {
  DngScratch scratch;
  return dng_read_image_with(path, destination, width, height, bits_per_sample, cfa, scratch);
}
