// The EXR writer: the default file byte for byte, the sample mapping at its edges, every
// compression read back by OpenEXR to the halves written, and refusals.
#include "formats/exr_writer.h"

#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/parallel.h"
#include "tests/support/peers.h"

namespace {

// Low byte first, as EXR stores its integers: 20000630 becomes 76 2F 31 01 in hex.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// The + 1 copies the terminating zero too, which is what ends a name in the file, so "B" takes two
// bytes.
void put_text(std::vector<uint8_t>& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text) + 1);
}

// The size written is that of the value alone; the name, the type and the size field are not
// counted in it.
void put_attribute(std::vector<uint8_t>& out, const char* name, const char* type, const std::vector<uint8_t>& value) {
  put_text(out, name);
  put_text(out, type);
  put32(out, uint32_t(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

// Four bytes for each value, so the four numbers of a box give the 16 bytes of a box2i.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) put32(out, v);
  return out;
}

// The uncompressed file of a W x 1 image laid out by hand: magic, version, the eight required
// attributes in order, the offset table, and the one block of B, G and R halves.
std::vector<uint8_t> expected_file(const std::vector<uint16_t>& planes, int width) {
  std::vector<uint8_t> f = words({20000630, 2});
  std::vector<uint8_t> channels;
  // The file lists channels in alphabetical order, so B comes first although the planes start with
  // R. Each record is a two-byte name and four words, 18 bytes.
  for (const char* name : {"B", "G", "R"}) {
    put_text(channels, name);
    const std::vector<uint8_t> fields = words({1, 0, 1, 1});  // HALF, pLinear and padding, sampling
    channels.insert(channels.end(), fields.begin(), fields.end());
  }
  // A zero byte where the next name would start ends the channel list, which makes the value 3 *
  // 18 + 1 = 55 bytes long.
  channels.push_back(0);
  put_attribute(f, "channels", "chlist", channels);
  put_attribute(f, "compression", "compression", {0});
  // Minimum x and y, then maximum x and y, both inclusive: a width of 2 gives 0, 0, 1, 0.
  const std::vector<uint8_t> box = words({0, 0, uint32_t(width - 1), 0});
  put_attribute(f, "dataWindow", "box2i", box);
  put_attribute(f, "displayWindow", "box2i", box);
  put_attribute(f, "lineOrder", "lineOrder", {0});
  // 0x3F800000 is the bit pattern of the float 1.0.
  put_attribute(f, "pixelAspectRatio", "float", words({0x3F800000}));
  put_attribute(f, "screenWindowCenter", "v2f", words({0, 0}));
  put_attribute(f, "screenWindowWidth", "float", words({0x3F800000}));
  // An empty attribute name ends the header.
  f.push_back(0);
  // One row without compression is one block, so the offset table has a single 8-byte entry and
  // the block starts right behind it. The offset must be taken before the loop below makes f grow.
  const uint64_t block = f.size() + 8;
  for (int i = 0; i < 8; ++i) f.push_back(uint8_t(block >> (8 * i)));
  // The block opens with its row number, 0, and its data size: three channels of two bytes a
  // pixel, so 12 for a width of 2.
  put32(f, 0);
  put32(f, uint32_t(width * 6));
  // Plane numbers in our R, G, B order, visited backwards to give the file's B, G, R.
  for (int c : {2, 1, 0})
    for (int x = 0; x < width; ++x) {
      const uint16_t h = exr_half_of(planes[size_t(c * width + x)]);
      f.push_back(uint8_t(h));
      f.push_back(uint8_t(h >> 8));
    }
  return f;
}

// The halves OpenEXR reads from a file, as R, G, B planes; empty when it refuses the file.
std::vector<uint16_t> read_halves(const std::string& path, int* compression = nullptr) {
  // OpenEXR reports a bad file by throwing; the catch below turns that into a result the caller
  // can compare.
  try {
    Imf::InputFile file(path.c_str());
    const Imath::Box2i window = file.header().dataWindow();
    // The window's maximum is inclusive, hence the + 1 on both sides.
    const size_t w = size_t(window.max.x - window.min.x + 1), plane = w * size_t(window.max.y - window.min.y + 1);
    std::vector<uint16_t> halves(3 * plane);
    Imf::FrameBuffer frame;
    // The order of the names puts R in plane 0, whatever order the file stores. OpenEXR addresses
    // a slice from pixel (0, 0), so passing the start of each plane relies on a window that begins
    // there.
    const char* names[3] = {"R", "G", "B"};
    for (size_t c = 0; c < 3; ++c)
      frame.insert(names[c], Imf::Slice(Imf::HALF, reinterpret_cast<char*>(halves.data() + c * plane), sizeof(uint16_t),
                                        w * sizeof(uint16_t)));
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    // Set only after the pixels were read, so a caller's starting value survives a refused file.
    if (compression) *compression = int(file.header().compression());
    return halves;
  } catch (const std::exception&) {
    return {};
  }
}

// A frame holding every kind of value: ramps, extremes and noise.
std::vector<uint16_t> test_frame(int w, int h) {
  // The generator starts from a fixed state, so each run tests the same picture.
  std::vector<uint16_t> planes(size_t(3 * w * h));
  uint32_t state = 12345;
  for (size_t i = 0; i < planes.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // Every seventh sample is noise and the others climb by 37 an index, wrapping at 65536: index
    // 10 gives 370. The noise takes the top half of the state, since the low bits of such a
    // generator repeat after short periods.
    planes[i] = i % 7 == 0 ? uint16_t(state >> 16) : uint16_t((i * 37) % 65536);
  }
  planes[0] = 0;
  planes[1] = 65535;
  return planes;
}

TEST(ExrWriter, HalvesAtTheEdgesOfTheRange) {
  struct Case {
    uint16_t value, half;
  };
  // 65535 maps to 1.0 (0x3C00). 32767 / 65535 lies just under 0.5 and rounds up to it (0x3800). 1
  // / 65535 is below the smallest normal half and becomes the subnormal 256 / 2^24 (0x0100).
  for (const Case c : {Case{65535, 0x3C00}, Case{0, 0x0000}, Case{32767, 0x3800}, Case{1, 0x0100}})
    EXPECT_EQ(exr_half_of(c.value), c.half) << c.value;
}

TEST(ExrWriter, DefaultFileIsTheUncompressedScanLineLayout) {
  const std::string dir = testsupport::make_temp_dir("exr_layout");
  // Six samples make an image 2 pixels wide and three make one of 1 pixel. Both go to the same
  // path, the smaller one second, so bytes left over from the first file would show.
  for (const std::vector<uint16_t>& planes :
       {std::vector<uint16_t>{1, 65535, 32767, 0, 100, 40000}, std::vector<uint16_t>{7, 8, 9}}) {
    const int width = int(planes.size() / 3);
    const std::string path = dir + "/f.exr";
    // No compression argument: the default itself is under test.
    ASSERT_EQ(exr_writer(path.c_str(), planes.data(), width, 1), 0);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(base::read_file(path, bytes));
    EXPECT_EQ(bytes, expected_file(planes, width)) << width;
  }
}

TEST(ExrWriter, EveryCompressionReadsBackAndLosslessOnesExactly) {
  const std::string dir = testsupport::make_temp_dir("exr_compressions");
  const int w = 67, h = 45;  // not a multiple of any block size
  const std::vector<uint16_t> planes = test_frame(w, h);
  std::vector<uint16_t> halves(planes.size());
  for (size_t i = 0; i < planes.size(); ++i) halves[i] = exr_half_of(planes[i]);
  // Ties the writer's number for a compression to OpenEXR's own, and says whether the halves must
  // come back unchanged.
  struct Case {
    int compression;
    Imf::Compression library;
    bool lossless;
  };
  for (const Case c : {Case{exr_no_compression, Imf::NO_COMPRESSION, true}, Case{exr_zip, Imf::ZIP_COMPRESSION, true},
                       Case{exr_piz, Imf::PIZ_COMPRESSION, true}, Case{exr_dwaa, Imf::DWAA_COMPRESSION, false}}) {
    const std::string path = dir + "/c" + std::to_string(c.compression) + ".exr";
    ASSERT_EQ(exr_writer(path.c_str(), planes.data(), w, h, c.compression), 0);
    // Stays at -1 if read_halves fails, so it cannot be taken for a compression read from the
    // file.
    int compression = -1;
    const std::vector<uint16_t> read = read_halves(path, &compression);
    // A refused file gives an empty vector and stops the test here. For DWAA this count and the
    // stored compression are the only checks on what was read, as its values may change.
    ASSERT_EQ(read.size(), halves.size()) << c.compression;
    EXPECT_EQ(compression, int(c.library));
    if (c.lossless) {
      EXPECT_EQ(read, halves) << c.compression;
    }
    // Bytes from one thread and from all of them.
    std::vector<uint8_t> many, one;
    // Read now, because the next write replaces the file at the same path.
    ASSERT_TRUE(base::read_file(path, many));
    {
      // The inner block ends the limit's lifetime right after the second write, so the next case
      // starts without it.
      const base::ThreadLimit limit(1);
      ASSERT_EQ(exr_writer(path.c_str(), planes.data(), w, h, c.compression), 0);
    }
    ASSERT_TRUE(base::read_file(path, one));
    EXPECT_EQ(one, many) << c.compression;
  }
}

TEST(ExrWriter, RefusesBadArgumentsAndUnwritablePlaces) {
  // 12 samples are exactly what a 2 x 2 image needs, so each call below has one bad argument and
  // is refused for that one.
  const std::vector<uint16_t> planes(12, 1000);
  const std::string dir = testsupport::make_temp_dir("exr_refusals");
  const std::string path = dir + "/f.exr";
  EXPECT_EQ(exr_writer(nullptr, planes.data(), 2, 2), -1);
  EXPECT_EQ(exr_writer(path.c_str(), nullptr, 2, 2), -1);
  EXPECT_EQ(exr_writer(path.c_str(), planes.data(), 0, 2), -1);
  EXPECT_EQ(exr_writer(path.c_str(), planes.data(), 2, -1), -1);
  EXPECT_EQ(exr_writer(path.c_str(), planes.data(), 2, 2, 4), -1);
  // The refusals above must come before anything is created at the path; this has to run while no
  // valid write has been made.
  EXPECT_EQ(base::path_kind(path), base::PathKind::missing);
  testing::internal::CaptureStderr();
  // The parent folders do not exist, so these arguments are valid and only opening the file can
  // fail.
  const std::string missing = dir + "/no/such/folder/f.exr";
  EXPECT_EQ(exr_writer(missing.c_str(), planes.data(), 2, 2), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "exr_writer: cannot open '" + missing + "' for writing\n");
  // Lists the folder after all the refusals: neither the target nor a partly written file may
  // remain.
  std::vector<std::string> names;
  ASSERT_TRUE(base::list_directory(dir, names));
  EXPECT_TRUE(names.empty()) << "a temporary file was left";
}

}  // namespace
