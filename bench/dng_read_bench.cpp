// Frames per second reading CinemaDNG sequences: our reader (clip_open + clip_read_frame, one
// thread and all cores) against LibRaw (open_file + unpack) on the same files in the same run.
// The sequences are written to a temporary directory at start-up and read warm from the page
// cache. Before timing, each layout's first frame is checked against the source samples and,
// where LibRaw reads the layout, against LibRaw's raw image, so both sides do the same work.
//
// Own flags (before the --benchmark_* ones): --size=WxH (default 4096x2160), --frames=N (8).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libraw/libraw.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/parallel.h"
#include "camera_frame.h"
#include "formats/clip.h"
#include "run_medians.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace {

struct Options {
  int width = 4096;
  int height = 2160;
  int frames = 8;
};

// The key also names the sequence's subdirectory, so two layouts must not share one. Registered
// benchmarks hold pointers to these objects, so their vector must not change once registration has
// begun.
struct Layout {
  std::string key;    // benchmark name prefix
  std::string label;  // table row
  testsupport::DngFixture fixture;
  std::string directory;
  std::vector<std::string> files;
  uint64_t bytes = 0;  // all files of the sequence
};

// The compression value is the TIFF tag's: 1 is uncompressed and 7 is JPEG, used here for lossless
// JPEG.
testsupport::DngFixture base_fixture(const Options& options, int bits, int compression) {
  testsupport::DngFixture f;
  f.width = options.width;
  f.height = options.height;
  f.bits = bits;
  f.compression = compression;
  return f;
}

std::vector<Layout> bench_layouts(const Options& options) {
  std::vector<Layout> layouts;
  layouts.push_back({"unc16", "uncompressed 16-bit, one strip", base_fixture(options, 16, 1), {}, {}, 0});
  layouts.push_back({"unc12", "uncompressed 12-bit, one strip", base_fixture(options, 12, 1), {}, {}, 0});
  // The lossless JPEG layouts pack two mosaic columns into one JPEG pixel, as DNG converters do.
  auto ljpeg = base_fixture(options, 12, 7);
  ljpeg.ljpeg_components = 2;
  auto strips = ljpeg;
  // At 2160 rows this gives nine strips, the last with 112 rows.
  strips.rows_per_strip = 256;
  layouts.push_back({"ljpeg_strips", "LJPEG 12-bit 2-comp, strips of 256 rows", strips, {}, {}, 0});
  layouts.push_back({"ljpeg_strip1", "LJPEG 12-bit 2-comp, one strip", ljpeg, {}, {}, 0});
  auto tiles = ljpeg;
  // At 4096x2160 this makes 16 by 9 tiles, and only 112 rows of the bottom ones lie inside the
  // picture.
  tiles.tile_width = 256;
  tiles.tile_length = 256;
  layouts.push_back({"ljpeg_tiles", "LJPEG 12-bit 2-comp, 256x256 tiles", tiles, {}, {}, 0});
  return layouts;
}

