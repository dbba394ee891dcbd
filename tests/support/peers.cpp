/*
 * Gives tests second opinions on raw files from LibRaw, dcraw_emu and Python, along with sample
 * files and scratch directories. An absent samples folder or Python comes back as an empty result,
 * which a test can hand to REQUIRE_PEER to skip or fail. The LibRaw readers return their failures
 * in an error field, while dcraw_emu_means records test failures itself. Scratch directories and
 * the Python lookup are held in function statics, so they last for the whole process.
 */
#include "tests/support/peers.h"

#include <libraw/libraw.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/files.h"
#include "base/process.h"

namespace testsupport {

// Only the exact value "true" counts; an unset CI or a value such as "1" means a missing peer
// skips the test.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string samples_dir() {
  const std::string dir = std::string(QUENRA_SHARED_DIR) + "/samples";
  return std::filesystem::is_directory(dir) ? dir : std::string();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    // A last line without a newline ends at the text's size, since npos is clamped. For "a\n\nb"
    // the ranges are 0-1, 2-2 and 3-4, and the empty middle one is dropped.
    const size_t end = std::min(text.find('\n', begin), text.size());
    if (end > begin) lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

std::vector<std::string> sorted_names(const std::string& dir) {
  std::vector<std::string> names;
  if (!base::list_directory(dir, names)) return {};
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sample_dng_files() {
  std::vector<std::string> files;
  const std::string samples = samples_dir();
  // The iterator below throws on a missing directory, so the dng folder is checked first.
  if (samples.empty() || !std::filesystem::is_directory(samples + "/dng")) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(samples + "/dng")) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file() && path.size() > 4 && path.compare(path.size() - 4, 4, ".dng") == 0) {
      files.push_back(path);
    }
  }
  // Directory iteration has no specified order; sorting keeps test runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

// Removes the test's scratch directories when the process ends.
class TempDirs {
 public:
  ~TempDirs() {
    // The error_code overload keeps a failed deletion from throwing out of a destructor at exit.
    std::error_code ignored;
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir, ignored);
  }
  void add(const std::filesystem::path& dir) {
    const std::lock_guard<std::mutex> lock(mutex_);
    dirs_.push_back(dir);
  }

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

}  // namespace

std::string make_temp_dir(const std::string& tag) {
  static TempDirs created;
  static std::atomic<int> counter{0};
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path root = (tmp && *tmp) ? tmp : "/tmp";
  // The process id separates concurrent test processes and the counter separates calls within one,
  // so a tag may be reused.
  const auto dir = root / ("quenra-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + tag);
  // An earlier process with the same id may have left this directory behind.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  created.add(dir);
  return dir.string();
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

LibRawImage libraw_read_raw(const std::string& path) {
  LibRawImage image;
  auto processor = std::make_unique<LibRaw>();
  int rc = processor->open_file(path.c_str());
  if (rc == LIBRAW_SUCCESS) rc = processor->unpack();
  if (rc != LIBRAW_SUCCESS) {
    image.error = libraw_strerror(rc);
    return image;
  }
  const auto& sizes = processor->imgdata.sizes;
  if (!processor->imgdata.rawdata.raw_image) {
    image.error = "no single-channel raw image";
    return image;
  }
  image.width = sizes.raw_width;
  image.height = sizes.raw_height;
  image.white = processor->imgdata.color.maximum;
  // raw_pitch is in bytes and can exceed the visible row. With a pitch of 8192 and a width of
  // 4000, row 1 starts at sample 4096 in LibRaw's buffer but at 4000 in the packed copy.
  const size_t pitch = sizes.raw_pitch / 2;
  image.samples.resize(size_t(image.width) * size_t(image.height));
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      image.samples[size_t(y) * size_t(image.width) + size_t(x)] =
          processor->imgdata.rawdata.raw_image[size_t(y) * pitch + size_t(x)];
    }
  }
  return image;
}

LibRawBlack libraw_site_black(const std::string& path) {
  LibRawBlack black;
  auto processor = std::make_unique<LibRaw>();
  int rc = processor->open_file(path.c_str());
  if (rc == LIBRAW_SUCCESS) rc = processor->unpack();
  if (rc != LIBRAW_SUCCESS) {
    black.error = libraw_strerror(rc);
    return black;
  }
  const auto& c = processor->imgdata.color;
  // cblack holds per-colour levels first, then the pattern's rows and columns at 4 and 5, and its
  // values from 6. In a 2 x 2 pattern, site y=1, x=0 reads entry 6 + 1 * 2 + 0 = 8.
  const unsigned rows = c.cblack[4], cols = c.cblack[5];
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      double level = double(c.black) + double(c.cblack[processor->COLOR(y, x)]);
      if (rows > 0 && cols > 0 && 6 + rows * cols <= LIBRAW_CBLACK_SIZE)
        level += double(c.cblack[6 + (unsigned(y) % rows) * cols + unsigned(x) % cols]);
      black.site[2 * y + x] = level;
    }
  return black;
}

std::string python_with_tifffile() {
  // The import is tried once per process, and later calls reuse the answer.
  static const std::string found = [] {
    const std::string python = "/usr/bin/python3";
    const auto r = base::run_process({python, "-c", "import numpy, tifffile"}, 60000);
    return r.exit_code == 0 ? python : std::string();
  }();
  return found;
}

std::vector<double> dcraw_emu_means(const std::string& path) {
  // A stale rendering must go first, or a failed dcraw_emu run would leave old values to be
  // averaged.
  std::filesystem::remove(path + ".tiff");
  const auto render = base::run_process({"dcraw_emu", "-4", "-T", "-q", "0", "-w", path}, 120000);
  EXPECT_EQ(render.exit_code, 0) << render.err;
  // All axes but the last are flattened, leaving one mean per channel; repr keeps enough digits to
  // restore each double.
  const char* script =
      "import sys, tifffile\n"
      "a = tifffile.imread(sys.argv[1])\n"
      "print(' '.join(repr(float(m)) for m in a.reshape(-1, a.shape[-1]).mean(axis=0)))\n";
  const auto means = base::run_process({python_with_tifffile(), "-c", script, path + ".tiff"}, 120000);
  EXPECT_EQ(means.exit_code, 0) << means.err;
  std::vector<double> out;
  std::istringstream values(means.out);
  for (double v; values >> v;) out.push_back(v);
  return out;
}

}  // namespace testsupport
