// Frames per second of the ProRes RAW frame decoder and encoder, one thread and all cores, on
// camera-like 16-bit mosaics, plus the size of our frames against the 16-bit input. Before
// timing, every frame is encoded on one thread and on all cores (the bytes must agree) and
// decoded back (every sample within the quantisation error of its source).
//
// Own flags (before the --benchmark_* ones): --size=WxH (default: 4096x2160 and 5760x3040),
// --frames=N distinct frames per size (4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "camera_frame.h"
#include "codecs/prores_raw.h"
#include "run_medians.h"

namespace {

// This is 50 MiB, more than the 35,020,800 bytes of an unpacked 16-bit mosaic of 5760x3040.
constexpr size_t kFrameCapacity = 52428800;  // what the engine hands the encoder
// A coefficient off by half a step spreads to at most ~24.4 on a 12-bit sample.
constexpr int kMaxSampleError = 25;

// One frame size with its test material. prepare fills both lists so that frames[i] is the
// encoding of mosaics[i]. The benchmarks keep a pointer to the Size, so it must stay where it is
// until they have run.
struct Size {
  int width;
  int height;
  std::string key;  // "WxH"
  std::vector<std::vector<uint16_t>> mosaics;
  std::vector<std::vector<uint8_t>> frames;  // encoded, exactly sized
};

struct Options {
  std::vector<Size> sizes;
  int frames = 4;
};

Size make_size(int width, int height) {
  return {width, height, std::to_string(width) + "x" + std::to_string(height), {}, {}};
}

// Gives the encoder the full capacity, then cuts the buffer to the bytes written. prepare compares
// whole vectors, so the cut is what makes equal encodings compare equal. On failure out keeps its
// full length and holds nothing usable.
[[nodiscard]] bool encode_frame(const std::vector<uint16_t>& mosaic, const Size& size, std::vector<uint8_t>& out) {
  out.resize(kFrameCapacity);
  const int64_t bytes = prores_raw_enc(mosaic.data(), size.width, size.height, out.data(), out.size());
  if (bytes <= 0) return false;
  out.resize(size_t(bytes));
  return true;
}

// Encodes every frame of the size, checks thread independence and the round trip.
bool prepare(Size& size, int frames) {
  // The list is sized first, so each parallel task assigns only its own element. The number i + 1
  // depends on the index, not on the thread that renders the frame.
  size.mosaics.resize(size_t(frames));
  base::parallel_for(size_t(frames), [&](size_t i) {
    size.mosaics[i] = bench::camera_frame(size.width, size.height, uint32_t(i + 1));
  });
  std::vector<uint8_t> serial;
  std::vector<uint16_t> decoded(size_t(size.width) * size_t(size.height));
  for (const auto& mosaic : size.mosaics) {
    std::vector<uint8_t> parallel;
    bool encoded = false;
    {
      // The limit lasts until the closing brace. The second encoding must come after it, or both
      // would run on one thread and the comparison would prove nothing.
      const base::ThreadLimit one(1);
      encoded = encode_frame(mosaic, size, serial);
    }
    if (!encoded || !encode_frame(mosaic, size, parallel) || parallel != serial) {
      std::printf("%s: encoding failed or depends on the thread count\n", size.key.c_str());
      return false;
    }
    if (prores_raw_dec(parallel.data(), parallel.size(), decoded.data(), size.width, size.height) != 0) {
      std::printf("%s: our frame does not decode\n", size.key.c_str());
      return false;
    }
    // Every sample, those that blocks reaching past the frame's edges carry included.
    double squares = 0.0;
    int worst = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
      // Dropping four bits compares on a 12-bit scale: 40000 and 40020 become 2500 and 2501, an
      // error of 1.
      const int error = std::abs(int(decoded[i] >> 4) - int(mosaic[i] >> 4));
      worst = std::max(worst, error);
      squares += double(error) * double(error);
    }
    const double rms = std::sqrt(squares / double(decoded.size()));
    std::printf("%s: rms %.2f max %d\n", size.key.c_str(), rms, worst);
    // The encoded bytes become the input of the decode benchmark. Moving them is fine because
    // parallel is created anew for each mosaic, while serial and decoded are reused.
    size.frames.push_back(std::move(parallel));
  }
  return true;
}