// Keeps the top bits of each sample: at 12 bits 0xABCD becomes 0xABC, and at 16 the shift is 0 and
// nothing changes. The depth must not exceed 16.
std::vector<uint16_t> at_depth(const std::vector<uint16_t>& samples16, int bits) {
  std::vector<uint16_t> out(samples16.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(samples16[i] >> (16 - bits));
  return out;
}

std::string frame_name(int index) {
  char name[32];
  // Zero padding makes the order of the names the order of the frames, as in frame_000007.dng.
  std::snprintf(name, sizeof name, "frame_%06d.dng", index);
  return name;
}

// Writes every layout's sequence; first_source receives frame 0 at 16 bits for the checks.
bool write_sequences(const Options& options, const std::string& root, std::vector<Layout>& layouts,
                     std::vector<uint16_t>& first_source) {
  for (auto& layout : layouts) {
    layout.directory = root + "/" + layout.key;
    if (!base::make_directory(layout.directory)) return false;
    // The paths are complete before the parallel loop starts, so its workers only read them.
    for (int i = 0; i < options.frames; ++i) layout.files.push_back(layout.directory + "/" + frame_name(i));
  }
  // Each worker fills its own frame's row; the totals per layout are added up afterwards, so no
  // two workers update the same counter.
  std::vector<std::vector<uint64_t>> sizes(size_t(options.frames), std::vector<uint64_t>(layouts.size()));
  std::atomic<bool> written{true};
  base::parallel_for(size_t(options.frames), [&](size_t frame) {
    // One source picture serves all layouts of a frame, so they differ only in how the samples are
    // stored. The frame number is part of the call, giving frame 0 the value 1.
    const auto source = bench::camera_frame(options.width, options.height, uint32_t(frame + 1));
    for (size_t l = 0; l < layouts.size(); ++l) {
      const auto& fixture = layouts[l].fixture;
      const auto bytes = testsupport::make_dng_fixture(fixture, at_depth(source, fixture.bits));
      sizes[frame][l] = bytes.size();
      // Workers only ever store false, so one failed write is remembered whatever the others do.
      // The loop carries on and the caller learns of it at the end.
      if (!testsupport::write_bytes(layouts[l].files[frame], bytes)) written = false;
    }
    // Just one worker handles frame 0, so this needs no lock, and the caller reads it after the
    // loop has finished.
    if (frame == 0) first_source = source;
  });
  for (size_t l = 0; l < layouts.size(); ++l) {
    for (const auto& per_frame : sizes) layouts[l].bytes += per_frame[l];
  }
  return written.load();
}

// Pulls every file into the page cache.
bool warm_up(const std::vector<Layout>& layouts) {
  // The buffer is reused from file to file and its contents are dropped; only the reading matters.
  std::vector<uint8_t> buffer;
  for (const auto& layout : layouts) {
    for (const auto& file : layout.files) {
      if (!base::read_file(file, buffer)) return false;
    }
  }
  return true;
}

size_t count_differences(const uint16_t* a, const uint16_t* b, size_t n) {
  size_t differing = 0;
  for (size_t i = 0; i < n; ++i) differing += a[i] != b[i];
  return differing;
}

// Checks our first frame against the source and against LibRaw; fills note with what LibRaw
// was compared on. False on any mismatch.
bool verify_layout(const Layout& layout, const std::vector<uint16_t>& source16, std::string& note) {
  const auto& f = layout.fixture;
  const size_t w = size_t(f.width), h = size_t(f.height);
  ClipReader reader{};
  std::vector<uint16_t> ours(w * h);
  if (clip_open(&reader, layout.directory.c_str()) != 0) return false;
  const bool read = clip_read_frame(&reader, ours.data()) == 0;
  // The reader is closed before the result is looked at, so a failed read releases it too.
  clip_close(&reader);
  if (!read) return false;
  // The source is first cut to the file's depth, since a 12-bit file cannot give back the low four
  // bits.
  const auto expected = testsupport::expected_rggb_frame(at_depth(source16, f.bits), f.width, f.height, f.bits, f.cfa);
  if (const size_t bad = count_differences(ours.data(), expected.data(), ours.size()); bad != 0) {
    std::printf("%s: our frame differs from the source in %zu samples\n", layout.key.c_str(), bad);
    return false;
  }
  const auto libraw = testsupport::libraw_read_raw(layout.files.front());
  // The size test also guards the loop below, which indexes LibRaw's samples by our width and row
  // count.
  if (!libraw.error.empty() || size_t(libraw.width) != w || size_t(libraw.height) != h) {
    std::printf("%s: LibRaw could not read the first frame (%s)\n", layout.key.c_str(), libraw.error.c_str());
    return false;
  }
  // LibRaw decodes only the first strip of a multi-strip lossless JPEG file.
  const bool whole = testsupport::libraw_reads_layout(f);
  // For strips of 256 rows only the first 256 of 2160 rows are compared. The minimum covers a
  // frame shorter than one strip.
  const size_t rows = whole ? h : std::min(h, size_t(f.rows_per_strip));
  std::vector<uint16_t> scaled(rows * w);
  // LibRaw's samples stay at the file's depth while our reader scales to 16 bits, so 0xABC must
  // become 0xABC0 before the two can be compared.
  for (size_t i = 0; i < scaled.size(); ++i) scaled[i] = uint16_t(libraw.samples[i] << (16 - f.bits));
  if (const size_t bad = count_differences(ours.data(), scaled.data(), scaled.size()); bad != 0) {
    std::printf("%s: our frame differs from LibRaw's in %zu samples\n", layout.key.c_str(), bad);
    return false;
  }
  note = whole ? "equal to LibRaw" : "equal to LibRaw on the first strip (all LibRaw decodes)";
  return true;
}

void read_ours(benchmark::State& state, const Layout* layout, int threads) {
  // A thread count of 0 leaves this empty and the pool unrestricted; otherwise the limit holds
  // until the function returns.
  std::optional<base::ThreadLimit> limit;
  if (threads > 0) limit.emplace(threads);
  std::vector<uint16_t> frame(size_t(layout->fixture.width) * size_t(layout->fixture.height));
  int64_t frames = 0;
  for (auto _ : state) {
    // The clip is opened anew in each iteration, so clip_open is part of the time, just as
    // open_file is on LibRaw's side.
    ClipReader reader{};
    if (clip_open(&reader, layout->directory.c_str()) != 0) {
      state.SkipWithError("clip_open failed");
      break;
    }
    bool ok = true;
    // One iteration reads the whole sequence, and the test of ok ends it at the first frame that
    // fails.
    for (int i = 0; ok && i < reader.frame_count; ++i) {
      ok = clip_read_frame(&reader, frame.data()) == 0;
      ++frames;
    }
    clip_close(&reader);
    if (!ok) {
      state.SkipWithError("clip_read_frame failed");
      break;
    }
    benchmark::DoNotOptimize(frame.data());
  }
  // Items are frames, so the reporter's items per second are the frames per second of the table.
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(layout->bytes));
}

