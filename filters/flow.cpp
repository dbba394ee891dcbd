#include "filters/flow.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/diag.h"
#include "base/parallel.h"
#include "filters/flow_internal.h"

namespace flow_internal {

namespace {

constexpr int kServerTimeoutMs = 120000;

bool server_requested(const char* no_onnx_raft_env) { return no_onnx_raft_env && no_onnx_raft_env[0] == '1'; }

// The switch decides before RAFT is tried, so a disabled RAFT never creates its session.
FlowBackend select_backend(int pw, int ph) {
  const char* env = std::getenv("QUENRA_NO_ONNX_RAFT");
  bool raft_initialised = false;
  bool model_found = false;
  if (!server_requested(env)) {
    const std::string model = find_model("raft_small.onnx");
    model_found = !model.empty();
    raft_initialised = model_found && raft_onnx_init(model.c_str(), pw, ph) == 0;
  }
  const FlowBackend backend = choose_flow_backend(env, raft_initialised);
  switch (backend) {
    case FlowBackend::server:  // only the switch selects it: without RAFT the built-in flow runs
      base::diag("OF: RAFT Python server (ONNX disabled via env) %dx%d\n", pw, ph);
      break;
    case FlowBackend::raft_onnx:
      base::diag("OF: RAFT ONNX C API %dx%d\n", pw, ph);
      break;
    case FlowBackend::builtin:
      base::diag("OF: built-in DIS flow %dx%d (%s)\n", pw, ph, model_found ? "RAFT model not usable" : "no RAFT model");
      break;
  }
  return backend;
}

// pair_flow(workspace, centre, neighbour, pw, ph, fx, fy) for every neighbour at once on the
// pool; a pair that fails gets zero flow (every pair, when the workspaces cannot be made).
template <class PairFlow>
void pairwise(FlowScratch& scratch, const uint16_t* centre, const uint16_t* const* neighbours, int n, int pw, int ph,
              float* const* flow_x, float* const* flow_y, const PairFlow& pair_flow) {
  const size_t count = size_t(pw) * size_t(ph);
  const auto zero = [&](size_t i) {
    std::fill(flow_x[i], flow_x[i] + count, 0.0f);
    std::fill(flow_y[i], flow_y[i] + count, 0.0f);
  };
  const int made = for_each_pair(scratch, n, [&](size_t i, FlowWorkspace& workspace) {
    if (pair_flow(workspace, centre, neighbours[i], pw, ph, flow_x[i], flow_y[i]) != 0) zero(i);
  });
  if (made != 0)
    for (size_t i = 0; i < size_t(std::max(n, 0)); ++i) zero(i);
}

int builtin_pair(FlowWorkspace& workspace, const uint16_t* centre, const uint16_t* neighbour, int pw, int ph, float* fx,
                 float* fy) {
  return builtin_flow_in(workspace, builtin_dis_settings, centre, neighbour, pw, ph, fx, fy);
}

// RAFT for one pair, or the built-in flow once the model has been refused.
int raft_or_builtin(FlowWorkspace& workspace, const uint16_t* centre, const uint16_t* neighbour, int pw, int ph,
                    float* fx, float* fy) {
  if (!raft_onnx_refused()) {
    if (raft_onnx_flow(centre, neighbour, pw, ph, fx, fy) == 0) return 0;
    if (!raft_onnx_refused()) return -1;
  }
  return builtin_pair(workspace, centre, neighbour, pw, ph, fx, fy);
}

// Chosen once per process, from the plane size of the first call.
FlowBackend process_backend(int pw, int ph) {
  static const FlowBackend backend = select_backend(pw, ph);
  return backend;
}

}  // namespace

FlowBackend choose_flow_backend(const char* no_onnx_raft_env, bool raft_initialised) {
  if (server_requested(no_onnx_raft_env)) return FlowBackend::server;
  return raft_initialised ? FlowBackend::raft_onnx : FlowBackend::builtin;
}

void builtin_pairs(FlowScratch& scratch, const uint16_t* centre, const uint16_t* const* neighbours, int n, int pw,
                   int ph, float* const* flow_x, float* const* flow_y) {
  pairwise(scratch, centre, neighbours, n, pw, ph, flow_x, flow_y, &builtin_pair);
}

}  // namespace flow_internal

int compute_flow(FlowScratch& scratch, const uint16_t* centre, const uint16_t* const* neighbours, int n, int pw, int ph,
                 float* const* flow_x, float* const* flow_y) {
  using namespace flow_internal;
  switch (process_backend(pw, ph)) {
    case FlowBackend::server: {
      static ServerBackend server(kServerTimeoutMs);
      return server.flow(scratch, server_directory(), centre, neighbours, n, pw, ph, flow_x, flow_y);
    }
    case FlowBackend::raft_onnx:
      pairwise(scratch, centre, neighbours, n, pw, ph, flow_x, flow_y, &raft_or_builtin);
      return 0;
    case FlowBackend::builtin:
      break;
  }
  builtin_pairs(scratch, centre, neighbours, n, pw, ph, flow_x, flow_y);
  return 0;
}

int compute_flow(const uint16_t* centre, const uint16_t* const* neighbours, int n, int pw, int ph, float* const* flow_x,
                 float* const* flow_y) {
  static std::mutex mutex;
  static FlowScratch scratch;
  const std::lock_guard<std::mutex> lock(mutex);
  return compute_flow(scratch, centre, neighbours, n, pw, ph, flow_x, flow_y);
}
