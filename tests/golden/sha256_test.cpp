// The manifest's hash against the published SHA-256 values (one and two padding blocks, a long
// message).
#include "tests/golden/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The span borrows the string's storage, so the text must outlive it. An empty string gives a span
// of length zero.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // A failure prints the message's length rather than its text, since one message is a million
  // characters long. The 56-byte case needs two blocks: 56 + 1 + 8 = 65 bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(golden::sha256_hex(bytes_of(c.message)), c.digest) << c.message.size() << " bytes";
  }
}

}  // namespace