void read_libraw(benchmark::State& state, const Layout* layout) {
  auto processor = std::make_unique<LibRaw>();
  int64_t frames = 0;
  for (auto _ : state) {
    bool ok = true;
    for (const auto& file : layout->files) {
      // unpack runs only if the file could be opened.
      ok = processor->open_file(file.c_str()) == LIBRAW_SUCCESS && processor->unpack() == LIBRAW_SUCCESS;
      benchmark::DoNotOptimize(processor->imgdata.rawdata.raw_image);
      // One LibRaw object serves all files, and recycle frees what it holds for this one before
      // the next is opened. It comes after the last use of raw_image and also runs after a
      // failure.
      processor->recycle();
      ++frames;
      if (!ok) break;
    }
    if (!ok) {
      state.SkipWithError("LibRaw open_file/unpack failed");
      break;
    }
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(layout->bytes));
}

// column_count sizes the array in print_table, so it must stay last.
enum Column { libraw_column, ours_one_column, ours_all_column, column_count };

// Registration and the table both take their names from here, so a result is always looked up
// under the name it was recorded with.
std::string benchmark_name(const Layout& layout, Column column) {
  switch (column) {
    case libraw_column:
      return layout.key + "/libraw";
    case ours_one_column:
      return layout.key + "/ours/threads:1";
    default:
      return layout.key + "/ours/threads:all";
  }
}

