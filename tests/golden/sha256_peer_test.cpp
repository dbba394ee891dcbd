// The manifest's hash against Debian's sha256sum for every length up to past two blocks, so the
// padding lands on either side of each block boundary, fed in uneven pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/golden/sha256.h"
#include "tests/support/peers.h"

namespace {

TEST(Sha256, AgreesWithSha256sum) {
  REQUIRE_PEER(base::program_on_path("sha256sum"), "sha256sum");
  const std::string dir = testsupport::make_temp_dir("sha256");
  for (size_t length = 0; length <= 130; ++length) {
    std::vector<uint8_t> message(length);
    for (size_t i = 0; i < length; ++i) message[i] = uint8_t(i * 37 + length);
    const std::string path = dir + "/m";
    ASSERT_TRUE(testsupport::write_bytes(path, message));
    const base::ProcessResult peer = base::run_process({"sha256sum", path});
    ASSERT_EQ(peer.exit_code, 0) << peer.err;
    golden::Sha256 hash;
    for (size_t at = 0; at < length;) {
      const size_t piece = std::min(length - at, at % 7 + 1);
      hash.update({message.data() + at, piece});
      at += piece;
    }
    EXPECT_EQ(hash.hex_digest(), peer.out.substr(0, 64)) << length << " bytes";
  }
}

}  // namespace
