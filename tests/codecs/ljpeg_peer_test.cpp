#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codecs/ljpeg.h"
#include "tests/support/ljpeg_peer.h"
#include "tests/support/peers.h"

namespace {

void expect_peer_stream_decodes_to_source(testsupport::LjpegPeer peer, const char* name,
                                          std::initializer_list<int> predictors) {
  REQUIRE_PEER(testsupport::peer_ljpeg_available(peer), name);
  std::mt19937 rng(21);
  const int width = 67, height = 41;
  for (const int bits : {16, 12})
    for (const int predictor : predictors) {
      SCOPED_TRACE(::testing::Message() << name << " bits " << bits << " predictor " << predictor);
      std::vector<uint16_t> source(size_t(width) * height);
      for (auto& v : source) v = uint16_t(rng() & ((1u << bits) - 1));
      source[0] = uint16_t((1u << bits) - 1);  // the full range is present
      std::string error;
      const auto stream = testsupport::peer_ljpeg_encode(source.data(), width, height, bits, predictor, &error, peer);
      ASSERT_TRUE(stream) << error;
      std::vector<uint16_t> out(source.size(), 0xABCD);
      ASSERT_EQ(ljpeg::ljpeg_decode(stream->data(), stream->size(), out.data(), width, height), 0);
      EXPECT_EQ(out, source);
    }
}

TEST(LjpegPeer, DcmtkStreamsDecodeToTheirSource) {
  expect_peer_stream_decodes_to_source(testsupport::LjpegPeer::dcmtk, "dcmtk dcmcjpeg", {1, 2, 3, 4, 5, 6, 7});
}

TEST(LjpegPeer, GdcmStreamsDecodeToTheirSource) {
  expect_peer_stream_decodes_to_source(testsupport::LjpegPeer::gdcm, "GDCM gdcmconv", {1});
}

}  // namespace
