/*
 * Loads ONNX Runtime from a shared library while the program runs and wraps its C function table
 * in methods that return a Status and hand objects out in owning handles. Loading tries candidate
 * paths in order, asks the library for its table and copies the needed slots into api_, which the
 * wrappers call through. Every OrtStatus those calls return goes through take(), which turns it
 * into a Status and frees it. A caller builds an environment, options and a session, wraps its
 * buffers as tensors, then calls run(). The process shares one instance through runtime(), which
 * is null when no library could be used.
 */
#include "base/onnxruntime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "base/diag.h"
#include "base/files.h"

namespace base::ort {

namespace {

constexpr const char* kLibraryName = "libonnxruntime.so.1";

// What OrtGetApiBase() points at: two slots, GetApi(version) and GetVersionString().
struct ApiBase {
  // The two members are read straight from the library's memory, so their order and signatures
  // must match what it exports.
  const OrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

// OrtApi is an append-only array of function pointers; a slot's ordinal never changes.
using Slot = void (*)();

// The target type comes from the Api field, so the compiler cannot tell when an ordinal is paired
// with the wrong field. A null slot counts as failure.
template <class F>
bool bind(const Slot* table, size_t ordinal, F& function) {
  function = reinterpret_cast<F>(table[ordinal]);
  return function != nullptr;
}

// The chain stops at the first null slot and leaves the later fields unset, so an Api is usable
// only when this returns true.
bool bind_all(const Slot* t, Api& a) {
  return bind(t, 1, a.GetErrorCode) && bind(t, 2, a.GetErrorMessage) && bind(t, 3, a.CreateEnv) &&
         bind(t, 7, a.CreateSession) && bind(t, 9, a.Run) && bind(t, 10, a.CreateSessionOptions) &&
         bind(t, 17, a.DisableMemPattern) && bind(t, 23, a.SetSessionGraphOptimizationLevel) &&
         bind(t, 24, a.SetIntraOpNumThreads) && bind(t, 39, a.CreateRunOptions) &&
         bind(t, 49, a.CreateTensorWithDataAsOrtValue) && bind(t, 51, a.GetTensorMutableData) &&
         bind(t, 61, a.GetDimensionsCount) && bind(t, 62, a.GetDimensions) && bind(t, 65, a.GetTensorTypeAndShape) &&
         bind(t, 69, a.CreateCpuMemoryInfo) && bind(t, 92, a.ReleaseEnv) && bind(t, 93, a.ReleaseStatus) &&
         bind(t, 94, a.ReleaseMemoryInfo) && bind(t, 95, a.ReleaseSession) && bind(t, 96, a.ReleaseValue) &&
         bind(t, 97, a.ReleaseRunOptions) && bind(t, 99, a.ReleaseTensorTypeAndShapeInfo) &&
         bind(t, 100, a.ReleaseSessionOptions) && bind(t, 165, a.AddRunConfigEntry) &&
         bind(t, 204, a.SessionOptionsAppendExecutionProvider_CUDA_V2) && bind(t, 205, a.CreateCUDAProviderOptions) &&
         bind(t, 206, a.UpdateCUDAProviderOptions) && bind(t, 208, a.ReleaseCUDAProviderOptions);
}

// For calls refused here before they reach the library; the Status looks like one that take()
// makes from a library error.
Status invalid_argument(const char* message) { return Status{true, kErrorInvalidArgument, message}; }

}  // namespace

std::unique_ptr<Runtime> Runtime::load(std::span<const std::string> candidates) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    // One candidate is opened at a time, so that the index of the one that worked is known and a
    // library lacking the table does not end the search.
    DynamicLibrary library = DynamicLibrary::open_first(candidates.subspan(i, 1));
    if (!library.loaded()) continue;
    using GetApiBase = const ApiBase* (*)();
    const auto get_api_base = reinterpret_cast<GetApiBase>(library.symbol("OrtGetApiBase"));
    const ApiBase* base = get_api_base ? get_api_base() : nullptr;
    const OrtApi* table = (base && base->GetApi) ? base->GetApi(kApiVersion) : nullptr;
    std::unique_ptr<Runtime> runtime(new Runtime);
    // The order of the tests matters: a non-null table proves that base is non-null, so
    // base->GetVersionString can be read after it. A partly bound runtime is dropped with this
    // iteration.
    if (!table || !base->GetVersionString || !bind_all(reinterpret_cast<const Slot*>(table), runtime->api_)) {
      diag("onnxruntime: %s offers no OrtApi version %u\n", candidates[i].c_str(), unsigned(kApiVersion));
      continue;
    }
    runtime->version_ = base->GetVersionString();
    // The function pointers in api_ point into this library, so the runtime takes it over to keep
    // it loaded as long as they may be called.
    runtime->library_ = std::move(library);
    runtime->candidate_ = i;
    return runtime;
  }
  return nullptr;
}

