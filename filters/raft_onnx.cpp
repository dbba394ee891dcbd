// RAFT optical flow run in-process through ONNX Runtime. Inference runs at a quarter of the
// mosaic's resolution, padded to multiples of 8 as RAFT's feature pyramid needs; the result is
// resampled to the plane and rescaled to plane pixels.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/diag.h"
#include "base/onnxruntime.h"
#include "base/parallel.h"
#include "filters/flow.h"
#include "filters/onnx_cuda_provider.h"

namespace ort = base::ort;

namespace {

// The process-wide session. ONNX Runtime runs one session from many threads at once, so the
// pairs of a window share it without a lock: every buffer of a call is the call's own. No
// lock may be held across a call, since its nested pool loops let the waiting thread pick up
// another pair of the same window. Created by raft_onnx_init and never released: the
// runtime's own teardown at exit must not race with ours.
struct RaftSession {
  const ort::Runtime* runtime = nullptr;
  ort::Env env;
  ort::SessionOptions options;
  ort::Session session;
  ort::MemoryInfo memory;
  ort::RunOptions run_options;
  int iw = 0;
  int ih = 0;
};

// Guards only the exchange of the session pointer (tests initialise more than once).
std::mutex g_mutex;
std::shared_ptr<const RaftSession>* const g_session = new std::shared_ptr<const RaftSession>;
// Set by the first non-finite output: the model is refused for the rest of the process.
std::atomic<bool> g_refused{false};

std::shared_ptr<const RaftSession> current_session() {
  const std::lock_guard lock(g_mutex);
  return *g_session;
}

// Half the plane extent rounded up to a multiple of 8, with integer halving first.
int inference_extent(int plane_extent) { return (plane_extent / 2 + 7) / 8 * 8; }

// Prints the runtime's message for a failed step; true when the step succeeded.
bool succeeded(const char* step, const ort::Status& status) {
  if (status.ok()) return true;
  base::diag("ONNX error (%s): %s\n", step, status.message.c_str());
  return false;
}

// The CUDA provider when the runtime can load it; any failure leaves the CPU provider.
// Returns whether CUDA was appended.
bool try_cuda_provider(const ort::Runtime& runtime, ort::OrtSessionOptions* options) {
  constexpr std::array<const char*, 3> keys{"arena_extend_strategy", "cudnn_conv_use_max_workspace", "gpu_mem_limit"};
  constexpr std::array<const char*, 3> values{"kSameAsRequested", "0", "2147483648"};
  const filters_internal::CudaProviderResult cuda =
      filters_internal::append_cuda_provider(runtime, options, keys, values);
  if (!cuda.options_created) {
    succeeded("CreateCUDAOptions", cuda.status);
    base::diag("RAFT ONNX: CUDA provider not available, using CPU\n");
    return false;
  }
  if (succeeded("AppendCUDA", cuda.status)) {
    base::diag("RAFT ONNX: CUDA EP enabled (TRT unavailable)\n");
    return true;
  }
  base::diag("RAFT ONNX: CUDA append failed, using CPU\n");
  return false;
}

std::unique_ptr<RaftSession> create_session(const ort::Runtime& runtime, const char* model_path, int pw, int ph) {
  auto s = std::make_unique<RaftSession>();
  s->runtime = &runtime;
  s->iw = inference_extent(pw);
  s->ih = inference_extent(ph);
  if (s->iw <= 0 || s->ih <= 0) {
    base::diag("RAFT ONNX: plane %dx%d too small for inference\n", pw, ph);
    return nullptr;
  }
  if (!succeeded("CreateEnv", runtime.create_env(ort::LoggingLevel::warning, "quenra", s->env))) return nullptr;
  if (!succeeded("CreateSessionOptions", runtime.create_session_options(s->options))) return nullptr;
  const bool on_gpu = try_cuda_provider(runtime, s->options.get());
  // Tuning only: a refusal costs speed, not correctness.
  succeeded("GraphOptimization", runtime.set_graph_optimization(s->options.get(), ort::GraphOptimization::all));
  succeeded("DisableMemPattern", runtime.disable_mem_pattern(s->options.get()));
  if (!succeeded("CreateSession", runtime.create_session(s->env.get(), model_path, s->options.get(), s->session))) {
    return nullptr;
  }
  if (!succeeded("MemInfo",
                 runtime.create_cpu_memory_info(ort::AllocatorType::arena, ort::MemoryType::standard, s->memory))) {
    return nullptr;
  }
  if (!succeeded("CreateRunOptions", runtime.create_run_options(s->run_options))) return nullptr;
  // Returns GPU arena memory after each run. Without a GPU arena the runtime rejects every
  // run that names one, so the CPU provider goes without.
  if (on_gpu) {
    succeeded("RunConfig",
              runtime.add_run_config_entry(s->run_options.get(), "memory.enable_memory_arena_shrinkage", "gpu:0"));
  }
  base::diag("RAFT ONNX: initialized %dx%d (inference at %dx%d)\n", pw, ph, s->iw, s->ih);
  return s;
}

// [1, 3, ih, iw] planar, three equal channels: 2 x 2 block means of the plane (edges
// replicated where the inference size exceeds half the plane), 14-bit data mapped to 0..1.
void prepare_input(const uint16_t* plane, int pw, int ph, int iw, int ih, std::vector<float>& tensor) {
  constexpr float kScale = 1.0f / 16383.0f;  // correctly rounded: the float nearest 1/16383
  const size_t channel = size_t(iw) * size_t(ih);
  base::parallel_for_ranges(size_t(ih), 0, [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j) {
      const int r0 = std::min(2 * int(j), ph - 1), r1 = std::min(r0 + 1, ph - 1);
      const uint16_t* row0 = plane + size_t(r0) * size_t(pw);
      const uint16_t* row1 = plane + size_t(r1) * size_t(pw);
      float* out = tensor.data() + j * size_t(iw);
      for (int k = 0; k < iw; ++k) {
        const int q0 = std::min(2 * k, pw - 1), q1 = std::min(q0 + 1, pw - 1);
        const int sum = int(row0[q0]) + int(row0[q1]) + int(row1[q0]) + int(row1[q1]);
        const float value = float(sum) * 0.25f * kScale;
        out[k] = value;
        out[channel + size_t(k)] = value;
        out[2 * channel + size_t(k)] = value;
      }
    }
  });
}

