// Measurements the engine takes of a clip: the green-pair noise sigma of a mosaic and the
// motion carried by a set of flow fields. profile_noise_patch and analyze_motion, the two
// the front ends call, are declared in engine.h.
#pragma once

#include <cstdint>

// estimate_noise_sigma, the green-pair sigma of a mosaic, is shared with the NLM filter.
#include "filters/green_pairs.h"

// Mean flow magnitude of a window's neighbours: for each index j != centre whose flow planes
// are given, the mean of every 16th vector magnitude below 20 (larger ones are failed matches);
// mean_flow (may be null) receives the mean over those neighbours, 0 when none had any.
// Returns the centre weight 0.3 + 0.3 * min(1, mean flow / 3).
float motion_statistics(const float* const* flow_x, const float* const* flow_y, int count, int centre, int pw, int ph,
                        float* mean_flow);
