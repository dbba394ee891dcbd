// The DnCNN network as an ONNX Runtime session on "dncnn.onnx": one plane in ("input"), the
// predicted residual out ("residual"), both [1, 1, h, w] float32.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "base/diag.h"
#include "base/onnxruntime.h"
#include "filters/dncnn.h"
#include "filters/onnx_cuda_provider.h"

namespace ort = base::ort;

namespace dncnn {

namespace {

// Opens and closes the file at once, so a missing model makes open() return null before any
// session set-up and without a message.
bool readable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::fclose(file);
  return true;
}

// The CUDA provider with a 4 GiB memory limit; false (printed) when the runtime cannot add it.
bool append_cuda(const ort::Runtime& runtime, ort::OrtSessionOptions* options) {
  // Keys and values pair up by position, so an entry added to one array needs its partner at the
  // same index in the other.
  constexpr std::array<const char*, 3> keys{"device_id", "arena_extend_strategy", "gpu_mem_limit"};
  constexpr std::array<const char*, 3> values{"0", "kSameAsRequested", "4294967296"};
  if (filters_internal::append_cuda_provider(runtime, options, keys, values).status.ok()) return true;
  base::diag("DnCNN ORT: CUDA EP failed, falling back to CPU\n");
  return false;
}

}  // namespace

// Members are destroyed in reverse order, so the session goes before the options and the
// environment it was created from. Keep env declared ahead of session.
struct OnnxNetwork::State {
  const ort::Runtime* runtime = nullptr;
  ort::Env env;
  ort::SessionOptions options;
  ort::Session session;
  ort::MemoryInfo memory;
  bool on_gpu = false;
  std::vector<int64_t> output_dims;
};

OnnxNetwork::OnnxNetwork(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs State to be a complete type.
OnnxNetwork::~OnnxNetwork() = default;

bool OnnxNetwork::on_gpu() const { return state_->on_gpu; }

// Returns null on every failure. Until the last line s owns the half-built state, so an early
// return releases whatever was already created.
std::unique_ptr<OnnxNetwork> OnnxNetwork::open(const std::string& model_path, int threads, bool try_cuda) {
  const ort::Runtime* runtime = ort::runtime();
  if (!runtime || !readable(model_path)) return nullptr;
  auto s = std::make_unique<State>();
  s->runtime = runtime;
  ort::Status status = runtime->create_env(ort::LoggingLevel::warning, "dncnn", s->env);
  if (status.ok()) status = runtime->create_session_options(s->options);
  if (!status.ok()) {
    base::diag("DnCNN ORT: set-up failed: %s\n", status.message.c_str());
    return nullptr;
  }
  // Tuning only: a refusal costs speed, not correctness.
  (void)runtime->set_graph_optimization(s->options.get(), ort::GraphOptimization::all);
  // The provider has to be in the options before create_session reads them. A failed append leaves
  // on_gpu false and the session is still created, on the CPU.
  s->on_gpu = try_cuda && append_cuda(*runtime, s->options.get());
  (void)runtime->set_intra_op_threads(s->options.get(), threads);
  status = runtime->create_session(s->env.get(), model_path, s->options.get(), s->session);
  if (!status.ok()) {
    base::diag("DnCNN ORT: CreateSession failed: %s\n", status.message.c_str());
    return nullptr;
  }
  // Describes ordinary CPU memory; forward() uses it to present the caller's input buffer as a
  // tensor, also when the CUDA provider is on.
  status = runtime->create_cpu_memory_info(ort::AllocatorType::arena, ort::MemoryType::standard, s->memory);
  if (!status.ok()) {
    base::diag("DnCNN ORT: set-up failed: %s\n", status.message.c_str());
    return nullptr;
  }
  return std::unique_ptr<OnnxNetwork>(new OnnxNetwork(std::move(s)));
}

// Each step runs only while status is ok, so the first failure skips the rest and is reported once
// below. residual is written only when 0 is returned.
int OnnxNetwork::forward(float* input, float* residual, int ph, int pw) {
  State& s = *state_;
  const ort::Runtime& runtime = *s.runtime;
  const size_t count = size_t(ph) * size_t(pw);
  const std::array<int64_t, 4> shape{1, 1, ph, pw};
  ort::Value tensor;
  ort::Status status = runtime.create_float_tensor(s.memory.get(), std::span<float>(input, count), shape, tensor);
  constexpr std::array<const char*, 1> input_names{"input"};
  constexpr std::array<const char*, 1> output_names{"residual"};
  std::array<ort::Value, 1> outputs;
  if (status.ok()) {
    const std::array<const ort::OrtValue*, 1> inputs{tensor.get()};
    status = runtime.run(s.session.get(), nullptr, input_names, inputs, output_names, outputs);
  }
  // The model is outside data: its output must have the plane's shape before it is read.
  if (status.ok()) status = runtime.tensor_shape(outputs[0].get(), s.output_dims);
  // The count of dimensions is compared as well as their values: for a 2 x 3 plane [1, 1, 2, 3]
  // passes, while [2, 3] is refused although it also holds 6 floats. The scan and the copy below
  // read count floats and depend on this.
  if (status.ok() && !std::ranges::equal(s.output_dims, shape)) {
    status = ort::Status{true, ort::kErrorInvalidArgument, "residual is not [1, 1, h, w] like the input"};
  }
  float* data = nullptr;
  if (status.ok()) status = runtime.float_data(outputs[0].get(), data);
  if (!status.ok()) {
    base::diag("DnCNN ORT CPU Run error: %s\n", status.message.c_str());
    return -1;
  }
  // Checked before the copy, so a NaN or infinity leaves residual untouched and the caller can
  // tell this case from the -1 of a failed run.
  if (!ort::all_finite(std::span<const float>(data, count))) return kNonFinite;
  std::memcpy(residual, data, count * sizeof(float));
  return 0;
}

// The model is looked for beside the weights: "nets/a.bin" gives "nets/dncnn.onnx", and a bare
// "a.bin" gives "dncnn.onnx" in the working directory. The slash itself is kept, so "/a.bin" gives
// "/dncnn.onnx".
std::string onnx_model_path(const std::string& weights_path) {
  const size_t slash = weights_path.rfind('/');
  if (slash == std::string::npos) return "dncnn.onnx";
  return weights_path.substr(0, slash + 1) + "dncnn.onnx";
}

}  // namespace dncnn