// Takes ownership of status, where null means success. The message belongs to the OrtStatus, so it
// is copied into the result before the release; using status afterwards would read freed memory. A
// message "bad model\r\n" comes back as "bad model".
Status Runtime::take(OrtStatus* status) const {
  if (!status) return Status{};
  const char* message = api_.GetErrorMessage(status);
  Status result{true, api_.GetErrorCode(status), message ? message : ""};
  api_.ReleaseStatus(status);
  // Some messages end in a line break; callers print them inside their own line.
  while (!result.message.empty() && (result.message.back() == '\n' || result.message.back() == '\r')) {
    result.message.pop_back();
  }
  return result;
}

// As in the other create methods, out is replaced whether or not the call succeeds. The pointer
// starts as null, so a failure that leaves it untouched gives a handle around null, and callers
// must check the Status first.
Status Runtime::create_env(LoggingLevel level, const char* log_id, Env& out) const {
  OrtEnv* env = nullptr;
  const Status status = take(api_.CreateEnv(int(level), log_id, &env));
  out = Env(env, {api_.ReleaseEnv});
  return status;
}

Status Runtime::create_session_options(SessionOptions& out) const {
  OrtSessionOptions* options = nullptr;
  const Status status = take(api_.CreateSessionOptions(&options));
  out = SessionOptions(options, {api_.ReleaseSessionOptions});
  return status;
}

Status Runtime::set_graph_optimization(OrtSessionOptions* options, GraphOptimization level) const {
  return take(api_.SetSessionGraphOptimizationLevel(options, int(level)));
}

Status Runtime::disable_mem_pattern(OrtSessionOptions* options) const { return take(api_.DisableMemPattern(options)); }

Status Runtime::set_intra_op_threads(OrtSessionOptions* options, int threads) const {
  return take(api_.SetIntraOpNumThreads(options, threads));
}

Status Runtime::create_cuda_provider_options(CudaProviderOptions& out) const {
  OrtCUDAProviderOptionsV2* options = nullptr;
  const Status status = take(api_.CreateCUDAProviderOptions(&options));
  out = CudaProviderOptions(options, {api_.ReleaseCUDAProviderOptions});
  return status;
}

Status Runtime::update_cuda_provider_options(OrtCUDAProviderOptionsV2* options, std::span<const char* const> keys,
                                             std::span<const char* const> values) const {
  // The library gets a single count for both arrays, so a shorter values span would be read past
  // its end.
  if (keys.size() != values.size()) return invalid_argument("CUDA option keys and values differ in count");
  return take(api_.UpdateCUDAProviderOptions(options, keys.data(), values.data(), keys.size()));
}

Status Runtime::append_cuda_provider(OrtSessionOptions* options, const OrtCUDAProviderOptionsV2* cuda) const {
  return take(api_.SessionOptionsAppendExecutionProvider_CUDA_V2(options, cuda));
}

Status Runtime::create_session(const OrtEnv* env, const std::string& model_path, const OrtSessionOptions* options,
                               Session& out) const {
  OrtSession* session = nullptr;
  const Status status = take(api_.CreateSession(env, model_path.c_str(), options, &session));
  out = Session(session, {api_.ReleaseSession});
  return status;
}

Status Runtime::create_cpu_memory_info(AllocatorType allocator, MemoryType memory, MemoryInfo& out) const {
  OrtMemoryInfo* info = nullptr;
  const Status status = take(api_.CreateCpuMemoryInfo(int(allocator), int(memory), &info));
  out = MemoryInfo(info, {api_.ReleaseMemoryInfo});
  return status;
}

Status Runtime::create_run_options(RunOptions& out) const {
  OrtRunOptions* options = nullptr;
  const Status status = take(api_.CreateRunOptions(&options));
  out = RunOptions(options, {api_.ReleaseRunOptions});
  return status;
}

Status Runtime::add_run_config_entry(OrtRunOptions* options, const char* key, const char* value) const {
  return take(api_.AddRunConfigEntry(options, key, value));
}

// The tensor borrows data instead of copying it: the buffer must outlive the Value, and later
// writes to it are seen by the next run. The size is passed in bytes, so a 1 x 3 x 4 x 4 shape
// needs 48 floats, given as 192.
Status Runtime::create_float_tensor(const OrtMemoryInfo* memory, std::span<float> data, std::span<const int64_t> shape,
                                    Value& out) const {
  constexpr int kElementFloat = 1;
  OrtValue* value = nullptr;
  const Status status = take(api_.CreateTensorWithDataAsOrtValue(memory, data.data(), data.size_bytes(), shape.data(),
                                                                 shape.size(), kElementFloat, &value));
  out = Value(value, {api_.ReleaseValue});
  return status;
}

