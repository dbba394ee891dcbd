// The DnCNN post-filter: a residual network (a stack of 3 x 3 convolutions with ReLU that
// predicts the noise) run on each of the four colour planes of the Bayer mosaic at half
// resolution on values in 0..1; the predicted noise, scaled by a strength, is subtracted.
// Back-ends, first that loads wins: ONNX Runtime on "dncnn.onnx" beside the weights file, the
// CUDA kernels (a build with nvcc on a machine with a GPU), then the CPU, both driven by the
// DCNN weights file. Process-wide; called from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// 0 when a back-end is ready, -1 when none is (the reason is printed). A later success
// replaces the loaded back-end.
[[nodiscard]] int dncnn_load(const char* weights_path);

// Filters the width x height 16-bit mosaic in place with the loaded back-end: 0, or -1 when none
// is loaded, a buffer cannot be allocated or the device fails. An odd last column or row stays
// as it is.
[[nodiscard]] int dncnn_apply(uint16_t* mosaic, int width, int height, float strength);

// True once the loaded ONNX model returned a NaN or an infinity: the model is refused (said
// once, "DnCNN ORT: ...") and every later dncnn_apply fails at once, leaving frames as they
// are. Planes of that mosaic filtered before the faulty one keep their filtering. A later
// successful dncnn_load clears it.
[[nodiscard]] bool dncnn_refused();

namespace dncnn {

struct Layer {
  int in_channels = 0;
  int out_channels = 0;
  std::vector<float> weights;  // [out][in][ky][kx]
  std::vector<float> bias;     // [out]
};

// A DCNN weights file: layer 0 takes in_channels (1), every hidden layer has `features`
// outputs, the last layer one (the residual).
struct Network {
  int in_channels = 0;
  int features = 0;
  std::vector<Layer> layers;
};

// Parses DCNN bytes. A file whose magic or version is wrong, whose counts or layer shapes do not
// add up, whose size differs from what its counts announce, or with non-finite weights is
// refused with a message naming `path`: -1.
[[nodiscard]] int parse_weights(std::span<const uint8_t> bytes, const char* path, Network& out);

// Reads and parses a weights file: -1 with "DnCNN: cannot open %s" when it cannot be read.
[[nodiscard]] int read_weights(const char* path, Network& out);

// The DCNN file of a network (tests and the benchmark write networks with it).
std::vector<uint8_t> serialize_weights(const Network& network);

// One colour plane of the mosaic, (ox, oy) the site within each 2 x 2 cell.
struct PlaneSite {
  int ox, oy;
};
inline constexpr PlaneSite kPlaneSites[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

// The plane's sites as values in 0..1; plane is (width / 2) x (height / 2).
void extract_plane(const uint16_t* mosaic, int width, int height, PlaneSite site, float* plane);
// Writes plane - strength * residual back to the plane's sites.
void blend_plane(uint16_t* mosaic, int width, int height, PlaneSite site, const float* plane, const float* residual,
                 float strength);

// The network on the CPU: residual = network(input) for one ph x pw plane, over the thread pool.
// Buffers grow with the largest plane and are reused.
class CpuNetwork {
 public:
  explicit CpuNetwork(const Network& network);
  ~CpuNetwork();
  CpuNetwork(const CpuNetwork&) = delete;
  CpuNetwork& operator=(const CpuNetwork&) = delete;

  // 0, or -1 when the buffers cannot be allocated.
  [[nodiscard]] int forward(const float* input, float* residual, int ph, int pw);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An ONNX Runtime session on a model with input "input" and output "residual", both
// [1, 1, h, w] float32.
class OnnxNetwork {
 public:
  // Null when the runtime is missing or the model cannot be opened (silently), or the session
  // cannot be made (printed). threads: intra-operation threads of the CPU provider; try_cuda:
  // try the CUDA provider first.
  static std::unique_ptr<OnnxNetwork> open(const std::string& model_path, int threads, bool try_cuda);
  ~OnnxNetwork();
  OnnxNetwork(const OnnxNetwork&) = delete;
  OnnxNetwork& operator=(const OnnxNetwork&) = delete;

  [[nodiscard]] bool on_gpu() const;
  // 0, or -1 with "DnCNN ORT CPU Run error: %s" when the run fails or returns another shape,
  // or kNonFinite (nothing printed) when the residual holds a NaN or an infinity; residual is
  // written only on 0.
  static constexpr int kNonFinite = -2;
  [[nodiscard]] int forward(float* input, float* residual, int ph, int pw);

 private:
  struct State;
  explicit OnnxNetwork(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The weights file the engine looks for, and where it is installed: the first that exists of
// QUENRA_MODEL_DIR, beside the executable and the share folder ("" when none does).
inline constexpr const char* kWeightsFileName = "postfilter_1ch_weights.bin";
std::string installed_weights_path();

// "dncnn.onnx" in the folder of weights_path ("dncnn.onnx" itself for a bare file name).
std::string onnx_model_path(const std::string& weights_path);

#ifdef QUENRA_HAVE_CUDA
namespace cuda {
// Whether the CUDA runtime reports at least one device.
bool device_present();
// Uploads the layers; 0, or -1 when device memory cannot be had.
[[nodiscard]] int load(const Network& network, const char* weights_path);
[[nodiscard]] int apply(uint16_t* mosaic, int width, int height, float strength);
}  // namespace cuda
#endif

}  // namespace dncnn

#ifdef QUENRA_HAVE_CUDA
// The loaded layer stack on one device plane of ph x pw values: -1 when no layers are loaded.
[[nodiscard]] int dncnn_forward(const float* input_plane, float* residual_plane, int ph, int pw);
#endif
