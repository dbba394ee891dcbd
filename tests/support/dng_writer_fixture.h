// What the DNG writer tests share: an owned template, the layouts a written frame goes
// through, the template-then-write-back step, and the samples the writer should store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/dng_writer.h"
#include "formats/tiff_writer.h"
#include "tests/support/dng_fixture.h"

namespace testsupport {

struct DngTemplateDeleter {
  void operator()(DngTemplate* t) const { dng_writer_free(t); }
};
using DngTemplatePtr = std::unique_ptr<DngTemplate, DngTemplateDeleter>;

[[nodiscard]] DngTemplatePtr open_dng_template(const std::string& path);

// Every byte order, depth (12, 14, 16), raw in IFD0 or a SubIFD, and CFA phase, at this size.
std::vector<DngFixture> dng_writer_layouts(int width, int height);

// A small 32x20 frame with the layout choices the tag tests vary; tile 0 means one strip.
DngFixture dng_writer_tag_fixture(int bits, bool big_endian, bool sub_ifd, int tile);

// Replaces tags of the template before it is written; raw_ifd is the raw image's IFD.
using TemplateAdjust = void (*)(tiff::TiffBuilder& builder, int raw_ifd);

// Adds what cameras record beside the image: an Exif IFD (exposure, ISO, date, lens, a
// MakerNote blob) with an Interoperability IFD, and a GPS IFD, all linked from IFD0.
void add_exif_and_gps(tiff::TiffBuilder& builder, int raw_ifd);

struct WrittenBack {
  std::string template_path, output_path;  // dir/template.dng, dir/out.dng
  std::vector<uint16_t> frame;             // what our reader delivers from the template
  bool ok = false;                         // every step succeeded (each failure is also reported)
};

// Writes a frame with the DNG at template_path as template to output_path: the frame our
// reader delivers from that file, or `frame` when given (a template whose pixels cannot be
// read). The job that changes nothing.
WrittenBack write_back_file(const std::string& template_path, const std::string& output_path,
                            const std::vector<uint16_t>* frame = nullptr, int compression = dng_uncompressed);

// Writes the template made from the fixture, reads its frame through our reader and writes
// that frame back through the writer.
WrittenBack write_back(const DngFixture& fixture, const std::vector<uint16_t>& samples, const std::string& dir,
                       TemplateAdjust adjust = nullptr);

// The samples as stored by the writer: 16-bit scale in the source phase, the row or column
// the re-phasing vacates at zero.
std::vector<uint16_t> expected_stored(const std::vector<uint16_t>& samples, const DngFixture& fixture);

}  // namespace testsupport
