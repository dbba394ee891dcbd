// Runs denoise_file over a fixed set of generated clips, every temporal mode and the stages
// around it, at one thread and at all threads, and lists the SHA-256 of every output frame:
// "<clip>/<mode>/<variant> <frame> <sha256>". A case whose frames differ between the thread
// counts fails the run, since outputs must not depend on it.
//
//   golden_outputs write MANIFEST   writes the list
//   golden_outputs check MANIFEST   compares with it, printing the cases that differ
//
// The CNN post-filter runs a small generated network on the CPU; the run refuses a machine where
// a CUDA device or a RAFT model would be used, since the bytes would then depend on it.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/files.h"
#include "engine/engine.h"
#include "filters/dncnn.h"
#include "filters/flow_internal.h"
#include "formats/quicktime/quicktime.h"
#include "synthetic/synthetic_clip.h"
#include "tests/filters/dncnn_reference.h"
#include "tests/golden/sha256.h"

namespace {

struct Clip {
  const char* name;
  int width, height, frames, bits;
  uint32_t seed;
  bool movie;  // the job reads the clip's noisy.mov rather than its DNG frames
};

// 130 x 98 has odd colour planes (65 x 49), so partial tiles and blocks at the right and bottom
// edges, and is the smallest here whose centre third the noise profiler can measure; at 96 x 64
// the job falls back to the default model. The wavelet stage runs on one-frame clips only.
constexpr Clip kClips[] = {
    {"dng12", 96, 64, 6, 12, 11, false},
    {"dng14-odd", 130, 98, 6, 14, 12, false},
    {"mov", 96, 64, 6, 12, 13, true},
    {"single-odd", 130, 98, 1, 14, 14, false},
};

// The clips' noise, away from the engine's default model so that a given model, a measured
// one and the defaults all differ.
SyntheticClipSettings clip_noise() {
  SyntheticClipSettings noise;
  noise.shot_gain = 120;
  noise.read_noise = 400;
  return noise;
}

struct Mode {
  const char* name;
  int32_t tf_mode;
};
constexpr Mode kModes[] = {{"hq", 3}, {"bl", 2}, {"nlm", 0}};

struct Variant {
  const char* name;
  bool given_noise;  // the clip's true noise model instead of the one measured on its first frame
  float spatial;
  bool cnn;
  int32_t output_format;
  int32_t dng_compression;
  bool dng_input_only;  // a movie cannot be the template of a DNG output, nor converted to itself
};
constexpr Variant kVariants[] = {
    {"measured", false, 0, false, 0, 0, false},      {"given-noise", true, 0, false, 0, 0, false},
    {"wavelet", false, 1.0f, false, 0, 0, false},    {"cnn", false, 0, true, 0, 0, false},
    {"cnn+wavelet", false, 1.0f, true, 0, 0, false}, {"to-mov", false, 0, false, 1, 0, true},
    {"ljpeg", false, 0, false, 0, 1, true},
};

struct FrameHash {
  std::string frame;
  std::string sha256;
  bool operator==(const FrameHash&) const = default;
};

std::string sha256_of_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!base::read_file(path, bytes)) return "unreadable";
  return golden::sha256_hex(bytes);
}

// Each DNG file of the output folder, in name order.
bool hash_dng_sequence(const std::string& folder, std::vector<FrameHash>& out) {
  std::vector<std::string> names;
  if (!base::list_directory(folder, names)) return false;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (base::ends_with_nocase(name, ".dng")) out.push_back({name, sha256_of_file(base::path_join(folder, name))});
  }
  return !out.empty();
}

// Each frame's encoded packet, then the whole movie (its container bytes and metadata).
bool hash_movie(const std::string& path, std::vector<FrameHash>& out) {
  MovReaderState movie;
  if (mov_reader_open(&movie, path.c_str()) != 0) return false;
  // A movie our reader cannot index natively is not one our writer made.
  bool ok = movie.file != nullptr;
  std::vector<uint8_t> packet;
  for (size_t i = 0; ok && i < movie.frame_sizes.size(); ++i) {
    packet.resize(movie.frame_sizes[i]);
    ok = base::read_at(path, movie.frame_offsets[i], packet) == int64_t(packet.size());
    out.push_back({"packet-" + std::to_string(i), golden::sha256_hex(packet)});
  }
  mov_reader_close(&movie);
  if (ok) out.push_back({"movie", sha256_of_file(path)});
  return ok;
}

// The engine's lines of the job under way, shown when it fails.
std::string job_log;
void keep_line(const char* line, void*) { job_log += line; }

struct Run {
  std::string workspace;
  int failures = 0;
  std::vector<std::string> lines;
  std::set<std::string> skipped;  // cases whose bytes this build or CPU cannot reproduce
};

