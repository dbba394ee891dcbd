// The QuickTime writer for ProRes RAW clips: frames streamed into one 'mdat', the 'moov' built
// in memory at the end, every field written big-endian byte by byte.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/diag.h"
#include "base/files.h"
#include "codecs/prores_raw.h"
#include "formats/quicktime/quicktime.h"

namespace {

constexpr int32_t kFtypSize = 24;
constexpr uint32_t kMdatHeaderSize = 16;
// Metadata atoms beyond this are not camera metadata we can carry.
constexpr uint64_t kMaxMetadataBytes = uint64_t(64) << 20;

// White-balance gains past this are not a camera's.
constexpr float kMaxGain = 1000.0f;

class AtomBuilder {
 public:
  void u8(uint32_t value) { bytes_.push_back(uint8_t(value)); }
  void u16(uint32_t value) {
    u8(value >> 8);
    u8(value);
  }
  void u32(uint32_t value) {
    u16(value >> 16);
    u16(value & 0xffff);
  }
  void u64(uint64_t value) {
    u32(uint32_t(value >> 32));
    u32(uint32_t(value));
  }
  void type(const char (&fourcc)[5]) { u32(mov_fourcc(fourcc)); }
  void zeros(size_t count) { bytes_.insert(bytes_.end(), count, 0); }
  void raw(std::span<const uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }

