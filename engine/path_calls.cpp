// Path rules of the engine offered to the front ends, so that they order and compare files as
// the readers and the output stage do.
#include "base/files.h"
#include "engine/engine.h"

int natural_name_compare(const char* a, const char* b) { return base::natural_compare(a ? a : "", b ? b : ""); }

int same_path_place(const char* a, const char* b) { return a && b && base::same_place(a, b) ? 1 : 0; }
