/*
 * Obtains lossless JPEG streams by running the GDCM and dcmtk command-line tools on files in a
 * temporary directory. The samples become a PGM, then a plain DICOM file, then a compressed one,
 * from which the pixel data element is extracted and the JPEG stream cut out. Each stage reads the
 * file the previous one left, so the first failure ends the chain and its reason travels back
 * through the error string.
 */
#include "tests/support/ljpeg_peer.h"

#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "tests/support/peers.h"

namespace testsupport {
namespace {

// A 16-bit binary PGM: the one input format both pipelines accept through gdcmimg.
std::vector<uint8_t> pgm_bytes(const uint16_t* samples, int width, int height, int bits) {
  // The header carries the depth as the maximum sample value: 12 bits give 4095.
  const std::string head =
      "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string((1 << bits) - 1) + "\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  const size_t count = size_t(width) * size_t(height);
  bytes.reserve(bytes.size() + 2 * count);
  for (size_t i = 0; i < count; ++i) {
    // PGM puts the high byte of a two-byte sample first: 0x0ABC is stored as 0A BC.
    bytes.push_back(uint8_t(samples[i] >> 8));
    bytes.push_back(uint8_t(samples[i] & 0xFF));
  }
  return bytes;
}

bool run_tool(const std::vector<std::string>& argv, std::string& error) {
  const base::ProcessResult result = base::run_process(argv, 120000);
  if (result.exit_code == 0) return true;
  error = argv[0] + " failed (exit " + std::to_string(result.exit_code) + "): " + result.err + result.out;
  return false;
}

// The JPEG stream inside an extracted pixel data element: fragment padding and any offset
// table around it dropped.
std::optional<std::vector<uint8_t>> jpeg_stream(const std::vector<uint8_t>& element, std::string& error) {
  // Scans forward to the first FF D8 and then backward from the end to the last FF D9, so a
  // padding byte after the end marker is cut off.
  size_t begin = 0;
  while (begin + 1 < element.size() && !(element[begin] == 0xFF && element[begin + 1] == 0xD8)) ++begin;
  size_t end = element.size();
  while (end >= begin + 2 && !(element[end - 2] == 0xFF && element[end - 1] == 0xD9)) --end;
  // Without a start marker begin stops at the last byte; without an end marker end stops at begin
  // + 1. Both cases fail here, as does anything shorter than the two markers' four bytes.
  if (begin + 1 >= element.size() || end < begin + 4) {
    error = "no JPEG stream in the encoded pixel data";
    return std::nullopt;
  }
  return std::vector<uint8_t>(element.begin() + std::ptrdiff_t(begin), element.begin() + std::ptrdiff_t(end));
}

std::optional<std::vector<uint8_t>> encode_in(const std::string& dir, const uint16_t* samples, int width, int height,
                                              int bits, int predictor, int point_transform, LjpegPeer peer,
                                              std::string& error) {
  // The file names are fixed, so concurrent calls need separate directories.
  const std::string pgm = dir + "/in.pgm", plain = dir + "/in.dcm", encoded = dir + "/out.dcm",
                    element = dir + "/pixels.raw";
  if (!write_bytes(pgm, pgm_bytes(samples, width, height, bits))) {
    error = "cannot write " + pgm;
    return std::nullopt;
  }
  if (!run_tool({"gdcmimg", "-i", pgm, "-o", plain}, error)) return std::nullopt;
  // The gdcmconv command takes neither predictor nor point transform; peer_ljpeg_encode has
  // already turned away other values for that peer.
  const bool encoded_ok = peer == LjpegPeer::gdcm ? run_tool({"gdcmconv", "-J", plain, encoded}, error)
                                                  : run_tool({"dcmcjpeg", "+el", "+sv", std::to_string(predictor),
                                                              "+pt", std::to_string(point_transform), plain, encoded},
                                                             error);
  // The short circuit skips extraction after a failed encode, which leaves the encoder's message
  // in error. Element 7fe0,0010 is the DICOM pixel data.
  if (!encoded_ok || !run_tool({"gdcmraw", "-t", "7fe0,0010", "-i", encoded, "-o", element}, error))
    return std::nullopt;
  std::vector<uint8_t> bytes;
  if (!base::read_file(element, bytes)) {
    error = "cannot read " + element;
    return std::nullopt;
  }
  return jpeg_stream(bytes, error);
}

}  // namespace

bool peer_ljpeg_available(LjpegPeer peer) {
  // Both peers need these two: gdcmimg makes the DICOM input and gdcmraw extracts the result,
  // whichever tool encodes.
  const bool common = base::program_on_path("gdcmimg") && base::program_on_path("gdcmraw");
  return common && base::program_on_path(peer == LjpegPeer::gdcm ? "gdcmconv" : "dcmcjpeg");
}

std::optional<std::vector<uint8_t>> peer_ljpeg_encode(const uint16_t* samples, int width, int height, int bits,
                                                      int predictor, std::string* error, LjpegPeer peer,
                                                      int point_transform) {
  std::string reason;
  std::optional<std::vector<uint8_t>> stream;
  // Arguments are checked before the directory is made, so a refused call leaves nothing on disk
  // and starts no tool.
  if (width < 1 || height < 1 || bits < 2 || bits > 16 || predictor < 1 || predictor > 7 || point_transform < 0 ||
      point_transform >= bits) {
    reason = "unsupported image, predictor or point transform";
  } else if (peer == LjpegPeer::gdcm && (predictor != 1 || point_transform != 0)) {
    reason = "gdcmconv encodes with predictor 1 and no point transform only";
  } else {
    const std::string dir = make_temp_dir("ljpeg-peer");
    stream = encode_in(dir, samples, width, height, bits, predictor, point_transform, peer, reason);
    // With an error_code, remove_all reports a failed removal there instead of throwing, so
    // cleanup cannot replace the encoding result.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  if (!stream && error) *error = reason;
  return stream;
}

}  // namespace testsupport