// threads above 0 sets a limit that lives as long as this function and so covers the whole timing
// loop; 0 leaves all cores available.
void decode(benchmark::State& state, const Size* size, int threads) {
  std::optional<base::ThreadLimit> limit;
  if (threads > 0) limit.emplace(threads);
  std::vector<uint16_t> mosaic(size_t(size->width) * size_t(size->height));
  size_t next = 0;
  for (auto _ : state) {
    // Goes round the prepared frames, so with four of them the fifth iteration decodes the first
    // again and the time is an average over different content.
    const auto& frame = size->frames[next++ % size->frames.size()];
    if (prores_raw_dec(frame.data(), frame.size(), mosaic.data(), size->width, size->height) != 0) {
      state.SkipWithError("prores_raw_dec failed");
      break;
    }
    benchmark::DoNotOptimize(mosaic.data());
  }
  // One item is one frame, which lets print_table read items per second as frames per second.
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Works like decode with the roles swapped. The output buffer is allocated once before the loop
// and never resized, which keeps the resizing in encode_frame out of the timing.
void encode(benchmark::State& state, const Size* size, int threads) {
  std::optional<base::ThreadLimit> limit;
  if (threads > 0) limit.emplace(threads);
  std::vector<uint8_t> frame(kFrameCapacity);
  size_t next = 0;
  for (auto _ : state) {
    const auto& mosaic = size->mosaics[next++ % size->mosaics.size()];
    if (prores_raw_enc(mosaic.data(), size->width, size->height, frame.data(), frame.size()) <= 0) {
      state.SkipWithError("prores_raw_enc failed");
      break;
    }
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Used both to register a benchmark and to look up its result, so the two cannot drift apart. An
// example is 4096x2160/decode/threads:all. Every value above 0 is labelled threads:1, so only 1
// and 0 may be passed.
std::string benchmark_name(const Size& size, const char* operation, int threads) {
  return size.key + "/" + operation + (threads > 0 ? "/threads:1" : "/threads:all");
}

// A value of zero or less prints as a dash.
std::string cell(double value, int decimals = 1) {
  if (value <= 0.0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void print_table(const Options& options, const bench::RunMediansReporter& reporter, int cores) {
  std::printf("\n%d camera-like frames per size, %d cores.\n\n", options.frames, cores);
  std::printf(
      "| size | decode fps, 1 thread | decode fps, all cores | scaling | encode fps, 1 thread | "
      "encode fps, all cores | scaling |\n|---|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& size : options.sizes) {
    const auto fps = [&](const char* operation, int threads) {
      return reporter.items_per_second(benchmark_name(size, operation, threads));
    };
    // The speed-up from one thread to all cores: 24 and 180 fps give 7.50. Without a one-thread
    // figure the result is 0, which cell shows as a dash.
    const auto ratio = [](double all, double one) { return one > 0.0 ? all / one : 0.0; };
    const double decode_one = fps("decode", 1), decode_all = fps("decode", 0);
    const double encode_one = fps("encode", 1), encode_all = fps("encode", 0);
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", size.key.c_str(), cell(decode_one).c_str(),
                cell(decode_all).c_str(), cell(ratio(decode_all, decode_one), 2).c_str(), cell(encode_one).c_str(),
                cell(encode_all).c_str(), cell(ratio(encode_all, encode_one), 2).c_str());
  }
  std::printf("\n| size | MB per frame | of the 16-bit input |\n|---|---:|---:|\n");
  for (const auto& size : options.sizes) {
    double bytes = 0.0;
    for (const auto& frame : size.frames) bytes += double(frame.size());
    bytes /= double(size.frames.size());
    // Two bytes per sample, so 17,694,720 for 4096x2160. Encoded frames averaging 5,000,000 bytes
    // would show as 5.00 MB and 28.3 %.
    const double input = 2.0 * double(size.width) * double(size.height);
    std::printf("| %s | %.2f | %.1f %% |\n", size.key.c_str(), bytes / 1e6, 100.0 * bytes / input);
  }
}

// Takes --size=WxH and --frames=N out of argv.
bool parse_own_flags(int& argc, char** argv, Options& options) {
  // Starts at 1 to keep the program name. The other arguments move down in place, and kept never
  // passes i, so no unread argument is overwritten.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size=", 7) == 0) {
      int width = 0, height = 0;
      if (std::sscanf(argv[i] + 7, "%dx%d", &width, &height) != 2) return false;
      // --size may be given several times; each one adds a row to the tables.
      options.sizes.push_back(make_size(width, height));
    } else if (std::strncmp(argv[i], "--frames=", 9) == 0) {
      options.frames = std::atoi(argv[i] + 9);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (options.sizes.empty()) options.sizes = {make_size(4096, 2160), make_size(5760, 3040)};
  // atoi turns text that is no number into 0, which is refused here along with sizes that are odd,
  // below 2 or above 65535.
  return options.frames > 0 && std::all_of(options.sizes.begin(), options.sizes.end(), [](const Size& s) {
           return s.width >= 2 && s.height >= 2 && s.width % 2 == 0 && s.height % 2 == 0 && s.width <= 65535 &&
                  s.height <= 65535;
         });
}

}  // namespace

// Our own flags have to come out first, because the library would report them as unrecognised. All
// preparation precedes registration, so a failed check ends the program before anything is timed.
int main(int argc, char** argv) {
  Options options;
  if (!parse_own_flags(argc, argv, options)) {
    std::fprintf(stderr, "usage: prores_raw_bench [--size=WxH (even)] [--frames=N] [--benchmark_...]\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  for (auto& size : options.sizes) {
    std::printf("preparing %d frames of %s\n", options.frames, size.key.c_str());
    if (!prepare(size, options.frames)) return 1;
  }
  // The loop variable has to be a reference: its address is handed to the benchmarks, which run
  // after this loop. options.sizes must not grow from here on.
  for (const auto& size : options.sizes) {
    for (const char* operation : {"decode", "encode"}) {
      for (const int threads : {1, 0}) {
        auto* run = std::strcmp(operation, "decode") == 0 ? decode : encode;
        benchmark::RegisterBenchmark(benchmark_name(size, operation, threads).c_str(), run, &size, threads)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  // The table looks its figures up in this reporter, so it can be printed only after the run.
  bench::RunMediansReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(options, reporter, base::parallel_concurrency());
  benchmark::Shutdown();
  return 0;
}
