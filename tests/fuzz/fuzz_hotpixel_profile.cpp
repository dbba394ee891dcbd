// An HPXL profile loaded for an ISO and applied to a small frame. The first two bytes are the
// ISO (little-endian), the rest is the file.
#include <vector>

#include "base/byte_reader.h"
#include "engine/fixed_pattern.h"
#include "tests/fuzz/targets.h"

namespace {

constexpr size_t kIsoBytes = 2;
constexpr size_t kEntryBytes = 4;
constexpr int kWidth = 64, kHeight = 48;

}  // namespace

int fuzz_hotpixel_profile(const uint8_t* data, size_t size) {
  if (size < kIsoBytes) return 0;
  base::ByteReader iso(std::span<const uint8_t>(data, kIsoBytes));
  const int wanted = iso.u16();
  const std::span<const uint8_t> file(data + kIsoBytes, size - kIsoBytes);
  HotPixelProfile* profile = hotpixel_profile_load(fuzz::scratch_file("profile.hpxl", file), wanted);
  if (!profile) return 0;
  fuzz::require(profile->count >= 0 && size_t(profile->count) <= file.size() / kEntryBytes,
                "a profile never lists more pixels than the file holds");
  std::vector<uint16_t> frame(size_t(kWidth) * kHeight);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint16_t(i * 2654435761u >> 16);
  hotpixel_apply(profile, frame.data(), kWidth, kHeight);
  hotpixel_profile_free(profile);
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_hotpixel_profile)