// The CPU CNN's reference sums its taps with one fused multiply-add each, on any machine and in
// any build; its AVX2 + FMA copy does the same where the build is optimised (the compiler
// contracts them); its baseline copy rounds each product, which changes the last bits. The
// manifest's CNN cases hold for the first two.
bool cnn_bytes_reproducible() {
  const unsigned flags = base::cpu_flags();
  if (!(flags & base::kCpuBaseline)) return true;
#ifdef __OPTIMIZE__
  return (flags & base::kCpuAvx2) && (flags & base::kCpuFma);
#else
  return false;
#endif
}

void fail(Run& run, const std::string& message) {
  std::fprintf(stderr, "golden_outputs: %s\n", message.c_str());
  ++run.failures;
}

// One job at the given thread cap; false (reported) when it fails.
bool run_job(Run& run, const std::string& case_name, const std::string& input, bool movie_out, int threads,
             const DenoiseParams& params, std::vector<FrameHash>& hashes) {
  const std::string output = run.workspace + "/out-" + std::to_string(threads) + (movie_out ? ".mov" : "");
  std::filesystem::remove_all(output);
  engine_set_thread_limit(threads);
  job_log.clear();
  const int rc = denoise_file(input.c_str(), output.c_str(), &params, nullptr, nullptr);
  if (rc != 0) {
    fail(run, case_name + ": denoise_file returned " + std::to_string(rc) + " at thread limit " +
                  std::to_string(threads) + "\n" + job_log);
    return false;
  }
  const bool hashed = movie_out ? hash_movie(output, hashes) : hash_dng_sequence(output, hashes);
  if (!hashed) fail(run, case_name + ": the output " + output + " cannot be read back");
  std::filesystem::remove_all(output);
  return hashed;
}

void run_case(Run& run, const Clip& clip, const Mode& mode, const Variant& variant) {
  const std::string case_name = std::string(clip.name) + "/" + mode.name + "/" + variant.name;
  const std::string folder = run.workspace + "/" + clip.name;
  const std::string input = clip.movie ? folder + "/noisy.mov" : folder + "/noisy";
  DenoiseParams params{};
  params.windowSize = 5;
  params.tfMode = mode.tf_mode;
  params.spatialStrength = variant.spatial;
  params.useCNN = variant.cnn;
  params.outputFormat = variant.output_format;
  params.dngCompression = variant.dng_compression;
  if (variant.given_noise) {
    const SyntheticClipSettings truth = clip_noise();
    params.noiseBlackLevel = truth.black_level;
    params.noiseShotGain = truth.shot_gain;
    params.noiseReadNoise = truth.read_noise;
  }
  const bool movie_out = variant.output_format == 1 || (variant.output_format == 0 && clip.movie);
  std::vector<FrameHash> single, all;
  if (!run_job(run, case_name, input, movie_out, 1, params, single)) return;
  if (!run_job(run, case_name, input, movie_out, 0, params, all)) return;
  if (single != all) {
    for (size_t i = 0; i < std::max(single.size(), all.size()); ++i) {
      const std::string a = i < single.size() ? single[i].frame + " " + single[i].sha256 : "(none)";
      const std::string b = i < all.size() ? all[i].frame + " " + all[i].sha256 : "(none)";
      if (a != b) fail(run, case_name + ": 1 thread gives " + a + ", all threads " + b);
    }
    return;
  }
  for (const FrameHash& h : single) run.lines.push_back(case_name + " " + h.frame + " " + h.sha256);
}

bool make_inputs(Run& run) {
  for (const Clip& clip : kClips) {
    SyntheticClipSettings settings = clip_noise();
    settings.width = clip.width;
    settings.height = clip.height;
    settings.frames = clip.frames;
    settings.bits = clip.bits;
    settings.seed = clip.seed;
    settings.movie = clip.movie;
    if (write_synthetic_clip((run.workspace + "/" + clip.name).c_str(), settings) != 0) return false;
  }
  // The CNN weights: a small fixed network, alone in the model folder.
  const std::string models = run.workspace + "/models";
  const std::vector<uint8_t> weights = dncnn::serialize_weights(testsupport::random_network(3, 4, 0.3f, 7));
  if (!base::make_directory(models) ||
      !base::write_file_atomic(base::path_join(models, dncnn::kWeightsFileName), weights)) {
    return false;
  }
  ::setenv("QUENRA_MODEL_DIR", models.c_str(), 1);
  // The working folder and its parent are searched for the weights before the model folder.
  const std::string cwd = run.workspace + "/cwd";
  return base::make_directory(cwd) && ::chdir(cwd.c_str()) == 0;
}