Status Runtime::run(OrtSession* session, const OrtRunOptions* options, std::span<const char* const> input_names,
                    std::span<const OrtValue* const> inputs, std::span<const char* const> output_names,
                    std::span<Value> outputs) const {
  if (input_names.size() != inputs.size()) return invalid_argument("input names and values differ in count");
  // The library writes one pointer per output name into a fixed array of kMaxOutputs entries, so a
  // larger count would overrun it.
  if (output_names.size() != outputs.size() || outputs.size() > kMaxOutputs) {
    return invalid_argument("output names and values differ in count or are too many");
  }
  // Null entries ask the library to allocate the outputs itself. Values the caller already held in
  // outputs are therefore replaced, not reused as buffers.
  std::array<OrtValue*, kMaxOutputs> produced{};
  const Status status = take(api_.Run(session, options, input_names.data(), inputs.data(), inputs.size(),
                                      output_names.data(), output_names.size(), produced.data()));
  // Runs on failure too, so that each pointer the library did set gets an owner; the rest become
  // handles around null.
  for (size_t i = 0; i < outputs.size(); ++i) outputs[i] = Value(produced[i], {api_.ReleaseValue});
  return status;
}

// Gives a pointer into the tensor's own storage, valid only while the value lives. The element
// type is not checked here, so the caller must know that it holds floats.
Status Runtime::float_data(OrtValue* value, float*& out) const {
  void* data = nullptr;
  const Status status = take(api_.GetTensorMutableData(value, &data));
  out = static_cast<float*>(data);
  return status;
}

Status Runtime::tensor_shape(const OrtValue* value, std::vector<int64_t>& out) const {
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  Status status = take(api_.GetTensorTypeAndShape(value, &raw_info));
  // Owned before the status is looked at, so each return below releases it.
  const Handle<OrtTensorTypeAndShapeInfo> info(raw_info, {api_.ReleaseTensorTypeAndShapeInfo});
  if (!status.ok()) return status;
  size_t rank = 0;
  status = take(api_.GetDimensionsCount(info.get(), &rank));
  if (!status.ok()) return status;
  // GetDimensions fills a buffer supplied by the caller, hence the separate query for the rank: a
  // 1 x 3 x 256 x 256 tensor gives rank 4 and four entries. Until this line out keeps its old
  // content.
  out.resize(rank);
  return take(api_.GetDimensions(info.get(), out.data(), rank));
}

std::vector<std::string> library_candidates() {
  const char* from_environment = std::getenv("QUENRA_ONNXRUNTIME_LIB");
  const std::string libdir = QUENRA_LIBDIR_FROM_BINDIR;
  // "" when the executable's folder is unknown: that entry is skipped.
  const auto installed = [](const std::string& folder) {
    const std::string path = beside_executable(folder);
    return path.empty() ? path : path_join(path, kLibraryName);
  };
  // The order is the priority. The environment's entry stays in front even when it is empty,
  // because load_chosen() looks at the first element to tell whether a library was named.
  return {
      from_environment ? from_environment : "",
      installed("."),
      installed(libdir + "/quenra"),
      installed(libdir),
      kLibraryName,
  };
}

// True for an empty span; a single NaN or infinity makes it false.
bool all_finite(std::span<const float> values) {
  return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
}

// A library named in the first entry is the only one tried: if it fails, no installed copy
// silently takes its place. With an empty first entry the whole list is searched.
std::unique_ptr<Runtime> load_chosen(std::span<const std::string> candidates) {
  if (candidates.empty() || candidates.front().empty()) return Runtime::load(candidates);
  const std::span<const std::string> named = candidates.first(1);
  const DynamicLibrary library = DynamicLibrary::open_first(named);
  if (!library.loaded()) {
    // dlopen's own message names the file.
    std::string reason = library.failures().substr(named.front().size() + 2);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    diag("onnxruntime: QUENRA_ONNXRUNTIME_LIB names a library that does not load (%s); ONNX Runtime is off\n",
         reason.c_str());
    return nullptr;
  }
  // A library without the runtime's table is reported by load().
  return Runtime::load(named);
}

// The first call does the loading, and the static's initialization makes concurrent first calls
// wait for it. A null result is kept as well, so later changes to the environment or the disk have
// no effect.
const Runtime* runtime() {
  // Never unloaded: sessions made from it live until the process ends.
  static const Runtime* const instance = load_chosen(library_candidates()).release();
  return instance;
}

}  // namespace base::ort
