// What probe_camera_metadata reads out of ffprobe's flat listing of container tags; kept apart
// from the child process so fixed listings can be checked directly.
#pragma once

#include <string>
#include <string_view>

struct CameraTags {
  std::string make;
  std::string model;
  int iso = 0;
};

// Scans the listing line by line, as the probe reads it (a line longer than 1023 characters
// is taken as several). Each line acts on the first known key it holds, in a fixed order of
// preference: the QuickTime make and ISO keys override what any other key set.
[[nodiscard]] CameraTags scan_camera_tags(std::string_view text);

// Writes "make model", or whichever of the two is known, or "", cut to camera_size - 1
// characters and terminated; nothing when camera_size < 1.
void write_camera_name(const CameraTags& tags, char* camera, int camera_size);
