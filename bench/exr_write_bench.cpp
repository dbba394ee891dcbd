// EXR write frames per second, ours against OpenEXR's own RGBA writer at the same settings,
// side by side in one run: 1920x1080 and 4096x2160, half B, G, R, each compression. Ours is
// exr_writer from 16-bit planes (the halves made over the pool, the file under a temporary name
// and renamed); OpenEXR's is Imf::RgbaOutputFile (WRITE_RGB) from halves it is handed ready,
// with the library's threads set to the pool's size, as ours uses them. Both write to the same
// folder (default /tmp; --dir=PATH); the best of --repeat=R runs (3) of --frames=N (8) is kept.
#include <ImfRgbaFile.h>
#include <ImfThreading.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "formats/exr_writer.h"
#include "tests/support/rgb_clip.h"

namespace {

struct Options {
  std::string dir = "/tmp";
  int frames = 8;
  int repeat = 3;
};

double best_fps(int frames, int repeat, const auto& write_frame) {
  double best = 0.0;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f)
      if (!write_frame(f)) return 0.0;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, frames / s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--dir=", 0) == 0)
      o.dir = a.substr(6);
    else if (a.rfind("--frames=", 0) == 0)
      o.frames = std::max(1, std::atoi(a.c_str() + 9));
    else if (a.rfind("--repeat=", 0) == 0)
      o.repeat = std::max(1, std::atoi(a.c_str() + 9));
    else {
      std::fprintf(stderr, "usage: exr_write_bench [--dir=PATH] [--frames=N] [--repeat=R]\n");
      return 2;
    }
  }
  const int threads = base::parallel_concurrency();
  Imf::setGlobalThreadCount(threads);
  struct Kind {
    const char* name;
    int ours;
    Imf::Compression theirs;
  };
  const Kind kinds[] = {{"none", exr_no_compression, Imf::NO_COMPRESSION},
                        {"zip", exr_zip, Imf::ZIP_COMPRESSION},
                        {"piz", exr_piz, Imf::PIZ_COMPRESSION},
                        {"dwaa", exr_dwaa, Imf::DWAA_COMPRESSION}};
  std::printf("EXR write, frames per second (best of %d runs of %d frames, %d threads)\n", o.repeat, o.frames, threads);
  std::printf("%-10s %-6s %10s %10s %7s\n", "size", "comp", "ours", "OpenEXR", "ratio");
  const std::string ours_path = o.dir + "/exr_write_bench_ours.exr", theirs_path = o.dir + "/exr_write_bench_lib.exr";
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{4096, 2160}}) {
    const std::vector<uint16_t> planes = testsupport::with_noise(testsupport::clean_rgb_frame(w, h, 0), 800.0, 1);
    const size_t plane = size_t(w) * size_t(h);
    std::vector<Imf::Rgba> rgba(plane);
    for (size_t p = 0; p < plane; ++p) {
      rgba[p].r.setBits(exr_half_of(planes[p]));
      rgba[p].g.setBits(exr_half_of(planes[plane + p]));
      rgba[p].b.setBits(exr_half_of(planes[2 * plane + p]));
      rgba[p].a = 1.0f;
    }
    for (const Kind& k : kinds) {
      const double ours = best_fps(
          o.frames, o.repeat, [&](int) { return exr_writer(ours_path.c_str(), planes.data(), w, h, k.ours) == 0; });
      const double theirs = best_fps(o.frames, o.repeat, [&](int) {
        Imf::RgbaOutputFile file(theirs_path.c_str(), w, h, Imf::WRITE_RGB, 1.0f, Imath::V2f(0, 0), 1.0f,
                                 Imf::INCREASING_Y, k.theirs);
        file.setFrameBuffer(rgba.data(), 1, size_t(w));
        file.writePixels(h);
        return true;
      });
      std::printf("%-10s %-6s %10.1f %10.1f %7.2f\n", (std::to_string(w) + "x" + std::to_string(h)).c_str(), k.name,
                  ours, theirs, theirs > 0 ? ours / theirs : 0.0);
      std::fflush(stdout);
    }
  }
  std::remove(ours_path.c_str());
  std::remove(theirs_path.c_str());
  return 0;
}
