// Appending ONNX Runtime's CUDA provider to session options, shared by the sessions in filters/.
#pragma once

#include <span>

#include "base/onnxruntime.h"

namespace filters_internal {

struct CudaProviderResult {
  bool options_created = false;  // false: the runtime offers no CUDA provider options at all
  base::ort::Status status;      // the first failure; ok() when the provider was appended
};

// Creates CUDA provider options, sets the keys to the values and appends the provider; the
// options are released in every case (the runtime keeps its own copy).
inline CudaProviderResult append_cuda_provider(const base::ort::Runtime& runtime, base::ort::OrtSessionOptions* options,
                                               std::span<const char* const> keys, std::span<const char* const> values) {
  CudaProviderResult result;
  base::ort::CudaProviderOptions cuda;
  result.status = runtime.create_cuda_provider_options(cuda);
  if (!result.status.ok()) return result;
  result.options_created = true;
  result.status = runtime.update_cuda_provider_options(cuda.get(), keys, values);
  if (result.status.ok()) result.status = runtime.append_cuda_provider(options, cuda.get());
  return result;
}

}  // namespace filters_internal
