// The engine's entry: the job parameter record, the progress callback, the result codes and
// the small probes the front ends use around a job. The one header front ends include.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes shared by every entry operation.
enum EngineResult : int {
  engine_ok = 0,
  engine_input_error = -1,   // input cannot be opened, or not a single frame can be read
  engine_output_error = -2,  // output writer cannot be opened or initialised
  engine_memory_error = -3,  // out of memory, or optical flow failed inside the pipeline
  engine_encode_error = -4,  // encoding or writing an output frame failed
  engine_cancelled = -5,     // cancelled through the progress callback
};

// Called as (frames done, frames to do, context); nonzero asks the engine to stop.
using ProgressCallback = int32_t (*)(int32_t done, int32_t total, void* context);

// One record per job, zero-filled by the caller before setting fields; read-only for the engine.
struct DenoiseParams {
  int32_t windowSize;     // frames; < 1 means 15
  float strength;         // <= 0 means 1.5
  float noiseSigma;       // 16-bit code values; 0 = estimate from the first frame
  float spatialStrength;  // wavelet stage; 0 = off
  void* reserved;
  const char* darkFramePath;  // clip of dark frames; null or empty = none
  int32_t autoHotPixels;
  const char* hotPixelProfilePath;  // HPXL profile, used when iso > 0
  int32_t iso;
  int32_t useCNN;
  int32_t protectSubjects;  // reported only
  int32_t invertMask;       // reported only
  float motionAvg;          // plane pixels; <= 0 = not measured
  int32_t startFrame;       // < 1 means 0
  int32_t endFrame;         // exclusive; < 1 or beyond the clip means the frame count
  int32_t tfMode;           // 2 = VST bilateral, 3 = HQ, else guided NLM
  int32_t outputFormat;     // 0 same kind, 1 ProRes RAW, 2 DNG, 3 BRAW, 4 as 0 (RGB: EXR), 5 CineForm
  int32_t trainingConsent;  // carried only
  float noiseBlackLevel;    // <= 0: the clip's black level, else the default model's
  float noiseShotGain;      // <= 0: the default model's (kDefaultSensorNoise)
  float noiseReadNoise;     // <= 0: the default model's
  float unsharpAmount;      // carried; clip pipelines do not apply it
  float grainAmount;        // carried; clip pipelines do not apply it
  int32_t overwriteOutput;  // 0 refuse an existing output, 1 replace it
  int32_t dngCompression;   // DNG output: 0 uncompressed, 1 lossless JPEG tiles; others refused
  int32_t skipBadFrames;    // a frame that cannot be read: 0 ends the output before it, 1 leaves it out
  int32_t exrCompression;   // EXR output of RGB clips: 0 none, 1 ZIP, 2 PIZ, 3 DWAA; others refused
};

// Outcome of profiling a patch; valid = 1 when a result was produced.
struct NoisePatchResult {
  float sigma;
  float readNoise;
  float shotGain;
  float blackLevel;
  float meanLevel;  // mean of the green pairs
  int32_t valid;
};

// Opens the clip, reads and discards frames up to min(index, frame count - 1) (negative means
// 0) and returns that frame as a new width * height block (release it with std::free), or
// null when the clip cannot be opened or a read fails.
[[nodiscard]] uint16_t* read_mosaic_frame(const char* path, int frame_index, int* width, int* height);

// Whether the CUDA path is in use; decided once per process, printing "GPU: ...".
[[nodiscard]] int gpu_available();

// Sizes the process-wide temporal-filter ring: slot_count raw and denoised frames of
// width * height samples. 0, or -1 when memory ran out.
int tf_ring_init(int slot_count, int width, int height);

// The RAW pipeline: denoises the clip at input into output (a directory for DNG sequences, a
// file otherwise); params may be null (all defaults). Returns 0, -1 (input cannot be opened or
// no frame read; RGB clips; a named dark frame or hot-pixel profile, or the CNN weights useCNN
// asks for, cannot be loaded or its model gives non-finite output; the DNG source's first
// file cannot serve as the writer's template; a frame of the range cannot be read), -2 (writer cannot be opened, it would
// overwrite the input — the input itself, a DNG source's folder or a DNG file in it —, another job holds the output's lock "<output>.lock", or the output
// exists — a movie, or a folder holding DNG files — and overwriteOutput is 0), -3 (memory,
// optical flow), -4 (a frame could not be written) or -5 (cancelled). After -4 and -5, and
// after -1 for a frame that cannot be read or a refused CNN model, the frames written so far form a valid, shorter
// output: without skipBadFrames the frames before the first unreadable one, with it every
// readable frame (a DNG frame keeps its source name, so the gap shows; a movie simply lacks
// the frame). A job that writes no frame leaves no output. A DNG sequence replacing an older
// one (overwriteOutput 1) leaves the folder holding only this job's frames once it has written
// one: the old clip's DNG files it did not rewrite are removed.
[[nodiscard]] int denoise_file(const char* input, const char* output, const DenoiseParams* params,
                               ProgressCallback progress, void* context);

