// The DnCNN layer stack as CUDA kernels: one thread per output value, planar tensors, the
// default stream with synchronous copies. Kernel launches are not checked one by one: the
// last-error query after the final copy reports any of them.
#include <cuda_runtime.h>

#include "base/diag.h"
#include "filters/dncnn.h"
#include "filters/dncnn_math.h"

namespace {

struct DeviceLayer {
  float* weights = nullptr;
  float* bias = nullptr;
  int out_channels = 0;
  int in_channels = 0;
};

// A device buffer that only grows.
template <class T>
struct DeviceBuffer {
  T* data = nullptr;
  size_t count = 0;

  bool grow(size_t wanted) {
    if (wanted <= count) return true;
    cudaFree(data);
    data = nullptr;
    count = 0;
    if (cudaMalloc(&data, wanted * sizeof(T)) != cudaSuccess) return false;
    count = wanted;
    return true;
  }
};

// Process-wide and never released.
struct DeviceNetwork {
  std::vector<DeviceLayer> layers;
  int in_channels = 0;
  int features = 0;
  DeviceBuffer<float> ping_pong[2];
  DeviceBuffer<float> plane, residual;
  DeviceBuffer<uint16_t> mosaic;
};

DeviceNetwork& device_network() {
  static DeviceNetwork* const instance = new DeviceNetwork;
  return *instance;
}

constexpr int kBlockSide = 16;

dim3 plane_grid(int pw, int ph) { return dim3((pw + kBlockSide - 1) / kBlockSide, (ph + kBlockSide - 1) / kBlockSide); }

__global__ void extract_subchannel_k(const uint16_t* mosaic, float* plane, int W, int ox, int oy, int PW, int PH) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= PW || y >= PH) return;
  plane[size_t(y) * PW + x] = dncnn::to_unit(mosaic[size_t(2 * y + oy) * W + 2 * x + ox]);
}

__global__ void conv3x3_relu_kernel(const float* input, const float* weights, const float* bias, float* output, int H,
                                    int W, int in_channels, int out_channels, int relu) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  const int co = blockIdx.z;
  if (x >= W || y >= H || co >= out_channels) return;
  output[(size_t(co) * H + y) * W + x] =
      dncnn::conv3x3_value(input, weights, bias, H, W, in_channels, co, y, x, relu != 0);
}

__global__ void blend_residual_k(uint16_t* mosaic, const float* plane, const float* residual, float strength, int W,
                                 int ox, int oy, int PW, int PH) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= PW || y >= PH) return;
  const size_t at = size_t(y) * PW + x;
  mosaic[size_t(2 * y + oy) * W + 2 * x + ox] = dncnn::blend_sample(plane[at], residual[at], strength);
}

void launch_layer(const DeviceLayer& layer, const float* input, float* output, int ph, int pw, bool relu) {
  const dim3 grid((pw + kBlockSide - 1) / kBlockSide, (ph + kBlockSide - 1) / kBlockSide, layer.out_channels);
  conv3x3_relu_kernel<<<grid, dim3(kBlockSide, kBlockSide, 1)>>>(input, layer.weights, layer.bias, output, ph, pw,
                                                                 layer.in_channels, layer.out_channels, relu ? 1 : 0);
}

template <class T>
bool upload(const std::vector<T>& host, T*& device) {
  if (cudaMalloc(&device, host.size() * sizeof(T)) != cudaSuccess) return false;
  return cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice) == cudaSuccess;
}

void release(std::vector<DeviceLayer>& layers) {
  for (DeviceLayer& layer : layers) {
    cudaFree(layer.weights);
    cudaFree(layer.bias);
  }
  layers.clear();
}

}  // namespace

namespace dncnn::cuda {

bool device_present() {
  int count = 0;
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

int load(const Network& network, const char* weights_path) {
  DeviceNetwork& net = device_network();
  release(net.layers);
  for (const Layer& layer : network.layers) {
    DeviceLayer& uploaded = net.layers.emplace_back();
    uploaded.out_channels = layer.out_channels;
    uploaded.in_channels = layer.in_channels;
    if (!upload(layer.weights, uploaded.weights) || !upload(layer.bias, uploaded.bias)) {
      base::diag("DnCNN CUDA: cannot upload the weights of %s: %s\n", weights_path,
                 cudaGetErrorString(cudaGetLastError()));
      release(net.layers);
      return -1;
    }
  }
  net.in_channels = network.in_channels;
  net.features = network.features;
  base::diag("DnCNN CUDA: loaded %d layers (%d->%dch) from %s\n", int(net.layers.size()), net.in_channels, net.features,
             weights_path);
  return 0;
}

int apply(uint16_t* mosaic, int width, int height, float strength) {
  DeviceNetwork& net = device_network();
  // The temporal filter may still be finishing on its own stream.
  cudaDeviceSynchronize();
  const int pw = width / 2, ph = height / 2;
  const size_t samples = size_t(width) * size_t(height);
  if (!net.plane.grow(size_t(pw) * ph) || !net.residual.grow(size_t(pw) * ph) || !net.mosaic.grow(samples)) {
    base::diag("DnCNN error: %s\n", cudaGetErrorString(cudaGetLastError()));
    return -1;
  }
  cudaMemcpy(net.mosaic.data, mosaic, samples * sizeof(uint16_t), cudaMemcpyHostToDevice);
  const dim3 block(kBlockSide, kBlockSide);
  for (const PlaneSite site : kPlaneSites) {
    extract_subchannel_k<<<plane_grid(pw, ph), block>>>(net.mosaic.data, net.plane.data, width, site.ox, site.oy, pw,
                                                        ph);
    if (dncnn_forward(net.plane.data, net.residual.data, ph, pw) != 0) return -1;
    blend_residual_k<<<plane_grid(pw, ph), block>>>(net.mosaic.data, net.plane.data, net.residual.data, strength, width,
                                                    site.ox, site.oy, pw, ph);
  }
  cudaMemcpy(mosaic, net.mosaic.data, samples * sizeof(uint16_t), cudaMemcpyDeviceToHost);
  const cudaError_t error = cudaGetLastError();
  if (error != cudaSuccess) {
    base::diag("DnCNN error: %s\n", cudaGetErrorString(error));
    return -1;
  }
  return 0;
}

}  // namespace dncnn::cuda

int dncnn_forward(const float* input_plane, float* residual_plane, int ph, int pw) {
  DeviceNetwork& net = device_network();
  const size_t last = net.layers.size();
  if (last < 2) return -1;
  const size_t floats = size_t(ph) * size_t(pw) * size_t(net.features);
  if (!net.ping_pong[0].grow(floats) || !net.ping_pong[1].grow(floats)) {
    base::diag("DnCNN error: %s\n", cudaGetErrorString(cudaGetLastError()));
    return -1;
  }
  launch_layer(net.layers[0], input_plane, net.ping_pong[0].data, ph, pw, true);
  for (size_t i = 1; i + 1 < last; ++i) {
    launch_layer(net.layers[i], net.ping_pong[(i - 1) % 2].data, net.ping_pong[i % 2].data, ph, pw, true);
  }
  launch_layer(net.layers[last - 1], net.ping_pong[(last - 2) % 2].data, residual_plane, ph, pw, false);
  return 0;
}
