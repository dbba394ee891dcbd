// ONNX Runtime loaded at run time through its C function table (OrtApi), so the program
// builds without its headers and runs without the library (callers then use another path).
// Only the table slots this program calls are declared, by their fixed ordinals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/dynlib.h"

namespace base::ort {

// Opaque runtime objects: only pointers to them cross the C interface.
struct OrtApi;
struct OrtStatus;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtRunOptions;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtTensorTypeAndShapeInfo;
struct OrtCUDAProviderOptionsV2;

// The OrtApi version requested from the library.
inline constexpr uint32_t kApiVersion = 24;

enum class LoggingLevel : int { verbose = 0, info = 1, warning = 2, error = 3, fatal = 4 };
enum class GraphOptimization : int { disable_all = 0, basic = 1, extended = 2, layout = 3, all = 99 };
enum class AllocatorType : int { device = 0, arena = 1 };
enum class MemoryType : int { cpu_input = -2, cpu_output = -1, standard = 0 };

// Error codes the runtime reports (OrtErrorCode).
inline constexpr int kErrorInvalidArgument = 2;
inline constexpr int kErrorNoSuchFile = 3;

// The slots of the table this program calls, with the C signatures (plain C calling convention;
// enums passed as int; a returned OrtStatus* is null on success).
struct Api {
  int (*GetErrorCode)(const OrtStatus*);
  const char* (*GetErrorMessage)(const OrtStatus*);
  OrtStatus* (*CreateEnv)(int logging_level, const char* log_id, OrtEnv** out);
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession** out);
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names, const OrtValue* const* inputs,
                    size_t input_count, const char* const* output_names, size_t output_count, OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*DisableMemPattern)(OrtSessionOptions*);
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int threads);
  OrtStatus* (*CreateRunOptions)(OrtRunOptions** out);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t data_bytes,
                                               const int64_t* shape, size_t rank, int element_type, OrtValue** out);
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, size_t* rank);
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, int64_t* dims, size_t capacity);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int memory_type, OrtMemoryInfo** out);
  void (*ReleaseEnv)(OrtEnv*);
  void (*ReleaseStatus)(OrtStatus*);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
  void (*ReleaseSession)(OrtSession*);
  void (*ReleaseValue)(OrtValue*);
  void (*ReleaseRunOptions)(OrtRunOptions*);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);
  OrtStatus* (*AddRunConfigEntry)(OrtRunOptions*, const char* key, const char* value);
  OrtStatus* (*SessionOptionsAppendExecutionProvider_CUDA_V2)(OrtSessionOptions*, const OrtCUDAProviderOptionsV2*);
  OrtStatus* (*CreateCUDAProviderOptions)(OrtCUDAProviderOptionsV2** out);
  OrtStatus* (*UpdateCUDAProviderOptions)(OrtCUDAProviderOptionsV2*, const char* const* keys, const char* const* values,
                                          size_t count);
  void (*ReleaseCUDAProviderOptions)(OrtCUDAProviderOptionsV2*);
};

// Owning handles: each remembers the release slot of the table that made the object.
template <class T>
struct Releaser {
  void (*release)(T*) = nullptr;
  void operator()(T* object) const {
    if (release) release(object);
  }
};
template <class T>
using Handle = std::unique_ptr<T, Releaser<T>>;
using Env = Handle<OrtEnv>;
using SessionOptions = Handle<OrtSessionOptions>;
using Session = Handle<OrtSession>;
using MemoryInfo = Handle<OrtMemoryInfo>;
using RunOptions = Handle<OrtRunOptions>;
using Value = Handle<OrtValue>;
using CudaProviderOptions = Handle<OrtCUDAProviderOptionsV2>;

// Outcome of one runtime call. A failure's message is copied and the runtime's status released.
struct Status {
  bool failed = false;
  int code = 0;
  std::string message;
  bool ok() const { return !failed; }
};

