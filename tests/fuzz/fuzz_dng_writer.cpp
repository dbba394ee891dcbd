// One TIFF/DNG file as the template of the DNG writer: loaded, and a frame of its size written
// both uncompressed and as lossless JPEG tiles, as the DNG output of a job does it.
#include <vector>

#include "formats/dng/dng.h"
#include "formats/dng_writer.h"
#include "tests/fuzz/targets.h"

namespace {

// Templates describing larger frames are loaded but not written: the frame would cost more
// than the run.
constexpr size_t kMaxWrittenSamples = size_t(1) << 18;

}  // namespace

int fuzz_dng_writer(const uint8_t* data, size_t size) {
  const char* template_path = fuzz::scratch_file("template.dng", {data, size});
  DngTemplate* dng_template = dng_writer_open(template_path);
  if (!dng_template) return 0;
  DngImageInfo info;
  const bool parsed = dng_parse_bytes(data, size, &info) == 0;
  const size_t samples = parsed ? size_t(info.width) * size_t(info.height) : 0;
  if (parsed && samples <= kMaxWrittenSamples) {
    const std::vector<uint16_t> frame(samples, 0x1234);
    const std::string out = std::string(fuzz::scratch_directory()) + "/out.dng";
    for (const int compression : {dng_uncompressed, dng_lossless_jpeg}) {
      fuzz::require(dng_writer_write(dng_template, frame.data(), info.width, info.height, out.c_str(),
                                     info.bits_per_sample, info.cfa, compression) == 0,
                    "a loaded template takes a frame of its size");
    }
  }
  dng_writer_free(dng_template);
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_dng_writer)