// The manifest pins the CPU back-ends, the built-in flow and the generated CNN weights: a CUDA
// device, a RAFT model or other weights found first would change the bytes.
bool pinned_back_ends(Run& run) {
  if (gpu_available()) {
    fail(run, "a CUDA device is in use; the manifest pins the CPU back-ends");
    return false;
  }
  const std::string raft = flow_internal::find_model("raft_small.onnx");
  if (!raft.empty()) {
    fail(run, "the RAFT model " + raft + " would be used; the manifest pins the built-in flow");
    return false;
  }
  const std::string weights = flow_internal::find_model(dncnn::kWeightsFileName);
  if (weights != base::path_join(run.workspace + "/models", dncnn::kWeightsFileName)) {
    fail(run, "the CNN weights " + weights + " would be used rather than the generated ones");
    return false;
  }
  return true;
}

std::vector<std::string> read_manifest(const std::string& path, bool& ok) {
  std::ifstream in(path);
  ok = bool(in);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

// The case of a manifest line: its first field.
std::string case_of(const std::string& line) { return line.substr(0, line.find(' ')); }

int check(const Run& run, const std::string& path) {
  bool ok = false;
  std::vector<std::string> expected = read_manifest(path, ok);
  std::erase_if(expected, [&](const std::string& line) { return run.skipped.count(case_of(line)) > 0; });
  if (!ok) {
    std::fprintf(stderr, "golden_outputs: cannot read %s\n", path.c_str());
    return 1;
  }
  const std::set<std::string> want(expected.begin(), expected.end()), got(run.lines.begin(), run.lines.end());
  std::set<std::string> differing;
  for (const std::string& line : expected) {
    if (!got.count(line)) differing.insert(case_of(line));
  }
  for (const std::string& line : run.lines) {
    if (!want.count(line)) differing.insert(case_of(line));
  }
  for (const std::string& name : differing) {
    std::fprintf(stderr, "golden_outputs: %s: output differs from the manifest\n", name.c_str());
    for (const std::string& line : expected) {
      if (case_of(line) == name && !got.count(line)) std::fprintf(stderr, "  - %s\n", line.c_str());
    }
    for (const std::string& line : run.lines) {
      if (case_of(line) == name && !want.count(line)) std::fprintf(stderr, "  + %s\n", line.c_str());
    }
  }
  if (!differing.empty()) {
    std::fprintf(stderr,
                 "golden_outputs: %zu case(s) differ; if the change of output bytes is intended, run "
                 "tests/golden/update.sh and say why in the commit\n",
                 differing.size());
    return 1;
  }
  std::printf("golden_outputs: %zu frames match %s\n", run.lines.size(), path.c_str());
  return 0;
}

int write(const Run& run, const std::string& path) {
  if (!run.skipped.empty()) {
    std::fprintf(stderr, "golden_outputs: the manifest is written only where every case runs\n");
    return 1;
  }
  std::ofstream out(path);
  out << "# SHA-256 of every output frame of tests/golden/golden_outputs.cpp: case, frame, hash.\n"
         "# Regenerated only on purpose, by tests/golden/update.sh.\n";
  for (const std::string& line : run.lines) out << line << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "golden_outputs: cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("golden_outputs: %zu frames written to %s\n", run.lines.size(), path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command != "write" && command != "check") {
    std::fprintf(stderr, "usage: golden_outputs write|check MANIFEST\n");
    return 2;
  }
  const std::string manifest = std::filesystem::absolute(argv[2]).string();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quenra-golden-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("golden_outputs: mkdtemp");
    return 1;
  }
  Run run;
  run.workspace = pattern;
  engine_set_diagnostics(keep_line, nullptr);
  if (!make_inputs(run)) {
    fail(run, "the input clips or the CNN weights cannot be written under " + run.workspace);
  } else if (pinned_back_ends(run)) {
    for (const Clip& clip : kClips) {
      for (const Mode& mode : kModes) {
        for (const Variant& variant : kVariants) {
          if (clip.movie && variant.dng_input_only) continue;
          if (variant.cnn && !cnn_bytes_reproducible()) {
            run.skipped.insert(std::string(clip.name) + "/" + mode.name + "/" + variant.name);
          } else {
            run_case(run, clip, mode, variant);
          }
        }
      }
    }
  }
  std::filesystem::remove_all(run.workspace);
  if (!run.skipped.empty()) {
    std::fprintf(stderr,
                 "golden_outputs: %zu CNN cases skipped: their bytes need the references (QUENRA_CPUMASK=0) "
                 "or an optimised build on a CPU with AVX2 and FMA\n",
                 run.skipped.size());
  }
  if (run.failures) return 1;
  return command == "write" ? write(run, manifest) : check(run, manifest);
}
