// The ProRes 4444 transcode through FFmpeg as a child process, and the watch folder's clip
// suffixes: small file-level services of the front ends.
#include "engine/transcode.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/files.h"
#include "base/process.h"
#include "engine/engine.h"

namespace engine_internal {

// Searches a lower-cased copy but cuts the pieces from output itself, which works because lowering
// byte by byte keeps every offset. "Day.MOV" becomes "Day_4444.mov", and "a.mov.mov" becomes
// "a_4444.mov_4444.mov".
std::string prores4444_temporary_path(const std::string& output) {
  std::string lower = output;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  std::string result;
  size_t from = 0;
  for (size_t at = lower.find(".mov"); at != std::string::npos; at = lower.find(".mov", from)) {
    result += output.substr(from, at - from) + "_4444.mov";
    from = at + 4;
  }
  // A match leaves from at 4 or more, so 0 can only mean that none was found.
  if (from == 0) return output + "_4444.mov";
  return result + output.substr(from);
}

}  // namespace engine_internal

// Only the text after the last dot counts, in either case: "A001.MOV" gives 1, while
// "clip.mov.tmp", a name without a dot and null give 0.
int watch_folder_clip_name(const char* name) {
  if (!name) return 0;
  const std::string text = name;
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos) return 0;
  std::string suffix = text.substr(dot + 1);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  static const char* const kSuffixes[] = {"mov", "braw", "dng", "ari", "r3d", "crm", "mxf", "nraw"};
  return std::find(std::begin(kSuffixes), std::end(kSuffixes), suffix) != std::end(kSuffixes) ? 1 : 0;
}

// Encodes to a temporary path and renames it to output only after ffmpeg has exited with 0 and
// left a non-empty file, so a failed encode does not touch an existing output.
int transcode_prores4444(const char* input, const char* output, int timeout_ms) {
  if (!input || !output || !*input || !*output) return -1;
  const std::string temporary = engine_internal::prores4444_temporary_path(output);
  // FFmpeg would truncate its own input before reading it.
  if (base::same_place(temporary, input)) {
    base::diag("engine: ProRes 4444 transcode: the temporary file would be the input (%s)", input);
    return -1;
  }
  // -y lets ffmpeg overwrite a leftover temporary file instead of asking; the audio is copied
  // without re-encoding.
  const base::ProcessResult run =
      base::run_process({"ffmpeg", "-y", "-i", base::path_argument(input), "-c:v", "prores_ks", "-profile:v", "4",
                         "-pix_fmt", "yuva444p10le", "-c:a", "copy", base::path_argument(temporary)},
                        timeout_ms);
  if (run.timed_out) {
    base::diag("engine: ProRes 4444 transcode: ffmpeg still running after %d ms (%s)", timeout_ms, input);
  } else if (run.exit_code != 0) {
    base::diag("engine: ProRes 4444 transcode: ffmpeg failed with exit code %d (%s)", run.exit_code, input);
  } else if (base::file_size(temporary) <= 0) {
    base::diag("engine: ProRes 4444 transcode: ffmpeg wrote nothing at %s", temporary.c_str());
  } else if (std::rename(temporary.c_str(), output) != 0) {
    base::diag("engine: ProRes 4444 transcode: cannot rename %s to %s", temporary.c_str(), output);
  } else {
    return 0;
  }
  // Each failure after the launch ends here, a failed rename included, so no partial file stays
  // behind. The same-place check must keep returning earlier: there the temporary is the input,
  // and this call would delete the source.
  std::remove(temporary.c_str());
  return -1;
}
