// CineForm decode and encode frames per second, ours against FFmpeg's cfhd, side by side in one
// run: 10-bit 4:2:2 at 1920x1080 and 4096x2160, one thread and all cores. The pictures are
// FFmpeg's noisy test card. (That FFmpeg decodes our frames as we do is the peer tests' job.)
//
// Ours is timed in-process over the frames held in memory; FFmpeg runs as `ffmpeg -benchmark`
// over the same frames (raw input for encoding, its own movie for decoding, output to the null
// muxer), and its figure is what it reports for the whole transcode, so it includes demuxing and
// the null muxer, which are small next to the codec. One-thread figures are frames per CPU
// second (ours: the process's CPU time; FFmpeg's: its user plus system time), so that a busy
// machine slows neither side's figure much; all-core figures are frames per second of real time.
//
// Flags: --size=WxH (default both sizes), --frames=N (48), --quality=Q (0), --repeat=R (3; the
// best of R runs is kept, on both sides).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/parallel.h"
#include "base/process.h"
#include "codecs/cineform.h"

namespace {

struct Options {
  std::vector<std::pair<int, int>> sizes = {{1920, 1080}, {4096, 2160}};
  int frames = 48;
  int quality = 0;
  int repeat = 3;
};

std::string size_of(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// What `ffmpeg -benchmark` reports ("bench: utime=...s stime=...s rtime=...s"): real seconds,
// or with `cpu` user plus system seconds.
double ffmpeg_seconds(std::vector<std::string> argv, bool cpu = false) {
  argv.insert(argv.begin(), {"ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-loglevel", "info"});
  const base::ProcessResult r = base::run_process(argv);
  // The benchmark line is logged at the info level.
  const size_t user = r.err.find("utime="), system = r.err.find("stime="), real = r.err.find("rtime=");
  if (r.exit_code != 0 || user == std::string::npos || system == std::string::npos || real == std::string::npos) {
    std::fprintf(stderr, "cineform_bench: ffmpeg failed: %s\n", r.err.c_str());
    return 0;
  }
  if (cpu) return std::atof(r.err.c_str() + user + 6) + std::atof(r.err.c_str() + system + 6);
  return std::atof(r.err.c_str() + real + 6);
}

struct Row {
  std::string size, what;
  double ours1 = 0, ours_all = 0, ffmpeg1 = 0, ffmpeg_all = 0;
};

bool run_size(int w, int h, const Options& o, const std::string& dir, std::vector<Row>& rows) {
  const std::string key = size_of(w, h), raw = dir + "/" + key + ".raw", movie = dir + "/" + key + ".mov";
  // A short distinct source, looped to the frame count.
  const base::ProcessResult src = base::run_process(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + key + ":rate=25,noise=alls=12:allf=t",
       "-frames:v", "8", "-pix_fmt", "yuv422p10le", "-f", "rawvideo", "pipe:1"});
  const size_t pixels = size_t(w) * size_t(h);
  if (src.exit_code != 0 || src.out.size() != pixels * 4 * 8) {
    std::fprintf(stderr, "cineform_bench: cannot make the %s source\n", key.c_str());
    return false;
  }
  std::vector<std::vector<uint16_t>> frames(size_t(o.frames), std::vector<uint16_t>(pixels * 2));
  std::string looped;
  for (int k = 0; k < o.frames; ++k) {
    std::memcpy(frames[size_t(k)].data(), src.out.data() + size_t(k % 8) * pixels * 4, pixels * 4);
    looped.append(src.out, size_t(k % 8) * pixels * 4, pixels * 4);
  }
  if (!base::write_file_atomic(raw, std::span(reinterpret_cast<const uint8_t*>(looped.data()), looped.size()))) {
    return false;
  }
  CfhdEncoderPtr encoder = cfhd_encoder_create(w, h, o.quality);
  CfhdDecoderPtr decoder = cfhd_decoder_create(w, h);
  if (!encoder || !decoder) return false;
  std::vector<std::vector<uint8_t>> coded(frames.size(), std::vector<uint8_t>(cfhd_encode_capacity(w, h)));
  std::vector<int64_t> lengths(frames.size());
  std::vector<uint16_t> decoded(cfhd_decoded_samples(cfhd_yuv422, w, h));
  const auto planes_of = [&](const std::vector<uint16_t>& f) {
    CfhdPlanes p;
    p.plane = {f.data(), f.data() + pixels, f.data() + pixels * 3 / 2};
    p.stride = {size_t(w), size_t(w / 2), size_t(w / 2)};
    return p;
  };
  const auto encode_all = [&] {
    for (size_t k = 0; k < frames.size(); ++k)
      lengths[k] = cfhd_encode_frame(encoder.get(), planes_of(frames[k]), coded[k]);
  };
  const auto decode_all = [&] {
    bool ok = true;
    for (size_t k = 0; k < frames.size(); ++k) {
      ok = cfhd_decode_frame(decoder.get(), std::span(coded[k]).first(size_t(lengths[k])), decoded) == 0 && ok;
    }
    return ok;
  };
  const auto best_of = [&](auto&& body, bool cpu) {
    double best = 1e30;
    for (int r = 0; r < o.repeat; ++r) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = cpu_seconds();
      body();
      best = std::min(best, cpu ? cpu_seconds() - cpu_start : seconds_since(start));
    }
    return double(o.frames) / best;
  };

