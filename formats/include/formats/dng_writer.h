// Writing denoised frames as DNG files that copy a source file's metadata. The source
// sequence's first file is loaded once as a template (IFD0 and the SubIFD holding the raw
// image, with all tag values); every frame is then written with the template's byte order
// and tags, the raw IFD rewritten to one uncompressed 16-bit strip (or lossless JPEG tiles of
// the same samples), BlackLevel and WhiteLevel scaled to 16 bits like the samples.
#pragma once

#include <cstdint>
#include <string>

// The loaded template (formats/dng/dng_template.h): the source file's IFDs with their values.
struct DngTemplate;

// Loads the template, or null when the file is not a TIFF with an IFD0 of 1..500 entries.
// Every offset and count is checked against the file: a value partly past the end keeps
// zeros for its missing bytes; a value larger than the file, or values totalling more than
// the file, reject the template. Of the SubIFDs the one holding the full-resolution raw image
// is carried (the first, when none does); one that cannot be loaded is left out, together
// with IFD0's SubIFDs tag. The Exif and GPS IFDs (and the Exif IFD's Interoperability IFD)
// are carried and written as IFDs of their own; a preview's strips, tiles or JPEG stream are
// copied. Other tags holding offsets into the template (FreeOffsets, GlobalParametersIFD,
// ExtraCameraProfiles, a DNGPrivateData pointer, any IFD-typed entry), and whatever of the
// above cannot be loaded, are left out, so no written tag points at unrelated bytes. Value
// blobs such as the MakerNote are copied byte for byte.
[[nodiscard]] DngTemplate* dng_writer_open(const char* template_path);

// How the raw image is stored: one uncompressed strip, or lossless JPEG tiles of at most
// 256 x 256 (compression 7, 16-bit precision, two components per JPEG column, predictor 1)
// holding the same samples in less room.
enum DngCompression : int { dng_uncompressed = 0, dng_lossless_jpeg = 1 };

// Writes an RGGB frame (width * height 16-bit samples) to path, shifted back to the source's
// CFA phase (0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR; the vacated first row or column is 0), with
// BlackLevel and WhiteLevel scaled from bits_per_sample to 16 bits (WhiteLevel capped at
// 65535; a template without one gets the scaled default 2^bits - 1). The file is written under a temporary
// name in the same directory and renamed into place. 0, or -1 when the file cannot be
// written, memory runs out or the arguments are invalid (compression not a DngCompression).
// Prints nothing; safe to call from several threads; the bytes do not depend on the thread count.
[[nodiscard]] int dng_writer_write(const DngTemplate* dng_template, const uint16_t* frame, int width, int height,
                                   const char* path, int bits_per_sample, int cfa, int compression = dng_uncompressed);

void dng_writer_free(DngTemplate* dng_template);

// Whether a folder entry of that name is a frame of a DNG sequence, for readers and writers
// alike: ".dng" in any case, and not beginning with "." (macOS "._" companions are not DNG
// files).
[[nodiscard]] bool is_dng_file_name(const std::string& name);

// "frame_NNNNNN.dng" (at least six digits): the file of frame `index` in sequences we name
// ourselves.
[[nodiscard]] std::string dng_sequence_file_name(int index);
