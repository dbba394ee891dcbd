// The flow back-ends behind compute_flow, and the choice between them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "filters/flow.h"

namespace flow_internal {

enum class FlowBackend { raft_onnx, server, builtin };

// The back-end for a process: "QUENRA_NO_ONNX_RAFT" beginning with '1' selects the server;
// otherwise RAFT when it initialised, else the built-in flow.
FlowBackend choose_flow_backend(const char* no_onnx_raft_env, bool raft_initialised);

// A model or weights file (e.g. "raft_small.onnx") in QUENRA_MODEL_DIR, beside the executable,
// then in ../share/quenra from it (an installed tree); "" when none exists.
std::string find_model(const char* file_name);

// Built-in dense flow (OpenCV DIS) for one pair of planes, in the process's workspace (one call
// at a time); 0 or -1.
[[nodiscard]] int builtin_flow(const uint16_t* centre, const uint16_t* neighbour, int pw, int ph, float* fx, float* fy);

// The DIS settings behind builtin_flow, exposed so the benchmark can compare alternatives.
struct DisSettings {
  int finest_scale;  // 0 = DIS's input, half the plane in each direction; each step halves it
  int patch_size;
  int patch_stride;
  int descent_iterations;
  int refinement_iterations;  // variational refinement; 0 = none
  bool operator==(const DisSettings&) const = default;
};
extern const DisSettings builtin_dis_settings;

// One pool thread's images and DIS object for the built-in flow.
struct FlowWorkspace;

// body(pair, workspace) for pair in [0, n) on at most n threads of the pool, each with the
// workspace of its thread in scratch. 0, or -1 when the workspaces cannot be made (no body ran).
[[nodiscard]] int for_each_pair(FlowScratch& scratch, int n, const std::function<void(size_t, FlowWorkspace&)>& body);

// Built-in dense flow (OpenCV DIS) for one pair of planes in the given workspace; 0 or -1.
[[nodiscard]] int builtin_flow_in(FlowWorkspace& workspace, const DisSettings& settings, const uint16_t* centre,
                                  const uint16_t* neighbour, int pw, int ph, float* fx, float* fy);
// As builtin_flow, with other settings.
[[nodiscard]] int builtin_flow_with(const DisSettings& settings, const uint16_t* centre, const uint16_t* neighbour,
                                    int pw, int ph, float* fx, float* fy);

// The file protocol of an external flow server. directory: where the files live (TEMP, else
// TMPDIR, else "."); timeout_ms: how long to wait for "qn_raft_done" (120000 in production).
// Returns 0, kServerTimedOut when no answer came in time (whatever flow files exist are read
// all the same), or -1 when the centre plane cannot be written.
inline constexpr int kServerTimedOut = 1;
[[nodiscard]] int server_flow(const std::string& directory, int timeout_ms, const uint16_t* centre,
                              const uint16_t* const* neighbours, int n, int pw, int ph, float* const* flow_x,
                              float* const* flow_y);

// The server back-end of a process: once an exchange has timed out (said once), that call and
// every later one take the built-in flow, so a server that is not running costs one timeout,
// not one per window. Returns 0, or -1 as server_flow.
class ServerBackend {
 public:
  explicit ServerBackend(int timeout_ms) : timeout_ms_(timeout_ms) {}
  [[nodiscard]] int flow(FlowScratch& scratch, const std::string& directory, const uint16_t* centre,
                         const uint16_t* const* neighbours, int n, int pw, int ph, float* const* flow_x,
                         float* const* flow_y);

 private:
  int timeout_ms_;
  std::atomic<bool> abandoned_{false};
};

// Built-in flow for n pairs at once on the pool; a pair that fails gets zero flow.
void builtin_pairs(FlowScratch& scratch, const uint16_t* centre, const uint16_t* const* neighbours, int n, int pw,
                   int ph, float* const* flow_x, float* const* flow_y);

// TEMP, else TMPDIR, else ".".
std::string server_directory();

// One flow file the server leaves: count float32 little-endian values into flow. A missing or
// short file gives zeros rather than a plane that is partly stale.
void read_flow_file(const std::string& path, float* flow, size_t count);

}  // namespace flow_internal
