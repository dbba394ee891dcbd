// Loading the DnCNN post-filter and applying it to mosaics with whichever back-end loaded.
#include "filters/dncnn.h"

#include <cstdlib>
#include <new>

#include "base/diag.h"
#include "base/parallel.h"
#include "filters/dncnn_math.h"
#include "filters/flow_internal.h"

namespace dncnn {

void extract_plane(const uint16_t* mosaic, int width, int height, PlaneSite site, float* plane) {
  const int pw = width / 2, ph = height / 2;
  base::parallel_for(size_t(ph), [&](size_t y) {
    const uint16_t* row = mosaic + (2 * y + size_t(site.oy)) * size_t(width) + size_t(site.ox);
    float* out = plane + y * size_t(pw);
    for (int x = 0; x < pw; ++x) out[x] = to_unit(row[2 * x]);
  });
}

void blend_plane(uint16_t* mosaic, int width, int height, PlaneSite site, const float* plane, const float* residual,
                 float strength) {
  const int pw = width / 2, ph = height / 2;
  base::parallel_for(size_t(ph), [&](size_t y) {
    uint16_t* row = mosaic + (2 * y + size_t(site.oy)) * size_t(width) + size_t(site.ox);
    const size_t at = y * size_t(pw);
    for (int x = 0; x < pw; ++x) row[2 * x] = blend_sample(plane[at + size_t(x)], residual[at + size_t(x)], strength);
  });
}

std::string installed_weights_path() { return flow_internal::find_model(kWeightsFileName); }

}  // namespace dncnn

namespace {

// The CPU provider's thread count: the temporal filter and the flow keep the other cores busy.
constexpr int kOnnxThreads = 8;

// refused: the ONNX model returned a NaN or an infinity.
enum class Backend { none, onnx, cuda, cpu, refused };

// Process-wide and never released: sessions must not be torn down against the runtime's own
// teardown at exit.
struct Loaded {
  Backend backend = Backend::none;
  std::string onnx_model;  // the path of the ONNX model, for the refusal line
  std::unique_ptr<dncnn::OnnxNetwork> onnx;
  std::unique_ptr<dncnn::CpuNetwork> cpu;
  std::vector<float> plane, residual;  // host planes, grown with the largest mosaic
};

Loaded& loaded() {
  static Loaded* const instance = new Loaded;
  return *instance;
}

// ONNX Runtime gets the GPU only when the RAFT flow does not use it through ONNX Runtime.
bool onnx_may_use_cuda() {
  const char* no_onnx_raft = std::getenv("QUENRA_NO_ONNX_RAFT");
  return no_onnx_raft && no_onnx_raft[0] == '1';
}

bool load_onnx(const std::string& weights_path) {
  const std::string model = dncnn::onnx_model_path(weights_path);
  std::unique_ptr<dncnn::OnnxNetwork> onnx = dncnn::OnnxNetwork::open(model, kOnnxThreads, onnx_may_use_cuda());
  if (!onnx) return false;
  base::diag("DnCNN ORT: loaded %s (%s)\n", model.c_str(), onnx->on_gpu() ? "CUDA GPU" : "CPU 8 threads");
  Loaded& state = loaded();
  state.onnx = std::move(onnx);
  state.onnx_model = model;
  state.backend = Backend::onnx;
  return true;
}

// The weights on the GPU when there is one and the upload succeeds, else on the CPU.
void load_network(const dncnn::Network& network, const char* weights_path) {
  Loaded& state = loaded();
#ifdef QUENRA_HAVE_CUDA
  if (dncnn::cuda::device_present() && dncnn::cuda::load(network, weights_path) == 0) {
    state.backend = Backend::cuda;
    return;
  }
#endif
  state.cpu = std::make_unique<dncnn::CpuNetwork>(network);
  state.backend = Backend::cpu;
  base::diag("DnCNN CPU: loaded %d layers (%d->%dch) from %s\n", int(network.layers.size()), network.in_channels,
             network.features, weights_path);
}

int apply_on_host(Loaded& state, uint16_t* mosaic, int width, int height, float strength) {
  const int pw = width / 2, ph = height / 2;
  const size_t count = size_t(pw) * size_t(ph);
  try {
    if (state.plane.size() < count) state.plane.resize(count);
    if (state.residual.size() < count) state.residual.resize(count);
  } catch (const std::bad_alloc&) {
    base::diag("DnCNN: cannot allocate planes for a %dx%d mosaic\n", width, height);
    return -1;
  }
  for (const dncnn::PlaneSite site : dncnn::kPlaneSites) {
    dncnn::extract_plane(mosaic, width, height, site, state.plane.data());
    if (state.backend == Backend::onnx) {
      const int rc = state.onnx->forward(state.plane.data(), state.residual.data(), ph, pw);
      if (rc == dncnn::OnnxNetwork::kNonFinite) {
        base::diag("DnCNN ORT: %s returned a NaN or an infinity: model refused, CNN post-filter off\n",
                   state.onnx_model.c_str());
        state.backend = Backend::refused;
        return -1;
      }
      // A failed run leaves this colour plane as it was.
      if (rc != 0) continue;
    } else if (state.cpu->forward(state.plane.data(), state.residual.data(), ph, pw) != 0) {
      return -1;
    }
    dncnn::blend_plane(mosaic, width, height, site, state.plane.data(), state.residual.data(), strength);
  }
  return 0;
}

}  // namespace

int dncnn_load(const char* weights_path) {
  if (!weights_path) return -1;
  if (load_onnx(weights_path)) return 0;
  dncnn::Network network;
  if (dncnn::read_weights(weights_path, network) != 0) return -1;
  load_network(network, weights_path);
  return 0;
}

int dncnn_apply(uint16_t* mosaic, int width, int height, float strength) {
  Loaded& state = loaded();
  if (state.backend == Backend::none || state.backend == Backend::refused || !mosaic) return -1;
  if (width < 2 || height < 2) return 0;
#ifdef QUENRA_HAVE_CUDA
  if (state.backend == Backend::cuda) return dncnn::cuda::apply(mosaic, width, height, strength);
#endif
  return apply_on_host(state, mosaic, width, height, strength);
}

bool dncnn_refused() { return loaded().backend == Backend::refused; }
