// Marks small arithmetic helpers that both the host code and CUDA kernels compile, so the two
// back-ends share one definition of the per-pixel maths.
#pragma once

#ifdef __CUDACC__
#define QUENRA_HOST_DEVICE __host__ __device__
#else
#define QUENRA_HOST_DEVICE
#endif