  encode_all();
  if (!decode_all()) {
    std::fprintf(stderr, "cineform_bench: our %s frames do not decode\n", key.c_str());
    return false;
  }
  const int all = base::parallel_concurrency();
  const std::string threads_all = std::to_string(all);
  Row enc{key, "encode"}, dec{key, "decode"};
  {
    const base::ThreadLimit one(1);
    enc.ours1 = best_of(encode_all, true);
    dec.ours1 = best_of(decode_all, true);
  }
  enc.ours_all = best_of(encode_all, false);
  dec.ours_all = best_of(decode_all, false);

  const auto ffmpeg_fps = [&](const std::vector<std::string>& argv, bool cpu) {
    double best = 0;
    for (int r = 0; r < o.repeat; ++r) {
      const double s = ffmpeg_seconds(argv, cpu);
      if (s > 0) best = std::max(best, double(o.frames) / s);
    }
    return best;
  };
  const std::vector<std::string> input = {"-f", "rawvideo", "-pix_fmt", "yuv422p10le", "-s",
                                          key,  "-r",       "25",       "-i",          raw};
  for (const std::string& t : {std::string("1"), threads_all}) {
    std::vector<std::string> argv = {"-threads", t};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-c:v", "cfhd", "-quality", std::to_string(o.quality), "-threads", t, "-f", "null", "-"});
    (t == "1" ? enc.ffmpeg1 : enc.ffmpeg_all) = ffmpeg_fps(argv, t == "1");
  }
  {
    std::vector<std::string> argv = {"-y"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-c:v", "cfhd", "-quality", std::to_string(o.quality), movie});
    if (ffmpeg_seconds(argv) <= 0) return false;
  }
  for (const std::string& t : {std::string("1"), threads_all}) {
    (t == "1" ? dec.ffmpeg1 : dec.ffmpeg_all) = ffmpeg_fps({"-threads", t, "-i", movie, "-f", "null", "-"}, t == "1");
  }
  rows.push_back(dec);
  rows.push_back(enc);
  std::remove(raw.c_str());
  std::remove(movie.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    int w = 0, h = 0;
    if (std::sscanf(argv[i], "--size=%dx%d", &w, &h) == 2) {
      if (o.sizes.size() == 2 && o.sizes[0].first == 1920 && o.sizes[1].first == 4096) o.sizes.clear();
      o.sizes.push_back({w, h});
    } else if (std::sscanf(argv[i], "--frames=%d", &o.frames) == 1 ||
               std::sscanf(argv[i], "--quality=%d", &o.quality) == 1 ||
               std::sscanf(argv[i], "--repeat=%d", &o.repeat) == 1) {
    } else {
      std::fprintf(stderr, "usage: cineform_bench [--size=WxH]... [--frames=N] [--quality=Q] [--repeat=R]\n");
      return 2;
    }
  }
  if (!base::program_on_path("ffmpeg")) {
    std::fprintf(stderr, "cineform_bench: ffmpeg is needed on the search path\n");
    return 2;
  }
  char pattern[] = "/tmp/cineform_bench.XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 2;
  std::vector<Row> rows;
  bool ok = true;
  for (const auto& [w, h] : o.sizes) ok = run_size(w, h, o, dir, rows) && ok;
  rmdir(dir);
  std::printf(
      "CineForm 10-bit 4:2:2, quality %d, %d frames, best of %d; 1 thread: frames per CPU second, all = %d "
      "threads: frames per second\n\n",
      o.quality, o.frames, o.repeat, base::parallel_concurrency());
  std::printf("| size | | FFmpeg 1 thread | ours 1 thread | ratio | FFmpeg all | ours all | ratio |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f |\n", r.size.c_str(), r.what.c_str(), r.ffmpeg1,
                r.ours1, r.ffmpeg1 > 0 ? r.ours1 / r.ffmpeg1 : 0.0, r.ffmpeg_all, r.ours_all,
                r.ffmpeg_all > 0 ? r.ours_all / r.ffmpeg_all : 0.0);
  }
  return ok ? 0 : 1;
}
