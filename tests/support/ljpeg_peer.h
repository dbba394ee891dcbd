// Lossless JPEG streams from independent encoders (GDCM, dcmtk), for checking the decoder and
// for wrapping into DNG fixtures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

enum class LjpegPeer {
  dcmtk,  // dcmcjpeg, any predictor 1..7, any point transform
  gdcm,   // gdcmconv -J, predictor 1 only, no point transform
};

// Whether the tools of that peer are on PATH.
bool peer_ljpeg_available(LjpegPeer peer);

// Encodes one component of width x height samples of the given bit depth (2..16) with the
// predictor and point transform (below bits) and returns the SOF3 stream from FFD8 to FFD9. On
// failure: nullopt and, when error is given, the reason (tool output included).
std::optional<std::vector<uint8_t>> peer_ljpeg_encode(const uint16_t* samples, int width, int height, int bits,
                                                      int predictor, std::string* error,
                                                      LjpegPeer peer = LjpegPeer::dcmtk, int point_transform = 0);

}  // namespace testsupport