// Renders frame frame_index (clamped into the clip) denoised into a one-frame ProRes RAW movie
// at output, showing what denoise_file gives for that frame: the job's settings and temporal
// filter (every tfMode) run from the start of the frame's window up to the frame, so the result
// is the frame a job starting there writes; then the wavelet stage (spatialStrength > 0), the
// CNN as a job applies it (useCNN, when its weights are found) and a light sharpening. The
// movie keeps the source's metadata and white balance as a job's movie does. Returns 0, -1
// (input cannot be opened or read, or windowSize < 1), -2 (writer cannot be opened, or output
// would overwrite the input as denoise_file's would), -3 (memory, optical flow) or -4 (encode or write failure). Not while a job
// runs: it resizes the temporal-filter ring.
[[nodiscard]] int preview(const char* input, int frame_index, const DenoiseParams* params, const char* output);

// Measures black level, shot gain and read noise inside a rectangle of mosaic pixels (clipped
// to the frame); the result is zero-filled first, so an unusable rectangle leaves valid = 0.
void profile_noise_patch(const uint16_t* mosaic, int width, int height, int x, int y, int w, int h,
                         NoisePatchResult* result);
// profile_noise_patch measured from a known black level (16-bit code values, the clip's; <= 0
// takes the patch's darkest blocks as profile_noise_patch does), with a verdict on the model.
// Returns 0 when it explains the patch; -1 when the rectangle is too small (valid = 0); with
// the result filled (valid = 1) but no plausible model: noise_patch_textured when the blocks'
// mean variance is well above the green-pair noise (texture, not noise, drives the block
// variances), noise_patch_narrow_levels when the fitted gain is not clearly
// above 0 (the blocks' levels spread too little to tell shot from read noise).
inline constexpr int noise_patch_textured = 1;
inline constexpr int noise_patch_narrow_levels = 2;
[[nodiscard]] int profile_noise_patch_with_black(const uint16_t* mosaic, int width, int height, int x, int y, int w,
                                                 int h, float black_level, NoisePatchResult* result);
// The clip's black level for the green sites the patch profile measures (16-bit code values),
// or 0 when its reader knows none (ProRes RAW, unreadable clips).
[[nodiscard]] float probe_green_black_level(const char* path);

// Median and maximum flow (plane pixels) over up to 25 frame pairs spread across the clip:
// 0, -1 when the clip cannot be opened or its first frame, or every frame after it, cannot be
// read (the pairs measure up to a frame that cannot be read), -3 out of memory. progress may
// be null.
[[nodiscard]] int analyze_motion(const char* path, float* median_motion, float* maximum_motion,
                                 ProgressCallback progress, void* context);

// Camera make and model ("make model", or either alone) and recording ISO from the clip's
// container tags, read through ffprobe (DNG sequences: their first file's own tags). camera
// (camera_size bytes, 256 is enough) is always terminated and iso set, empty and 0 when
// unknown or when ffprobe is missing. 0, or -1 when the ffprobe child cannot be started.
[[nodiscard]] int probe_camera_metadata(const char* input, char* camera, int camera_size, int* iso);

// What the last denoise_file of the process ran with, for a front end's summary; each call
// zero-fills it first, and the settings are filled once the job has derived them.
struct JobReport {
  int32_t frames;       // frames written by a job that succeeded, else 0
  int32_t windowSize;   // the temporal window the pipeline used
  int32_t tfMode;       // as DenoiseParams: 2 VST bilateral, 3 HQ, else guided NLM
  int32_t noiseSource;  // 0 defaults, 1 given in DenoiseParams, 2 profiled on the first frame, 3 measured on
                        // frames of the range (HQ), 4 that measurement bounded to a plausible model
  float noiseBlackLevel;
  float noiseShotGain;
  float noiseReadNoise;
  char failure[256];  // a job that failed: the diagnostic line of its failure, else empty
};
void denoise_last_report(JobReport* report);

