// The CNN post-filter's weights. No post-filter back-end is built yet, so no weights can be
// loaded and validated: the CNN is unavailable and every job runs without it.
#include "engine/job_settings.h"

int cnn_available() { return 0; }