// Bilinear resampling of the [2, ih, iw] inference flow to the plane, in plane pixels.
void resample_flow(const float* flow, int iw, int ih, int pw, int ph, float* fx, float* fy) {
  const float* flow_x = flow;
  const float* flow_y = flow + size_t(iw) * size_t(ih);
  const float scale_x = float(pw) / float(iw), scale_y = float(ph) / float(ih);
  base::parallel_for_ranges(size_t(ph), 0, [&](size_t begin, size_t end) {
    for (size_t v = begin; v < end; ++v) {
      const float a = float(v) * float(ih) / float(ph);
      const int ra = std::min(int(a), ih - 1), rb = std::min(ra + 1, ih - 1);
      const float ta = a - std::trunc(a);
      for (int u = 0; u < pw; ++u) {
        const float b = float(u) * float(iw) / float(pw);
        const int kb0 = std::min(int(b), iw - 1), kb1 = std::min(kb0 + 1, iw - 1);
        const float tb = b - std::trunc(b);
        const auto blend = [&](const float* c) {
          const float* top = c + size_t(ra) * size_t(iw);
          const float* bottom = c + size_t(rb) * size_t(iw);
          return (1.0f - ta) * ((1.0f - tb) * top[kb0] + tb * top[kb1]) +
                 ta * ((1.0f - tb) * bottom[kb0] + tb * bottom[kb1]);
        };
        const size_t at = v * size_t(pw) + size_t(u);
        fx[at] = scale_x * blend(flow_x);
        fy[at] = scale_y * blend(flow_y);
      }
    }
  });
}

int run_flow(const RaftSession& s, const uint16_t* centre, const uint16_t* neighbour, int pw, int ph, float* fx,
             float* fy) {
  const ort::Runtime& runtime = *s.runtime;
  const size_t elements = size_t(3) * size_t(s.iw) * size_t(s.ih);
  std::vector<float> centre_input(elements), neighbour_input(elements);
  prepare_input(centre, pw, ph, s.iw, s.ih, centre_input);
  prepare_input(neighbour, pw, ph, s.iw, s.ih, neighbour_input);
  const std::array<int64_t, 4> shape{1, 3, s.ih, s.iw};
  ort::Value image1, image2;
  if (!succeeded("Tensor1", runtime.create_float_tensor(s.memory.get(), centre_input, shape, image1))) return -1;
  if (!succeeded("Tensor2", runtime.create_float_tensor(s.memory.get(), neighbour_input, shape, image2))) {
    return -1;
  }
  constexpr std::array<const char*, 2> input_names{"image1", "image2"};
  constexpr std::array<const char*, 1> output_names{"flow"};
  const std::array<const ort::OrtValue*, 2> inputs{image1.get(), image2.get()};
  std::array<ort::Value, 1> outputs;
  if (!succeeded("Run",
                 runtime.run(s.session.get(), s.run_options.get(), input_names, inputs, output_names, outputs))) {
    return -1;
  }
  // The model is outside data: its output must have the size we read before it is read.
  const std::array<int64_t, 4> expected{1, 2, s.ih, s.iw};
  std::vector<int64_t> output_dims;
  if (!succeeded("GetData", runtime.tensor_shape(outputs[0].get(), output_dims))) return -1;
  if (!std::ranges::equal(output_dims, expected)) {
    base::diag("ONNX error (GetData): flow output is not [1, 2, %d, %d]\n", s.ih, s.iw);
    return -1;
  }
  float* flow = nullptr;
  if (!succeeded("GetData", runtime.float_data(outputs[0].get(), flow))) return -1;
  // A NaN or an infinity would reach every sample the filters warp with it.
  if (!ort::all_finite(std::span<const float>(flow, 2 * size_t(s.iw) * size_t(s.ih)))) {
    if (!g_refused.exchange(true)) {
      base::diag(
          "RAFT ONNX: the model's flow is not finite (NaN or infinity): model refused, using the built-in flow\n");
    }
    return -1;
  }
  resample_flow(flow, s.iw, s.ih, pw, ph, fx, fy);
  return 0;
}

}  // namespace

int raft_onnx_init(const char* model_path, int pw, int ph) {
  const ort::Runtime* runtime = ort::runtime();
  if (!runtime) {
    base::diag("RAFT ONNX: ONNX Runtime library not found\n");
    return -1;
  }
  std::unique_ptr<RaftSession> session = create_session(*runtime, model_path ? model_path : "", pw, ph);
  if (!session) return -1;
  // Only tests initialise twice; the engine keeps the first session for the whole process. A
  // call still running on the old session keeps it alive until it returns.
  const std::lock_guard lock(g_mutex);
  *g_session = std::move(session);
  g_refused = false;
  return 0;
}

int raft_onnx_flow(const uint16_t* centre, const uint16_t* neighbour, int pw, int ph, float* fx, float* fy) {
  const std::shared_ptr<const RaftSession> session = current_session();
  if (!session || g_refused || !centre || !neighbour || !fx || !fy || pw <= 0 || ph <= 0) return -1;
  return run_flow(*session, centre, neighbour, pw, ph, fx, fy);
}

bool raft_onnx_refused() { return g_refused; }