// Receives every diagnostic line of the engine and its libraries, newline included. Calls are
// serialised; the sink must not call back into the engine.
using DiagnosticsSink = void (*)(const char* line, void* context);
// Installs sink for the process (null: standard error, the default). Safe at any time.
void engine_set_diagnostics(DiagnosticsSink sink, void* context);

// Caps the threads of the engine's data-parallel loops for the process (0: no cap). Results
// do not depend on it.
void engine_set_thread_limit(int threads);

// As probe_camera_metadata, with make and model apart (each terminated, empty when unknown).
// DNG sequences are read from their first file's tags (Make, Model, Exif ISO), without ffprobe.
[[nodiscard]] int probe_camera_make_model(const char* input, char* make, int make_size, char* model, int model_size,
                                          int* iso);
// The camera as one name, as probe_camera_metadata gives it: "make model", or the model alone
// when it already begins with the make ("Canon EOS R5"). camera is always terminated.
void camera_display_name(const char* make, const char* model, char* camera, int camera_size);

// ---- Clips and files for the front ends ----

// What a front end shows about a clip, as its reader sees it. Facts the format does not give
// keep the values noted.
struct ClipInfo {
  int32_t width;  // mosaic samples
  int32_t height;
  int32_t frameCount;
  int32_t format;          // 0 ProRes RAW movie, 1 DNG sequence, 2 BRAW, 3 Canon CRM, 4 ARRIRAW, 5 MXF,
                           // 6 recognised but unsupported, 7 CineForm movie, 8 ZRAW; -1 not recognised
  int32_t isRgb;           // 1: an RGB clip (the RAW pipeline refuses it)
  float fps;               // 0 when the format does not say
  const char* formatName;  // "ProRes RAW movie", "DNG sequence", ..., "unrecognised"; static text
  int32_t bits;            // DNG sequences: the first file's bits per sample; else 0
  int32_t cfa;             // DNG sequences: the first file's CFA code (0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR); else -1
  char firstFile[4096];    // DNG sequences: the first file's path (cut to fit); else empty
  int32_t hasLevels;       // 1 when the levels below are the clip's (DNG sequences), else 0
  // Black per site of the delivered RGGB quad (R, Gr, Gb, B) and white, at 16-bit scale and in
  // the file's own units (fileBits bits).
  float black[4];
  float white;
  float fileBlack[4];
  float fileWhite;
  int32_t fileBits;
  int32_t hasWhiteBalance;  // 1 when the clip states one
  float rOverG;             // 1 when unknown
  float bOverG;
};

// Opens the clip and fills info (zero-filled first): 0, or -1 when the path is no clip we
// recognise (format -1) or the recognised clip cannot be opened (format set).
[[nodiscard]] int probe_clip_info(const char* path, ClipInfo* info);
// The clip's frame count without opening it, or -1.
[[nodiscard]] int probe_frame_count(const char* path);
// The clip's width and height without opening it (either output may be null): 0 or -1.
[[nodiscard]] int probe_dimensions(const char* path, int* width, int* height);
// The clip's white balance as R/G and B/G (both 1 first): 0, or -1 where it states none.
[[nodiscard]] int probe_white_balance(const char* path, float* r_over_g, float* b_over_g);

// A clip read frame after frame by a front end (comparisons, viewers).
struct EngineClip;
// Opens the clip at path and, when info is not null, fills it as probe_clip_info does; null when
// it cannot be opened (memory included). Release with engine_clip_close.
[[nodiscard]] EngineClip* engine_clip_open(const char* path, ClipInfo* info);
// Delivers the next frame, width * height 16-bit RGGB samples: 0, or -1 past the end or when
// the frame cannot be read.
[[nodiscard]] int engine_clip_read(EngineClip* clip, uint16_t* destination);
// Accepts null.
void engine_clip_close(EngineClip* clip);

// How write_dng_sequence writes its frames; dng_sequence_defaults fills the defaults.
struct DngSequenceSettings {
  uint32_t blackLevel;     // BlackLevel, 16-bit code values
  float asShotNeutral[3];  // AsShotNeutral R, G, B
  uint32_t whiteLevel;     // WhiteLevel, 16-bit code values; 0: full scale
};
void dng_sequence_defaults(DngSequenceSettings* settings);
// Writes frame_count 16-bit RGGB mosaics of width x height (back to back in mosaics) as
// directory/frame_NNNNNN.dng, uncompressed 16-bit CinemaDNG files, creating directory (its
// parent must exist); each file is written under a temporary name and renamed into place.
// 0, -1 (invalid arguments) or -2 (the directory or a file cannot be written), after one line.
[[nodiscard]] int write_dng_sequence(const char* directory, const uint16_t* mosaics, int frame_count, int width,
                                     int height, const DngSequenceSettings* settings);

