/*
 * Checks the lossless JPEG decoder against streams made by other encoders, DCMTK and GDCM. Each
 * test hands a list of depth, predictor and point transform combinations to one shared function,
 * which encodes a random image with the peer, decodes it with ljpeg_decode and compares every
 * sample.
 */
#include "tests/support/ljpeg_peer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/ljpeg.h"
#include "tests/support/peers.h"

namespace {

// The cases are brace lists in this field order: {16, 4, 3} is 16 bits, predictor 4, point
// transform 3.
struct PeerCase {
  int bits, predictor, point_transform;
};

// A random image of the full range at that depth through the peer and back: the decoder must
// return (source >> Pt) << Pt.
void expect_peer_stream_decodes_to_source(testsupport::LjpegPeer peer, const char* name,
                                          std::initializer_list<PeerCase> cases) {
  REQUIRE_PEER(testsupport::peer_ljpeg_available(peer), name);
  // The generator is seeded once per call, so adding or reordering cases changes the images of
  // those that follow.
  std::mt19937 rng(21);
  const int width = 67, height = 41;
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << name << " bits " << c.bits << " predictor " << c.predictor << " Pt "
                                      << c.point_transform);
    std::vector<uint16_t> source(size_t(width) * height);
    for (auto& v : source) v = uint16_t(rng() & ((1u << c.bits) - 1));
    // One sample is pinned to the largest value so that the full depth is certain to occur.
    source[0] = uint16_t((1u << c.bits) - 1);
    std::string error;
    const auto stream = testsupport::peer_ljpeg_encode(source.data(), width, height, c.bits, c.predictor, &error, peer,
                                                       c.point_transform);
    ASSERT_TRUE(stream) << error;
    // The prefill makes samples the decoder leaves unwritten show up; at 12 bits 0xABCD cannot be
    // a valid result.
    std::vector<uint16_t> out(source.size(), 0xABCD);
    ASSERT_EQ(ljpeg::ljpeg_decode(stream->data(), stream->size(), out.data(), width, height), 0);
    std::vector<uint16_t> expected = source;
    // The transform loses the low bits for good: 13 with Pt 2 comes back as (13 >> 2) << 2 = 12.
    for (auto& v : expected) v = uint16_t((v >> c.point_transform) << c.point_transform);
    EXPECT_EQ(out, expected);
  }
}

TEST(LjpegPeer, DcmtkStreamsDecodeToTheirSource) {
  expect_peer_stream_decodes_to_source(testsupport::LjpegPeer::dcmtk, "dcmtk dcmcjpeg",
                                       {{16, 1, 0},
                                        {16, 2, 0},
                                        {16, 3, 0},
                                        {16, 4, 0},
                                        {16, 5, 0},
                                        {16, 6, 0},
                                        {16, 7, 0},
                                        {12, 1, 0},
                                        {12, 2, 0},
                                        {12, 3, 0},
                                        {12, 4, 0},
                                        {12, 5, 0},
                                        {12, 6, 0},
                                        {12, 7, 0}});
}

// Pt 15 at 16 bits is the extreme: only the top bit survives, so every sample comes back as 0 or
// 32768.
TEST(LjpegPeer, DcmtkPointTransformStreamsDecodeToTheShiftedSource) {
  expect_peer_stream_decodes_to_source(
      testsupport::LjpegPeer::dcmtk, "dcmtk dcmcjpeg",
      {{16, 1, 1}, {16, 4, 3}, {16, 5, 4}, {16, 6, 8}, {16, 7, 2}, {16, 2, 15}, {12, 4, 2}});
}

TEST(LjpegPeer, GdcmStreamsDecodeToTheirSource) {
  expect_peer_stream_decodes_to_source(testsupport::LjpegPeer::gdcm, "GDCM gdcmconv", {{16, 1, 0}, {12, 1, 0}});
}

}  // namespace
