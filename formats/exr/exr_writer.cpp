// exr_writer: the samples become halves over the pool, then OpenEXR writes the file from a
// frame buffer of the three planes. OpenEXR's exceptions stop here.
#include "formats/exr_writer.h"

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfThreading.h>

#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/files.h"
#include "base/parallel.h"

namespace {

// The library's codes for ours, indexed by ExrCompression.
constexpr std::array<Imf::Compression, 4> kCompressions = {Imf::NO_COMPRESSION, Imf::ZIP_COMPRESSION,
                                                           Imf::PIZ_COMPRESSION, Imf::DWAA_COMPRESSION};

// Every 16-bit value's half, built once.
const std::array<uint16_t, 65536>& half_table() {
  static const std::array<uint16_t, 65536> table = [] {
    std::array<uint16_t, 65536> t{};
    for (uint32_t v = 0; v < t.size(); ++v) t[v] = Imath::half(float(v) / 65535.0f).bits();
    return t;
  }();
  return table;
}

}  // namespace

uint16_t exr_half_of(uint16_t v) { return half_table()[v]; }

int exr_writer(const char* path, const uint16_t* planes, int width, int height, int compression) {
  if (!path || !planes || width <= 0 || height <= 0 || compression < 0 || compression >= int(kCompressions.size()))
    return -1;
  const size_t w = size_t(width), plane = w * size_t(height);
  // Kept between frames: a sequence's files are all of one size.
  thread_local std::vector<uint16_t> halves;
  try {
    halves.resize(3 * plane);
  } catch (const std::bad_alloc&) {
    base::diag("exr_writer: cannot allocate %dx%d half planes for '%s'\n", width, height, path);
    return -1;
  }
  const std::array<uint16_t, 65536>& table = half_table();
  uint16_t* const out = halves.data();  // the pool's threads have their own thread_locals
  base::parallel_for_ranges(3 * size_t(height), 16, [&](size_t begin, size_t end) {
    for (size_t i = begin * w; i < end * w; ++i) out[i] = table[planes[i]];
  });

  const std::string temporary = base::temporary_name(path);
  try {
    Imf::Header header(width, height);
    header.compression() = kCompressions[size_t(compression)];
    Imf::FrameBuffer frame;
    static const char* const kNames[3] = {"R", "G", "B"};  // the input's plane order
    for (size_t c = 0; c < 3; ++c) {
      header.channels().insert(kNames[c], Imf::Channel(Imf::HALF));
      frame.insert(kNames[c], Imf::Slice(Imf::HALF, reinterpret_cast<char*>(halves.data() + c * plane),
                                         sizeof(uint16_t), w * sizeof(uint16_t)));
    }
    // The library's own threads fill (and compress) each line block alone, so the bytes stay
    // the same; they run while the pool waits for this call, as many as it may use.
    const int threads = base::parallel_concurrency();
    if (Imf::globalThreadCount() != threads) Imf::setGlobalThreadCount(threads);
    std::unique_ptr<Imf::OutputFile> file;
    try {
      file = std::make_unique<Imf::OutputFile>(temporary.c_str(), header, threads);
    } catch (const std::exception&) {
      base::diag("exr_writer: cannot open '%s' for writing\n", path);
      return -1;
    }
    file->setFrameBuffer(frame);
    file->writePixels(height);
  } catch (const std::exception& e) {
    std::remove(temporary.c_str());
    base::diag("exr_writer: cannot write '%s': %s\n", path, e.what());
    return -1;
  }
  if (std::rename(temporary.c_str(), path) != 0) {
    std::remove(temporary.c_str());
    base::diag("exr_writer: cannot rename '%s' to '%s'\n", temporary.c_str(), path);
    return -1;
  }
  return 0;
}