  // An atom whose size is filled in when it ends; atoms nest.
  size_t begin(const char (&fourcc)[5]) { return begin(mov_fourcc(fourcc)); }
  size_t begin(uint32_t fourcc) {
    const size_t start = bytes_.size();
    u32(0);
    u32(fourcc);
    return start;
  }
  void end(size_t start) {
    const uint32_t size = uint32_t(bytes_.size() - start);
    for (int i = 0; i < 4; ++i) bytes_[start + size_t(i)] = uint8_t(size >> (24 - 8 * i));
  }

  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

void put_matrix(AtomBuilder& b) {
  for (const uint32_t value : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) b.u32(value);
}

void put_handler(AtomBuilder& b, const char (&component)[5], const char (&subtype)[5]) {
  const size_t hdlr = b.begin("hdlr");
  b.u32(0);
  b.type(component);
  b.type(subtype);
  b.zeros(12);  // manufacturer, flags, flags mask
  b.u8(0);      // empty name
  b.end(hdlr);
}

void put_movie_header(AtomBuilder& b, const MovWriter& w, uint32_t duration) {
  const size_t mvhd = b.begin("mvhd");
  b.zeros(12);  // version/flags, creation and modification times
  b.u32(w.track.timescale);
  b.u32(duration);
  b.u32(0x10000);  // preferred rate
  b.u16(0x100);    // preferred volume
  b.zeros(10);
  put_matrix(b);
  b.zeros(24);  // preview, poster, selection and current times
  b.u32(2);     // next track ID
  b.end(mvhd);
}

void put_track_header(AtomBuilder& b, const MovWriter& w, uint32_t duration) {
  const size_t tkhd = b.begin("tkhd");
  b.u32(0xf);  // enabled, in movie, in preview, in poster
  b.zeros(8);  // creation and modification times
  b.u32(1);    // track ID
  b.zeros(4);
  b.u32(duration);
  b.zeros(16);  // reserved, layer, alternate group, volume, reserved
  put_matrix(b);
  b.u32(uint32_t(w.width) << 16);
  b.u32(uint32_t(w.height) << 16);
  b.end(tkhd);

  const size_t edts = b.begin("edts");
  const size_t elst = b.begin("elst");
  b.u32(0);
  b.u32(1);
  b.u32(duration);
  b.u32(0);        // media time
  b.u32(0x10000);  // media rate
  b.end(elst);
  b.end(edts);
}

void put_sample_description(AtomBuilder& b, const MovWriter& w) {
  const size_t stsd = b.begin("stsd");
  b.u32(0);
  b.u32(1);
  const size_t entry = b.begin(w.track.sample_type);
  b.zeros(6);
  b.u16(1);  // data reference index
  b.u16(0);  // version
  b.u16(0);  // revision
  b.u32(w.track.vendor);
  b.u32(0);  // temporal quality
  b.u32(w.track.spatial_quality);
  b.u16(uint32_t(w.width));
  b.u16(uint32_t(w.height));
  b.u32(0x00480000);  // 72 dpi
  b.u32(0x00480000);
  b.u32(0);  // data size
  b.u16(1);  // frames per sample
  const std::string& name = w.track.compressor;
  const size_t length = std::min<size_t>(name.size(), 31);
  b.u8(uint32_t(length));
  b.raw(std::span(reinterpret_cast<const uint8_t*>(name.data()), length));
  b.zeros(31 - length);
  b.u16(24);      // depth
  b.u16(0xffff);  // no colour table
  const size_t fiel = b.begin("fiel");
  b.u8(1);  // progressive
  b.u8(0);
  b.end(fiel);
  const size_t pasp = b.begin("pasp");
  b.u32(1);
  b.u32(1);
  b.end(pasp);
  b.end(entry);
  b.end(stsd);
}

void put_sample_table(AtomBuilder& b, const MovWriter& w) {
  const uint32_t count = uint32_t(w.frame_count);
  const size_t stbl = b.begin("stbl");
  put_sample_description(b, w);
  const size_t stts = b.begin("stts");
  b.u32(0);
  b.u32(1);
  b.u32(count);
  b.u32(w.track.sample_delta);
  b.end(stts);
  const size_t stsc = b.begin("stsc");  // one frame per chunk
  b.u32(0);
  b.u32(1);
  b.u32(1);
  b.u32(1);
  b.u32(1);
  b.end(stsc);
  const size_t stsz = b.begin("stsz");
  b.u32(0);
  b.u32(0);
  b.u32(count);
  for (size_t i = 0; i < count; ++i) b.u32(w.frame_sizes[i]);
  b.end(stsz);
  const size_t co64 = b.begin("co64");
  b.u32(0);
  b.u32(count);
  for (size_t i = 0; i < count; ++i) b.u64(w.frame_offsets[i]);
  b.end(co64);
  b.end(stbl);
}

void put_media(AtomBuilder& b, const MovWriter& w, uint32_t duration) {
  const size_t mdia = b.begin("mdia");
  const size_t mdhd = b.begin("mdhd");
  b.zeros(12);
  b.u32(w.track.timescale);
  b.u32(duration);
  b.u32(0);  // language, quality
  b.end(mdhd);
  put_handler(b, "mhlr", "vide");

  const size_t minf = b.begin("minf");
  const size_t vmhd = b.begin("vmhd");
  b.u32(1);    // version 0, flags 1
  b.zeros(8);  // graphics mode, opcolor
  b.end(vmhd);
  put_handler(b, "dhlr", "alis");
  const size_t dinf = b.begin("dinf");
  const size_t dref = b.begin("dref");
  b.u32(0);
  b.u32(1);
  const size_t alis = b.begin("alis");
  b.u32(1);  // the media is in this file
  b.end(alis);
  b.end(dref);
  b.end(dinf);
  put_sample_table(b, w);
  b.end(minf);
  b.end(mdia);
}

std::vector<uint8_t> build_moov(const MovWriter& w) {
  const uint32_t duration = uint32_t(w.frame_count) * w.track.sample_delta;
  AtomBuilder b;
  const size_t moov = b.begin("moov");
  put_movie_header(b, w, duration);
  const size_t trak = b.begin("trak");
  put_track_header(b, w, duration);
  put_media(b, w, duration);
  b.end(trak);
  b.raw(w.meta);
  b.raw(w.udta);
  b.end(moov);
  return b.bytes();
}

std::vector<uint8_t> file_header() {
  AtomBuilder b;
  const size_t ftyp = b.begin("ftyp");
  b.type("qt  ");
  b.u32(0x20110700);
  b.type("qt  ");
  b.type("pana");
  b.end(ftyp);
  b.u32(1);  // the 64-bit size follows the type
  b.type("mdat");
  b.u64(0);  // filled in when the movie is closed
  return b.bytes();
}

bool write_all(std::FILE* file, std::span<const uint8_t> bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

bool write_at(std::FILE* file, uint64_t offset, std::span<const uint8_t> bytes) {
  return ::fseeko(file, off_t(offset), SEEK_SET) == 0 && write_all(file, bytes);
}

void release(MovWriter* w) {
  w->file = nullptr;
  w->path.clear();
  w->temporary_path.clear();
  w->width = w->height = w->frame_count = w->mdat_start = 0;
  w->end_of_frames = 0;
  w->frame_sizes = {};
  w->frame_offsets = {};
  w->meta = {};
  w->udta = {};
  w->track = {};
}

// Closes an open movie without finishing it; the temporary file goes with it.
void abandon(MovWriter* w) {
  if (w->file) std::fclose(w->file);
  if (!w->temporary_path.empty()) ::unlink(w->temporary_path.c_str());
  release(w);
}

// Writes the 'moov' after the frames and the 'mdat' size into its header, then makes the file
// durable before it takes the final name.
bool finish(MovWriter* w, uint64_t mdat_size) {
  std::vector<uint8_t> size_field;
  for (int shift = 56; shift >= 0; shift -= 8) size_field.push_back(uint8_t(mdat_size >> shift));
  bool ok = write_at(w->file, w->end_of_frames, build_moov(*w)) &&
            write_at(w->file, uint64_t(w->mdat_start) + 8, size_field) && std::fflush(w->file) == 0 &&
            ::fsync(::fileno(w->file)) == 0;
  ok = std::fclose(w->file) == 0 && ok;
  w->file = nullptr;
  return ok && ::rename(w->temporary_path.c_str(), w->path.c_str()) == 0;
}

// The first child of `type` in the source's 'moov', read whole; empty when absent or unreadable.
std::vector<uint8_t> read_child(std::FILE* source, const MovAtom& moov, const char (&type)[5]) {
  MovAtom child;
  if (find_atom(source, moov.body(), moov.end(), mov_fourcc(type), &child) < 0) return {};
  if (child.size > kMaxMetadataBytes) {
    base::diag("mov_writer: %s atom of %llu bytes not copied\n", type, static_cast<unsigned long long>(child.size));
    return {};
  }
  std::vector<uint8_t> bytes(size_t(child.size));
  if (::fseeko(source, off_t(child.offset), SEEK_SET) != 0 ||
      std::fread(bytes.data(), 1, bytes.size(), source) != bytes.size()) {
    return {};
  }
  // A size of 0 ("to the end of the parent") would swallow whatever follows it in our 'moov'.
  if (child.header_size == 8 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0) {
    for (int i = 0; i < 4; ++i) bytes[size_t(i)] = uint8_t(child.size >> (24 - 8 * i));
  }
  base::diag("mov_writer: copied %s atom (%d bytes)\n", type, int(bytes.size()));
  return bytes;
}

}  // namespace

MovWriter::~MovWriter() { abandon(this); }

int mov_writer_open(MovWriter* writer, const char* path, int width, int height) {
  if (!writer || !path) return -1;
  abandon(writer);
  if (width < 1 || width > 0xffff || height < 1 || height > 0xffff) {
    base::diag("mov_writer: invalid dimensions %dx%d\n", width, height);
    return -1;
  }
  // The temporary name would open fine next to a directory; the rename at the end would not.
  if (base::path_kind(path) == base::PathKind::directory) {
    base::diag("mov_writer: failed to open %s (it is a directory)\n", path);
    return -1;
  }
  try {
    writer->path = path;
    writer->temporary_path = base::temporary_name(writer->path);
    writer->frame_sizes.resize(kMovWriterMaxFrames);
    writer->frame_offsets.resize(kMovWriterMaxFrames);
  } catch (const std::bad_alloc&) {
    base::diag("mov_writer: allocation failed\n");
    release(writer);
    return -1;
  }
  writer->file = std::fopen(writer->temporary_path.c_str(), "wbe");  // tool children must not inherit it
  if (!writer->file) {
    base::diag("mov_writer: failed to open %s\n", path);
    release(writer);
    return -1;
  }
  // Frames arrive in large pieces: unbuffered, a short write is seen at the frame it hits.
  std::setvbuf(writer->file, nullptr, _IONBF, 0);
  if (!write_all(writer->file, file_header())) {
    base::diag("mov_writer: failed to open %s\n", path);
    abandon(writer);
    return -1;
  }
  writer->width = width;
  writer->height = height;
  writer->mdat_start = kFtypSize;
  writer->end_of_frames = uint64_t(kFtypSize) + kMdatHeaderSize;
  return 0;
}

int mov_writer_copy_metadata(MovWriter* writer, const char* source_path) {
  if (!writer || !writer->file || !source_path) return -1;
  std::FILE* source = std::fopen(source_path, "rbe");
  if (!source) {
    base::diag("mov_writer_copy_metadata: cannot open %s\n", source_path);
    return -1;
  }
  struct stat info {};
  MovAtom moov;
  const bool found = ::fstat(::fileno(source), &info) == 0 &&
                     find_atom(source, 0, uint64_t(info.st_size), mov_fourcc("moov"), &moov) >= 0;
  if (found) {
    writer->meta = read_child(source, moov, "meta");
    writer->udta = read_child(source, moov, "udta");
  }
  std::fclose(source);
  if (!found) {
    base::diag("mov_writer_copy_metadata: no moov atom found\n");
    return -1;
  }
  return 0;
}

int mov_writer_set_white_balance(MovWriter* writer, float r_over_g, float b_over_g) {
  if (!writer || !writer->file || !(r_over_g > 0 && r_over_g < kMaxGain) || !(b_over_g > 0 && b_over_g < kMaxGain)) {
    return -1;
  }
  AtomBuilder b;
  const size_t meta = b.begin("meta");
  put_handler(b, "\0\0\0\0", "mdta");
  const size_t keys = b.begin("keys");
  b.u32(0);  // version/flags
  b.u32(1);  // one key
  b.u32(uint32_t(8 + kMovWbKey.size()));
  b.type("mdta");
  b.raw(std::span(reinterpret_cast<const uint8_t*>(kMovWbKey.data()), kMovWbKey.size()));
  b.end(keys);
  const size_t ilst = b.begin("ilst");
  const size_t item = b.begin("\0\0\0\1");  // the item of key 1
  const size_t data = b.begin("data");
  b.u32(0);  // binary value
  b.u32(0);  // locale
  b.u16(1);  // one table entry
  b.u16(0);
  b.u32(kMovWbKelvin);
  uint32_t bits = 0;
  std::memcpy(&bits, &r_over_g, 4);
  b.u32(bits);
  std::memcpy(&bits, &b_over_g, 4);
  b.u32(bits);
  b.end(data);
  b.end(item);
  b.end(ilst);
  b.end(meta);
  writer->meta = b.bytes();
  return 0;
}

int mov_writer_write_frame(MovWriter* writer, const uint8_t* bytes, int length) {
  if (!writer || !writer->file || !bytes || length < 0) return -1;
  if (writer->frame_count >= kMovWriterMaxFrames) {
    base::diag("mov_writer: exceeded max frames (%d)\n", kMovWriterMaxFrames);
    return -1;
  }
  const size_t index = size_t(writer->frame_count);
  const uint64_t offset = writer->end_of_frames;
  errno = 0;
  const size_t written = std::fwrite(bytes, 1, size_t(length), writer->file);
  // Bytes of a partly written frame stay in 'mdat', unreferenced; the next frame follows them.
  writer->end_of_frames += written;
  if (written != size_t(length)) {
    const int error = errno;
    base::diag("mov_writer: short write at frame %d (wrote %zu of %d, ferror=%d errno=%d: %s)\n", writer->frame_count,
               written, length, std::ferror(writer->file), error, std::strerror(error));
    std::clearerr(writer->file);  // later writes are judged on their own
    return -1;
  }
  writer->frame_offsets[index] = offset;
  writer->frame_sizes[index] = uint32_t(length);
  ++writer->frame_count;
  return 0;
}

int mov_writer_write_mosaic(MovWriter* writer, const uint16_t* mosaic, std::span<uint8_t> buffer) {
  if (!writer) return -1;
  const int64_t size = prores_raw_enc(mosaic, writer->width, writer->height, buffer.data(), buffer.size());
  if (size <= 0 || size > INT32_MAX) return -1;
  return mov_writer_write_frame(writer, buffer.data(), int(size));
}

int mov_writer_close(MovWriter* writer) {
  if (!writer || !writer->file) return -1;
  const uint64_t mdat_size = writer->end_of_frames - uint64_t(writer->mdat_start);
  const int frames = writer->frame_count;
  if (!finish(writer, mdat_size)) {
    base::diag("mov_writer: failed to finish %s: %s\n", writer->path.c_str(), std::strerror(errno));
    abandon(writer);
    return -1;
  }
  base::diag("mov_writer: wrote %d frames, mdat=%llu bytes\n", frames, static_cast<unsigned long long>(mdat_size));
  release(writer);
  return 0;
}
