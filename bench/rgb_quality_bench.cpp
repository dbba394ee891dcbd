// The RGB temporal filter against FFmpeg's hqdn3d and fftdnoiz on one synthetic clip with
// known noise (tests/support/rgb_clip.h): PSNR of the noisy input, of ours at its defaults
// with the noise it measures, and of each FFmpeg filter at the best of a grid of its
// settings, found on the same clip and frames. Usage: rgb_quality_bench [sigma ...]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "engine/denoise_core.h"
#include "filters/flow.h"
#include "filters/rgb_temporal.h"
#include "tests/support/rgb_clip.h"

namespace {

// Builds a clean and a noisy clip for each sigma, scores three denoisers against the clean one and
// prints one table row. The in-process filter takes the noisy frames from memory, while FFmpeg
// reads the same samples from a raw file that must be written before best_of runs its candidate
// graphs. Frames stay planar R, G, B, and the plane order changes only on the way to and from
// FFmpeg. Every score goes through mean_psnr over the same middle frames, so the columns compare.
constexpr int kW = 320, kH = 192, kFrames = 13, kWindow = 7;
// With 13 frames and a window of 7 this is frames 3 to 9: frame 3 reaches back to 0, frame 9
// forward to 12. The range must not be empty, since mean_psnr divides by its length.
constexpr int kFirst = kWindow / 2, kLast = kFrames - kWindow / 2;  // frames scored, each with a full window

using Frames = std::vector<std::vector<uint16_t>>;

double mean_psnr(const Frames& out, const Frames& clean) {
  double sum = 0;
  for (int t = kFirst; t < kLast; ++t)
    sum += testsupport::psnr16(out[size_t(t)].data(), clean[size_t(t)].data(), out[size_t(t)].size());
  return sum / (kLast - kFirst);
}

// Fills only the scored frames; the other entries of the result stay empty, so callers must keep
// to kFirst through kLast - 1.
Frames ours(const Frames& noisy) {
  const size_t plane = size_t(kW) * kH;
  Frames quads, luma, out(noisy.size());
  for (const std::vector<uint16_t>& f : noisy) {
    quads.emplace_back(4 * plane);
    rgb_to_quads(f.data(), kW, kH, quads.back().data());
    luma.emplace_back(plane);
    engine_internal::rgb_to_luma(f.data(), kW, kH, luma.back().data());
  }
  RgbTemporalSettings settings;
  // Measured once, on the first noisy frame, and used for the whole clip; the true sigma is never
  // passed in.
  settings.noise = estimate_rgb_noise(noisy[0].data(), kW, kH);
  // One flow field per window slot, reused for every t; the centre slot is never handed out.
  std::vector<std::vector<float>> fx(kWindow, std::vector<float>(plane)), fy = fx;
  for (int t = kFirst; t < kLast; ++t) {
    std::vector<const uint16_t*> window, neighbours;
    std::vector<const float*> wx, wy;
    std::vector<float*> ox, oy;
    for (int i = 0; i < kWindow; ++i) {
      const int frame = t - kWindow / 2 + i;
      window.push_back(quads[size_t(frame)].data());
      const bool centre = i == kWindow / 2;
      wx.push_back(centre ? nullptr : fx[size_t(i)].data());
      wy.push_back(centre ? nullptr : fy[size_t(i)].data());
      // Skipping the centre keeps neighbours, ox and oy in step: slots 0, 1, 2, 4, 5, 6 become
      // entries 0 to 5.
      if (centre) continue;
      neighbours.push_back(luma[size_t(frame)].data());
      ox.push_back(fx[size_t(i)].data());
      oy.push_back(fy[size_t(i)].data());
    }
    if (compute_flow(luma[size_t(t)].data(), neighbours.data(), int(neighbours.size()), kW, kH, ox.data(), oy.data()) !=
        0)
      std::exit(1);
    out[size_t(t)].resize(3 * plane);
    rgb_temporal_filter(out[size_t(t)].data(), window.data(), wx.data(), wy.data(), kWindow, kWindow / 2, kW, kH,
                        settings);
  }
  return out;
}

// The clip through one FFmpeg filter graph, as our planar frames; empty when FFmpeg fails.
Frames ffmpeg_filter(const std::string& raw, const std::string& graph) {
  const base::ProcessResult r = base::run_process({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gbrp16le",
                                                   "-s", std::to_string(kW) + "x" + std::to_string(kH), "-i", raw,
                                                   "-vf", graph, "-f", "rawvideo", "-pix_fmt", "gbrp16le", "pipe:1"});
  const size_t plane = size_t(kW) * kH;
  // Three planes of 2-byte samples make 6 bytes per pixel. The exact size also rejects a run that
  // exits with 0 but delivers a different number of frames.
  if (r.exit_code != 0 || r.out.size() != size_t(kFrames) * 6 * plane) return {};
  Frames out;
  const size_t order[3] = {1, 2, 0};  // gbrp planes in R, G, B order
  for (int t = 0; t < kFrames; ++t) {
    std::vector<uint16_t> rgb(3 * plane);
    // Planes arrive as G, B, R, so plane 0 goes to slot 1, plane 1 to slot 2 and plane 2 to slot
    // 0.
    for (size_t c = 0; c < 3; ++c)
      std::memcpy(rgb.data() + order[c] * plane, r.out.data() + (size_t(t) * 3 + c) * plane * 2, plane * 2);
    out.push_back(std::move(rgb));
  }
  return out;
}

// The best of graphs on the clip: its PSNR and graph.
std::pair<double, std::string> best_of(const std::string& raw, const std::vector<std::string>& graphs,
                                       const Frames& clean) {
  std::pair<double, std::string> best{0.0, "(failed)"};
  for (const std::string& g : graphs) {
    const Frames out = ffmpeg_filter(raw, g);
    if (out.empty()) continue;
    const double p = mean_psnr(out, clean);
    // Strictly greater, so the earlier graph wins a tie.
    if (p > best.first) best = {p, g};
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> sigmas;
  for (int i = 1; i < argc; ++i) sigmas.push_back(std::atof(argv[i]));
  if (sigmas.empty()) sigmas = {600, 1500, 3000};
  const std::string dir = "/tmp/rgb_quality_bench." + std::to_string(getpid());
  if (!base::make_directory(dir)) return 1;
  const std::string raw = dir + "/noisy.raw";
  std::printf("%dx%d, %d frames panning 1 px/frame, PSNR over frames %d..%d (dB)\n", kW, kH, kFrames, kFirst,
              kLast - 1);
  std::printf("%8s %8s %8s %8s %8s  %s\n", "sigma", "input", "ours", "hqdn3d", "fftdnoiz", "FFmpeg's best settings");
  for (const double sigma : sigmas) {
    Frames clean, noisy;
    std::vector<uint8_t> bytes;
    for (int t = 0; t < kFrames; ++t) {
      clean.push_back(testsupport::clean_rgb_frame(kW, kH, t));
      // The seed depends on the frame number alone, so runs repeat and no two frames share a seed.
      noisy.push_back(testsupport::with_noise(clean.back(), sigma, 1000u + unsigned(t)));
      const size_t plane = size_t(kW) * kH, order[3] = {1, 2, 0};
      // Here the table picks the source plane, giving G, B, R. Samples keep the host's byte order,
      // which matches gbrp16le only on a little-endian machine.
      for (size_t c = 0; c < 3; ++c) {
        const auto* p = reinterpret_cast<const uint8_t*>(noisy.back().data() + order[c] * plane);
        bytes.insert(bytes.end(), p, p + plane * 2);
      }
    }
    if (!base::write_file_atomic(raw, bytes)) return 1;
    std::vector<std::string> hqdn3d, fftdnoiz;
    // Wide enough that no best setting lies on an edge of its grid.
    for (const char* spatial : {"0.5", "1", "2", "3", "4", "6", "9", "14", "20", "28"})
      for (const char* temporal : {"1", "2", "3", "6", "10", "16", "25", "40"})
        hqdn3d.push_back(std::string("hqdn3d=") + spatial + ":" + spatial + ":" + temporal + ":" + temporal);
    for (const char* s : {"0.5", "1", "1.5", "2", "3", "4", "6", "8", "11", "15", "20", "28", "40", "56", "80"})
      fftdnoiz.push_back(std::string("fftdnoiz=sigma=") + s + ":prev=1:next=1");
    // One FFmpeg run per graph: 80 for hqdn3d and 15 for fftdnoiz. Both searches must end before
    // the next sigma replaces the raw file.
    const auto h = best_of(raw, hqdn3d, clean), f = best_of(raw, fftdnoiz, clean);
    std::printf("%8.0f %8.2f %8.2f %8.2f %8.2f  %s, %s\n", sigma, mean_psnr(noisy, clean),
                mean_psnr(ours(noisy), clean), h.first, f.first, h.second.c_str(), f.second.c_str());
    std::fflush(stdout);
  }
  // The file goes first because rmdir removes only an empty directory.
  std::remove(raw.c_str());
  (void)::rmdir(dir.c_str());
  return 0;
}