class Runtime {
 public:
  // Tries the candidates in order; the first that loads and offers OrtApi version kApiVersion
  // wins. Null when none does. A library without that version is reported and skipped.
  static std::unique_ptr<Runtime> load(std::span<const std::string> candidates);

  const Api& api() const { return api_; }
  const char* version() const { return version_; }  // e.g. "1.30.0"
  const std::string& library_path() const { return library_.path(); }
  size_t candidate() const { return candidate_; }  // index into the list given to load()

  [[nodiscard]] Status create_env(LoggingLevel level, const char* log_id, Env& out) const;
  [[nodiscard]] Status create_session_options(SessionOptions& out) const;
  [[nodiscard]] Status set_graph_optimization(OrtSessionOptions* options, GraphOptimization level) const;
  [[nodiscard]] Status disable_mem_pattern(OrtSessionOptions* options) const;
  // threads 0 = the runtime's default.
  [[nodiscard]] Status set_intra_op_threads(OrtSessionOptions* options, int threads) const;
  [[nodiscard]] Status create_cuda_provider_options(CudaProviderOptions& out) const;
  // keys and values pair up by index and have the same length.
  [[nodiscard]] Status update_cuda_provider_options(OrtCUDAProviderOptionsV2* options,
                                                    std::span<const char* const> keys,
                                                    std::span<const char* const> values) const;
  [[nodiscard]] Status append_cuda_provider(OrtSessionOptions* options, const OrtCUDAProviderOptionsV2* cuda) const;
  [[nodiscard]] Status create_session(const OrtEnv* env, const std::string& model_path,
                                      const OrtSessionOptions* options, Session& out) const;
  [[nodiscard]] Status create_cpu_memory_info(AllocatorType allocator, MemoryType memory, MemoryInfo& out) const;
  [[nodiscard]] Status create_run_options(RunOptions& out) const;
  [[nodiscard]] Status add_run_config_entry(OrtRunOptions* options, const char* key, const char* value) const;

  // A float32 tensor over caller memory, which is not copied and must outlive the value.
  [[nodiscard]] Status create_float_tensor(const OrtMemoryInfo* memory, std::span<float> data,
                                           std::span<const int64_t> shape, Value& out) const;
  // Runs the session by input and output names; outputs (one per output name, at most
  // kMaxOutputs) receive values the runtime allocates.
  [[nodiscard]] Status run(OrtSession* session, const OrtRunOptions* options, std::span<const char* const> input_names,
                           std::span<const OrtValue* const> inputs, std::span<const char* const> output_names,
                           std::span<Value> outputs) const;
  static constexpr size_t kMaxOutputs = 16;
  // The elements of a float32 tensor, valid while the value lives.
  [[nodiscard]] Status float_data(OrtValue* value, float*& out) const;
  [[nodiscard]] Status tensor_shape(const OrtValue* value, std::vector<int64_t>& out) const;

 private:
  Runtime() = default;
  Status take(OrtStatus* status) const;

  DynamicLibrary library_;
  size_t candidate_ = 0;
  Api api_{};
  const char* version_ = "";
};

// Where the process-wide runtime is looked for, in order: the file named by the environment
// variable QUENRA_ONNXRUNTIME_LIB, "libonnxruntime.so.1" beside the executable (the build tree
// links the bundled copy there), in ../lib/quenra and in ../lib from it (an installed tree),
// then the plain name through the system search path.
std::vector<std::string> library_candidates();

// Whether every element of a model's output is a finite number: a model is outside data, and
// one NaN or infinity would spread through every sample computed from it.
bool all_finite(std::span<const float> values);

// What runtime() loads from such a list. A library the environment names (a non-empty first
// entry) is the only one tried: the user asked for that one, and another found silently would
// run in its place; when it does not load, one line says so and the result is null. Otherwise
// the first of the other candidates that loads.
std::unique_ptr<Runtime> load_chosen(std::span<const std::string> candidates);

// The process-wide runtime, loaded on first use (thread-safe) and kept until exit; null when
// no candidate loads (a missing library is not an error unless the environment named it).
const Runtime* runtime();

}  // namespace base::ort