std::string cell(double value) {
  if (value <= 0.0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The notes are matched to the layouts by index, so both vectors must have the same length and
// order.
void print_table(const Options& options, const std::vector<Layout>& layouts, const std::vector<std::string>& notes,
                 const bench::RunMediansReporter& reporter, int cores) {
  std::printf("\n%dx%d, %d frames per layout, files warm in the page cache, %d cores.\n\n", options.width,
              options.height, options.frames, cores);
  std::printf("| layout | LibRaw fps | ours 1 thread fps | ours all cores fps | ratio (all cores / LibRaw) |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const auto& layout : layouts) {
    double fps[column_count];
    for (int c = 0; c < column_count; ++c) fps[c] = reporter.items_per_second(benchmark_name(layout, Column(c)));
    const bool partial = !testsupport::libraw_reads_layout(layout.fixture);
    // The dash stays if either side has no figure, which also avoids dividing by zero.
    char ratio[32] = "-";
    if (fps[libraw_column] > 0.0 && fps[ours_all_column] > 0.0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", fps[ours_all_column] / fps[libraw_column]);
    }
    std::printf("| %s | %s%s | %s | %s | %s%s |\n", layout.label.c_str(), cell(fps[libraw_column]).c_str(),
                partial ? " (a)" : "", cell(fps[ours_one_column]).c_str(), cell(fps[ours_all_column]).c_str(), ratio,
                partial ? " (a)" : "");
  }
  std::printf(
      "\n(a) LibRaw 0.20 decodes only the first strip of a multi-strip lossless-JPEG DNG, so its figure\n"
      "    covers a fraction of the frame; ours decodes every strip.\n\n");
  std::printf("| layout | MB per frame | of the packed samples | check |\n|---|---:|---:|---|\n");
  for (size_t l = 0; l < layouts.size(); ++l) {
    const auto& f = layouts[l].fixture;
    const double per_frame = double(layouts[l].bytes) / double(options.frames);
    // The size the samples would have with no padding or header: 4096x2160 at 12 bits is
    // 13,271,040 bytes. A lossless JPEG layout at half of that prints 50 %.
    const double packed = double(f.width) * double(f.height) * double(f.bits) / 8.0;
    std::printf("| %s | %.2f | %.0f %% | %s |\n", layouts[l].label.c_str(), per_frame / 1e6, 100.0 * per_frame / packed,
                notes[l].c_str());
  }
}

// Takes --size=WxH and --frames=N out of argv.
bool parse_own_flags(int& argc, char** argv, Options& options) {
  // Arguments that are not ours move forward over the ones taken out, in their old order. The
  // write index starts after the program name and never passes the read index, so nothing unread
  // is overwritten.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size=", 7) == 0) {
      if (std::sscanf(argv[i] + 7, "%dx%d", &options.width, &options.height) != 2) return false;
    } else if (std::strncmp(argv[i], "--frames=", 9) == 0) {
      options.frames = std::atoi(argv[i] + 9);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // The even width suits the layouts that pack two columns into one JPEG pixel, and 256 leaves
  // room for one full strip or tile. A frame count that is not a number becomes 0 in atoi and is
  // refused here.
  return options.width >= 256 && options.height >= 256 && options.width % 2 == 0 && options.frames > 0;
}

// Sends standard error to /dev/null while alive: the reader prints a line per clip_open.
class QuietStderr {
 public:
  // Working on descriptor 2 itself mutes C and C++ output alike. If /dev/null cannot be opened,
  // standard error stays as it was.
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 2);
      ::close(null);
    }
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Our flags must be taken out first, or the library would report them as unrecognized below.
  if (!parse_own_flags(argc, argv, options)) {
    std::fprintf(stderr, "usage: dng_read_bench [--size=WxH] [--frames=N] [--benchmark_...]\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  const std::string root = testsupport::make_temp_dir("dng-read-bench");
  auto layouts = bench_layouts(options);
  std::vector<uint16_t> first_source;
  std::printf("writing %d frames of %dx%d per layout to %s\n", options.frames, options.width, options.height,
              root.c_str());
  int status = 0;
  std::vector<std::string> notes(layouts.size());
  // The files are read back only if all of them were written.
  if (!write_sequences(options, root, layouts, first_source) || !warm_up(layouts)) {
    std::printf("could not write the sequences\n");
    status = 1;
  }
  // The first layout that fails its check ends the loop, and the benchmarks are then skipped; the
  // temporary directory is still removed.
  for (size_t l = 0; status == 0 && l < layouts.size(); ++l) {
    if (!verify_layout(layouts[l], first_source, notes[l])) status = 1;
  }
  if (status == 0) {
    for (const auto& layout : layouts) {
      // The benchmarks keep the address of the layout, which stays valid because the vector is not
      // touched again before they have run.
      benchmark::RegisterBenchmark(benchmark_name(layout, libraw_column).c_str(), read_libraw, &layout)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(benchmark_name(layout, ours_one_column).c_str(), read_ours, &layout, 1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      // The final 0 means no thread limit in read_ours.
      benchmark::RegisterBenchmark(benchmark_name(layout, ours_all_column).c_str(), read_ours, &layout, 0)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    bench::RunMediansReporter reporter;
    reporter.SetErrorStream(&std::cout);  // the context header, which would go to the muted stderr
    {
      // The inner block ends the muting as soon as the benchmarks are done.
      QuietStderr quiet;
      benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    print_table(options, layouts, notes, reporter, base::parallel_concurrency());
  }
  benchmark::Shutdown();
  std::error_code ignored;
  // With an error code argument remove_all does not throw, so a failed clean-up leaves the exit
  // status alone.
  std::filesystem::remove_all(root, ignored);
  return status;
}