// The synthetic test clip: a photograph-like scene panning over an RGGB sensor with a moving
// object and sensor noise of a known model; test_clip_defaults fills the defaults. Levels are
// 16-bit code values.
struct TestClipSettings {
  int32_t width;
  int32_t height;
  int32_t frames;
  int32_t bits;  // stored depth of the noisy frames: 12 or 14
  float blackLevel;
  float shotGain;   // code values per photo-electron
  float readNoise;  // standard deviation
  float panX;       // scene motion in mosaic pixels per frame
  float panY;
  uint32_t seed;  // of the noise; the scene is the same for every seed
  int32_t movie;  // 1: also the noisy frames as a ProRes RAW movie
  int32_t scene;  // 0: the landscape; 1: a detailed still (fine texture, no motion)
  float fade;     // per-frame change of the levels above black (-0.05 fades to black)
};
void test_clip_defaults(TestClipSettings* settings);
// Writes directory/noisy/ (DNG files at settings->bits), directory/clean/ (the same frames
// without noise, 16-bit), directory/clip.txt (the settings) and with movie directory/noisy.mov.
// The directory's parent must exist. 0, or -2 after one line saying why (invalid settings
// included).
[[nodiscard]] int make_test_clip(const char* directory, const TestClipSettings* settings);

// Finds the hot pixels of a clip recorded with the lens capped and writes them as a one-block
// HPXL profile for iso to output (replacing it), under a temporary name renamed into place.
// pixel_count (may be null) receives their number. 0, -1 (the clip cannot be opened or read,
// or is too large for the profile's coordinates) or -2 (output would overwrite the clip, or
// cannot be written), after one line.
[[nodiscard]] int write_hotpixel_profile(const char* clip, int iso, const char* output, int* pixel_count);

// Writes a front end's own file (a preview image, a frame dump) as the engine writes its
// outputs: under a temporary name beside path, renamed into place, so no partial file is ever
// left under the name. 0 or -1.
[[nodiscard]] int save_file(const char* path, const uint8_t* bytes, size_t size);

// As read_mosaic_frame, for showing one frame: frames before the wanted one are passed over
// without decoding where the format can, so a frame deep in a long clip comes quickly and a
// broken frame before it does not stop the read.
[[nodiscard]] uint16_t* read_preview_frame(const char* path, int frame_index, int* width, int* height);

// Whether denoise_file can write output format output_format (DenoiseParams codes) for a clip
// of ClipFormat clip_format in this build: 1 or 0.
[[nodiscard]] int output_format_available(int output_format, int clip_format);

// Whether the CNN post-filter's weights are found and load (looked for again on each call until
// they are): 1 or 0.
// Without them a job or preview with useCNN fails with -1, so a front end offers the CNN only
// when this says 1.
[[nodiscard]] int cnn_weights_available();

// Whether a file name has a clip suffix a watch folder takes (mov, braw, dng, ari, r3d, crm,
// mxf, nraw; compared case-insensitively): 1 or 0.
[[nodiscard]] int watch_folder_clip_name(const char* name);

// The order clip sequences and watch folders take file names in (runs of digits compared by
// value: "frame_9" before "frame_10"): < 0, 0 or > 0.
[[nodiscard]] int natural_name_compare(const char* a, const char* b);
// Whether two paths name the same file or folder, either of which may not exist yet: 1 or 0.
[[nodiscard]] int same_path_place(const char* a, const char* b);

// ProRes 4444 with alpha of the movie at input, by FFmpeg's prores_ks encoder, into output.
// FFmpeg writes a temporary path derived from output (every ".mov", any case, becomes
// "_4444.mov"; without one "_4444.mov" is appended), which replaces output only when FFmpeg
// exited 0 within timeout_ms and wrote a non-empty file; input and output may be the same
// movie. On failure input and output are as they were and the temporary file is removed.
// 0, or -1 (FFmpeg missing, failed or timed out, an empty result, a temporary path that is the
// input, or the rename failed).
[[nodiscard]] int transcode_prores4444(const char* input, const char* output, int timeout_ms);
