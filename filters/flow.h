// Optical flow between half-resolution green planes: the motion fields every temporal filter
// consumes. Flow planes are PW x PH float32 in plane pixels, pointing from the centre plane to
// the neighbour (centre (u, v) matches neighbour (u + fx, v + fy)).
#pragma once

#include <cstdint>
#include <memory>

// plane[v][u] = (mosaic[2v][2u+1] + mosaic[2v+1][2u]) >> 1: the two green samples of an RGGB
// quad. plane holds (width/2) * (height/2) values.
void green_plane(const uint16_t* mosaic, int width, int height, uint16_t* plane);

// 5 x 5 bilateral smoothing of a plane in place; nothing for sigma <= 0 or planes below 5 x 5.
void bilateral_prefilter(uint16_t* plane, int pw, int ph, float sigma);

// What compute_flow keeps between calls for its caller: the built-in flow's images and DIS
// objects, one set per pair in flight, made once per plane size. One call at a time per scratch.
class FlowScratch {
 public:
  FlowScratch();
  ~FlowScratch();
  FlowScratch(FlowScratch&&) noexcept;
  FlowScratch& operator=(FlowScratch&&) noexcept;

  struct Slots;  // the back-ends' (filters/flow_builtin.cpp)
  Slots& slots() { return *slots_; }

 private:
  std::unique_ptr<Slots> slots_;
};

// Fills flow_x[i], flow_y[i] (caller-allocated pw * ph each) with the flow from centre to
// neighbours[i]. The back-end is chosen on the first call of the process; a RAFT model that
// returns non-finite flow, or a flow server that does not answer in time, hands this call and
// the rest of the process to the built-in flow. Returns 0; -1 only when the server back-end
// cannot write the centre plane file.
[[nodiscard]] int compute_flow(FlowScratch& scratch, const uint16_t* centre, const uint16_t* const* neighbours, int n,
                               int pw, int ph, float* const* flow_x, float* const* flow_y);
// As above with the process's scratch, one call at a time.
[[nodiscard]] int compute_flow(const uint16_t* centre, const uint16_t* const* neighbours, int n, int pw, int ph,
                               float* const* flow_x, float* const* flow_y);

// The RAFT network through ONNX Runtime. init: 0 or -1; flow: one pair of planes, 0 or -1
// (the caller then zeroes them). Safe to call from many threads at once.
[[nodiscard]] int raft_onnx_init(const char* model_path, int pw, int ph);
[[nodiscard]] int raft_onnx_flow(const uint16_t* centre, const uint16_t* neighbour, int pw, int ph, float* fx,
                                 float* fy);
// True once the model returned a NaN or an infinity (said once): every later flow call then
// fails, and compute_flow uses the built-in flow instead. A new raft_onnx_init clears it.
[[nodiscard]] bool raft_onnx_refused();
