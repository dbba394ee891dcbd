// The output stage: kind selection, a table of per-kind writers, DNG naming.
#include "engine/output.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/diag.h"
#include "base/files.h"
#include "base/parallel.h"
#include "formats/exr_writer.h"

namespace {

// The finest of the CineForm quality indices: a denoised clip is not to be coarsened again.
constexpr int kCineformOutputQuality = 0;

// The arguments that `check` and `open` share. It borrows its pointers, and output_check and
// output_open build one only after rejecting null ones, so the writers dereference them untested.
struct OpenRequest {
  const char* input_path;
  const char* output_path;
  const ClipReader* reader;
  const DenoiseParams* params;
};

// One output kind. A kind whose writer is not built has only its name.
struct OutputWriter {
  // Used in the message output_check prints when the kind has no `open`.
  const char* name;
  // Whether the output may be written where it is asked for, before anything is created.
  int (*check)(const OpenRequest& request, bool overwrite);
  // Null marks a kind that is not built: output_check refuses it and output_format_available
  // reports 0. When called, path, width, height and rgb_frames are already set in the state. After
  // a failure output_open resets the state without calling `close`, so an `open` must release by
  // itself what the state does not own.
  int (*open)(OutputState& state, const OpenRequest& request);
  // Returns engine_ok or engine_encode_error. Writers of a sequence also record the name of each
  // frame they finish.
  int (*write)(OutputState& state, const EncodeJob& job);
  // Leaves kind, path and written_names in the state, so output_remove_old_frames can still work
  // after the close.
  int (*close)(OutputState& state);
};

// The whole path when it has no slash, and "" when it ends in one: "a/b.mov" gives "b.mov".
std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The regular files of directory whose names is_frame accepts.
std::vector<std::string> frames_in(const std::string& directory, bool (*is_frame)(const std::string&)) {
  std::vector<std::string> names, frames;
  // A directory that cannot be listed gives the same empty result as one without frames.
  if (!base::list_directory(directory, names)) return frames;
  for (std::string& name : names) {
    // The name is tested first, so the file system is asked only about names that could be frames.
    // A folder called "x.dng" passes the name test and is dropped by the second one.
    if (is_frame(name) && base::path_kind(base::path_join(directory, name)) == base::PathKind::file) {
      frames.push_back(std::move(name));
    }
  }
  return frames;
}

// The regular files of directory a DNG reader would take as frames.
std::vector<std::string> dng_frames_in(const std::string& directory) { return frames_in(directory, is_dng_file_name); }

// Passes a missing path, a folder without DNG files, or, with overwrite, a folder that has some.
// Nothing is deleted here; old frames stay until output_remove_old_frames, which needs the names
// of the new ones.
int check_dng_target(const OpenRequest& request, bool overwrite) {
  const int compression = request.params->dngCompression;
  if (compression != dng_uncompressed && compression != dng_lossless_jpeg) {
    base::diag("output: unknown DNG compression %d (0 uncompressed, 1 lossless JPEG)\n", compression);
    return engine_output_error;
  }
  const base::PathKind kind = base::path_kind(request.output_path);
  if (kind == base::PathKind::file) {
    base::diag("output: '%s' is an existing file; a DNG sequence is written into a folder\n", request.output_path);
    return engine_output_error;
  }
  // Other files in the folder do not count: a folder holding only notes or sound is accepted
  // without overwrite.
  if (!overwrite && kind == base::PathKind::directory && !dng_frames_in(request.output_path).empty()) {
    base::diag("output: '%s' already holds DNG files; not overwriting them\n", request.output_path);
    return engine_output_error;
  }
  return engine_ok;
}

// Movies and other single-file outputs; a folder in the way is the writer's to refuse.
int check_file_target(const OpenRequest& request, bool overwrite) {
  // A folder passes here even without overwrite, so that the writer's open reports it; any other
  // existing thing is refused.
  const base::PathKind kind = base::path_kind(request.output_path);
  if (!overwrite && kind != base::PathKind::missing && kind != base::PathKind::directory) {
    base::diag("output: '%s' already exists; not overwriting it\n", request.output_path);
    return engine_output_error;
  }
  return engine_ok;
}

// Opens the template first and creates the folder second, so a source that cannot serve as
// template leaves no empty folder behind.
int open_dng(OutputState& state, const OpenRequest& request) {
  int bits = 0, cfa = 0;
  const char* first_file = nullptr;
  if (clip_dng_info(request.reader, &bits, &cfa, &first_file) == 0 && first_file) {
    state.dng_template = dng_writer_open(first_file);
  }
  if (!state.dng_template) {
    base::diag("denoise_file: cannot open DNG writer from template '%s'\n", first_file ? first_file : "(null)");
    // A source file that cannot serve is the input's fault; a source that is no DNG sequence
    // has none, and DNG output is then not available for it.
    return first_file ? engine_input_error : engine_output_error;
  }
  // Must be asked before make_directory, after which the folder exists in either case. close_dng
  // relies on it to remove only a folder this job made.
  state.created_directory = base::path_kind(request.output_path) == base::PathKind::missing;
  if (!base::make_directory(request.output_path)) {
    base::diag("output: cannot create output directory '%s'\n", request.output_path);
    // output_open will discard the state without calling close_dng, so the template has to be
    // freed here.
    dng_writer_free(state.dng_template);
    state.dng_template = nullptr;
    return engine_output_error;
  }
  // A source that reports no depth is written as 16-bit.
  state.dng_bits = bits > 0 ? bits : 16;
  state.dng_cfa = cfa;
  state.dng_compression = request.params->dngCompression;
  // The loop ends at the first index without a file. dng_frame_name later takes the output names
  // from this list, so its order must be the clip's frame order.
  for (int i = 0; const char* file = clip_frame_file(request.reader, i); ++i) state.source_files.push_back(file);
  base::diag("denoise_core: DNG output → %s/ (%d-bit source, CFA=%d)\n", request.output_path, state.dng_bits,
             state.dng_cfa);
  return engine_ok;
}

int write_dng(OutputState& state, const EncodeJob& job) {
  const std::string path = base::path_join(state.path, job.dng_name);
  if (dng_writer_write(state.dng_template, job.frame, state.width, state.height, path.c_str(), state.dng_bits,
                       state.dng_cfa, state.dng_compression) != 0) {
    base::diag("output: cannot write DNG frame '%s'\n", path.c_str());
    return engine_encode_error;
  }
  // Recorded only after a successful write: close_dng reads an empty list as "nothing written",
  // and output_remove_old_frames deletes the DNG files that are not on it.
  state.written_names.push_back(job.dng_name);
  return engine_ok;
}

int close_dng(OutputState& state) {
  dng_writer_free(state.dng_template);
  state.dng_template = nullptr;
  // rmdir takes only an empty directory, so a folder in which something else has appeared
  // survives; the result is ignored for that reason. Clearing the flag afterwards keeps a second
  // close from trying again.
  if (state.created_directory && state.written_names.empty()) (void)::rmdir(state.path.c_str());
  state.created_directory = false;
  return engine_ok;
}

// The buffers come before the file, so running out of memory is reported before anything is
// created at the output path.
int open_quicktime(OutputState& state, const OpenRequest& request) {
  try {
    state.mov_writer = std::make_unique<MovWriter>();
    state.encode_buffer.resize(kEncodeBufferBytes);
  } catch (const std::bad_alloc&) {
    base::diag("output: cannot allocate the ProRes RAW encode buffer\n");
    return engine_memory_error;
  }
  if (mov_writer_open(state.mov_writer.get(), request.output_path, state.width, state.height) != 0) {
    base::diag("denoise_file: cannot open output '%s'\n", request.output_path);
    state.mov_writer.reset();
    return engine_output_error;
  }
  // Done once at open, before the first frame is written; its outcome does not affect the result
  // of the open.
  carry_source_metadata(state.mov_writer.get(), request.input_path, *request.reader);
  if (request.reader->format == prores_raw_mov) {
    // Failure is only a warning, and the export goes on without the source's frame header.
    if (set_frame_header_from_mov(request.input_path) != 0) {
      base::diag("denoise_file: warning — could not read source frame header\n");
    }
  } else if (request.reader->format == dng_sequence) {
    int bits = 0, cfa = 0;
    const char* first_file = nullptr;
    // The depth serves the message below and nothing else; an unknown one is shown as 16.
    if (clip_dng_info(request.reader, &bits, &cfa, &first_file) != 0 || bits <= 0) bits = 16;
    base::diag("denoise_core: DNG→MOV export (%d-bit → 12-bit ProRes RAW)\n", bits);
  }
  return engine_ok;
}

int write_quicktime(OutputState& state, const EncodeJob& job) {
  return mov_writer_write_mosaic(state.mov_writer.get(), job.frame, state.encode_buffer) == 0 ? engine_ok
                                                                                              : engine_encode_error;
}

int close_quicktime(OutputState& state) {
  // The writer is null after a close, which makes a repeated close a successful no-op.
  if (!state.mov_writer) return engine_ok;
  // A movie of no frames would take the output's name as a file players reject.
  const int closed = state.mov_writer->frame_count > 0 ? mov_writer_close(state.mov_writer.get()) : 0;
  // The writer goes away whether or not closing succeeded; `closed` keeps the outcome for the
  // return value.
  state.mov_writer.reset();
  state.encode_buffer = {};
  return closed == 0 ? engine_ok : engine_encode_error;
}

int open_cineform(OutputState& state, const OpenRequest& request) {
  // A clip without a frame rate is written at 24 fps.
  const float fps = request.reader->fps > 0 ? request.reader->fps : 24.0f;
  try {
    state.cineform_writer = std::make_unique<CfhdWriter>();
    // Room for one frame in 4:2:2: width * height luma samples and two chroma planes of half that
    // each. For 3840 x 2160 that is 8294400 + 2 * 4147200 = 16588800 samples. write_cineform
    // splits it by the same arithmetic, so the two must change together.
    state.cineform_planes.resize(size_t(state.width) * size_t(state.height) * 2);
  } catch (const std::bad_alloc&) {
    base::diag("output: cannot allocate the CineForm planes\n");
    state.cineform_writer.reset();
    return engine_memory_error;
  }
  const int opened = cfhd_writer_open(state.cineform_writer.get(), request.output_path, state.width, state.height,
                                      double(fps), kCineformOutputQuality);
  if (opened != 0) {
    base::diag("%s: cannot open CineForm output '%s'\n", state.rgb_frames ? "denoise_file_rgb" : "denoise_file",
               request.output_path);
    state.cineform_writer.reset();
    state.cineform_planes = {};
    // The writer's -2 is passed on as a memory error; its other failures count as the output's.
    return opened == -2 ? engine_memory_error : engine_output_error;
  }
  if (state.rgb_frames) {
    base::diag("denoise_file_rgb: CineForm output → %s\n", request.output_path);
  } else {
    base::diag("denoise_core: CineForm output → %s (%.3f fps)\n", request.output_path, double(fps));
  }
  return engine_ok;
}

int write_cineform(OutputState& state, const EncodeJob& job) {
  const size_t pixels = size_t(state.width) * size_t(state.height);
  // The three planes lie back to back in cineform_planes: luma, then Cb, then Cr, each chroma
  // plane holding pixels / 2 samples. The buffer is reused, so each frame overwrites the one
  // before.
  uint16_t* luma = state.cineform_planes.data();
  uint16_t* cb = luma + pixels;
  uint16_t* cr = cb + pixels / 2;
  if (state.rgb_frames) {
    rgb_to_cineform_planes(job.frame, state.width, state.height, luma, cb, cr);
  } else {
    // The pipeline's frames are at 16-bit scale; the conversion takes 12-bit values.
    mosaic_to_cineform_planes(job.frame, state.width, state.height, 4, luma, cb, cr);
  }
  CfhdPlanes planes;
  planes.plane = {luma, cb, cr};
  // The planes have no padding, so each stride is just the plane's width, halved for chroma.
  planes.stride = {size_t(state.width), size_t(state.width / 2), size_t(state.width / 2)};
  return cfhd_writer_add_frame(state.cineform_writer.get(), planes) == 0 ? engine_ok : engine_encode_error;
}

int close_cineform(OutputState& state) {
  if (!state.cineform_writer) return engine_ok;
  // As with the QuickTime writer, a movie without frames is dropped rather than finished.
  const int closed = state.cineform_writer->movie.frame_count > 0 ? cfhd_writer_close(state.cineform_writer.get()) : 0;
  state.cineform_writer.reset();
  state.cineform_planes = {};
  return closed == 0 ? engine_ok : engine_encode_error;
}

bool is_exr_file_name(const std::string& name) { return base::ends_with_nocase(name, ".exr"); }

std::vector<std::string> exr_frames_in(const std::string& directory) { return frames_in(directory, is_exr_file_name); }

int check_exr_target(const OpenRequest& request, bool overwrite) {
  const int compression = request.params->exrCompression;
  // A range test, which holds as long as the EXR compression constants stay contiguous from none
  // (0) to DWAA (3).
  if (compression < exr_no_compression || compression > exr_dwaa) {
    base::diag("output: unknown EXR compression %d (0 none, 1 ZIP, 2 PIZ, 3 DWAA)\n", compression);
    return engine_output_error;
  }
  const base::PathKind kind = base::path_kind(request.output_path);
  if (kind == base::PathKind::file) {
    base::diag("output: '%s' is an existing file; an EXR sequence is written into a folder\n", request.output_path);
    return engine_output_error;
  }
  if (!overwrite && kind == base::PathKind::directory && !exr_frames_in(request.output_path).empty()) {
    base::diag("output: '%s' already holds EXR files; not overwriting them\n", request.output_path);
    return engine_output_error;
  }
  return engine_ok;
}

int open_exr(OutputState& state, const OpenRequest& request) {
  // Read before make_directory for the same reason as in open_dng; close_exr uses it.
  state.created_directory = base::path_kind(request.output_path) == base::PathKind::missing;
  if (!base::make_directory(request.output_path)) {
    base::diag("output: cannot create output directory '%s'\n", request.output_path);
    return engine_output_error;
  }
  state.exr_compression = request.params->exrCompression;
  return engine_ok;
}

int write_exr(OutputState& state, const EncodeJob& job) {
  char name[32];
  // Frame 42 becomes "frame_000042.exr". Numbers above 999999 simply get longer, and the longest
  // int needs 22 bytes with the terminator, so the buffer holds them all.
  std::snprintf(name, sizeof name, "frame_%06d.exr", job.frame_number);
  const std::string path = base::path_join(state.path, name);
  if (exr_writer(path.c_str(), job.frame, state.width, state.height, state.exr_compression) != 0) {
    return engine_encode_error;
  }
  state.written_names.push_back(name);
  return engine_ok;
}

int close_exr(OutputState& state) {
  // Removes the folder only if this job made it and finished no frame in it; rmdir itself refuses
  // one that is not empty.
  if (state.created_directory && state.written_names.empty()) (void)::rmdir(state.path.c_str());
  state.created_directory = false;
  return engine_ok;
}

// Removes the files in directory that are temporary names of files `is_ours` accepts: left by
// a killed job, since this one holds the output's lock.
void remove_stale_temporaries(const std::string& directory, bool (*is_ours)(const std::string&, const std::string&),
                              const std::string& output) {
  std::vector<std::string> names;
  if (!base::list_directory(directory, names)) return;
  for (const std::string& name : names) {
    std::string final_name;
    // Both tests matter: the name must have the form of a temporary, and the final name inside it
    // must belong to this output. Temporaries of other outputs in the same directory are thereby
    // left alone.
    if (!base::is_temporary_name(name, &final_name) || !is_ours(final_name, output)) continue;
    const std::string path = base::path_join(directory, name);
    if (base::path_kind(path) != base::PathKind::file) continue;
    if (std::remove(path.c_str()) == 0) {
      base::diag("output: removed '%s', left by an interrupted job\n", path.c_str());
    }
  }
}

// "/a/b.mov" gives "/a", "/b.mov" gives "/", and a bare "b.mov" gives ".", so the result can be
// listed as a directory in each case.
std::string parent_directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A sequence owns its folder, so temporaries of any frame name in it are stale. A movie shares its
// parent directory with other files, so there only temporaries of exactly its own name qualify.
// The lambdas capture nothing, as they are passed as plain function pointers; the output's path
// reaches them as the second argument.
void remove_stale_output_temporaries(OutputKind kind, const std::string& output) {
  if (kind == OutputKind::dng_sequence) {
    remove_stale_temporaries(
        output, [](const std::string& name, const std::string&) { return is_dng_file_name(name); }, output);
  } else if (kind == OutputKind::exr_sequence) {
    remove_stale_temporaries(
        output, [](const std::string& name, const std::string&) { return is_exr_file_name(name); }, output);
  } else {
    remove_stale_temporaries(
        parent_directory(output),
        [](const std::string& name, const std::string& out) { return name == last_component(out); }, output);
  }
}

// Indexed by OutputKind.
const std::array<OutputWriter, 5> kWriters = {{
    {"DNG", check_dng_target, open_dng, write_dng, close_dng},
    {"BRAW", check_file_target, nullptr, nullptr, nullptr},
    {"CineForm", check_file_target, open_cineform, write_cineform, close_cineform},
    {"ProRes RAW", check_file_target, open_quicktime, write_quicktime, close_quicktime},
    {"EXR", check_exr_target, open_exr, write_exr, close_exr},
}};

// RGB clips have their own kinds.
OutputKind kind_of_job(const DenoiseParams& params, const ClipReader& reader) {
  // output_check and output_open both choose through this function, so the kind that was checked
  // is the kind that is opened.
  return reader.is_rgb ? rgb_output_kind_for(params.outputFormat)
                       : output_kind_for(params.outputFormat, int(reader.format));
}

// The enum value is the index, unchecked: a new OutputKind needs its entry in kWriters at the same
// position.
const OutputWriter& writer_for(OutputKind kind) { return kWriters[size_t(kind)]; }

// `name` with its last digit run advanced by `step`, or "" when it has none that fits.
std::string advance_number(const std::string& name, int step) {
  const size_t end = name.find_last_of("0123456789");
  if (end == std::string::npos) return "";
  // One past the last non-digit before the run. When the name starts with the run,
  // find_last_not_of gives npos and the sum wraps to 0.
  const size_t begin = name.find_last_not_of("0123456789", end) + 1;  // npos + 1 == 0
  const size_t width = end + 1 - begin;
  // Eighteen digits plus any int step fit in 64 bits, so neither stoull nor the addition can
  // overflow.
  if (width > 18) return "";
  const unsigned long long number = std::stoull(name.substr(begin, width)) + unsigned(step);
  char digits[32];
  // The old width is kept as a minimum: "A_0099.dng" advanced by 1 gives "A_0100.dng", while
  // "f9.dng" gives "f10.dng".
  std::snprintf(digits, sizeof digits, "%0*llu", int(width), number);
  return name.substr(0, begin) + digits + name.substr(end + 1);
}

}  // namespace

// An RGB clip goes to CineForm for format 5 and to EXR for every other value, including those that
// name a mosaic format.
OutputKind rgb_output_kind_for(int output_format) {
  return output_format == 5 ? OutputKind::cineform : OutputKind::exr_sequence;
}

OutputKind output_kind_for(int output_format, int clip_format) {
  switch (output_format) {
    case 1:
      return OutputKind::quicktime;
    case 2:
      return OutputKind::dng_sequence;
    case 3:
      return OutputKind::braw;
    case 5:
      return OutputKind::cineform;
    default:
      // No explicit format was recognised, so the output follows the source: DNG to DNG, BRAW to
      // BRAW, and the rest to QuickTime. A BRAW result has no writer here, and output_check then
      // refuses it.
      if (clip_format == dng_sequence) return OutputKind::dng_sequence;
      if (clip_format == braw) return OutputKind::braw;
      return OutputKind::quicktime;
  }
}

// Creates nothing, so it can be asked before a job starts; output_open runs it again under the
// lock. It goes from the general to the specific: arguments, input against output, whether the
// kind is built, then the kind's own target check.
int output_check(const char* input_path, const char* output_path, const ClipReader* reader,
                 const DenoiseParams* params) {
  if (!input_path || !output_path || !*output_path || !reader || !params) return engine_output_error;
  // Tested apart from overwriteOutput, which therefore does not permit writing over the source.
  if (clip_would_overwrite(input_path, output_path)) {
    base::diag("output: '%s' would overwrite the input '%s'\n", output_path, input_path);
    return engine_output_error;
  }
  const OutputWriter& writer = writer_for(kind_of_job(*params, *reader));
  if (!writer.open) {
    base::diag("output: %s output is not available in this build\n", writer.name);
    return engine_output_error;
  }
  return writer.check(OpenRequest{input_path, output_path, reader, params}, params->overwriteOutput != 0);
}

// Takes the lock, checks, clears stale temporaries, fills in the state and opens the writer, in
// that order. A refusal by the check or a failure of the writer puts *state back to its default,
// so the caller has nothing to close.
int output_open(OutputState* state, const char* input_path, const char* output_path, const ClipReader* reader,
                const DenoiseParams* params) {
  if (!state) return engine_output_error;
  *state = OutputState{};
  if (!input_path || !output_path || !*output_path || !reader || !params) return engine_output_error;
  // Locked before the checks: what they find stays true while this job runs.
  const std::string lock_path = output_lock_path(output_path);
  switch (state->lock.acquire(lock_path)) {
    case base::ExclusiveLock::Status::held:
      break;
    case base::ExclusiveLock::Status::busy:
      base::diag("output: '%s' is in use by another job (it holds '%s')\n", output_path, lock_path.c_str());
      return engine_output_error;
    case base::ExclusiveLock::Status::failed:
      // Where the output's folder is missing no job can write; the writer names the output.
      if (errno == ENOENT || errno == ENOTDIR) break;
      base::diag("output: cannot lock '%s': %s\n", lock_path.c_str(), std::strerror(errno));
      return engine_output_error;
  }
  const int allowed = output_check(input_path, output_path, reader, params);
  if (allowed != engine_ok) {
    *state = OutputState{};
    return allowed;
  }
  state->kind = kind_of_job(*params, *reader);
  state->rgb_frames = reader->is_rgb != 0;
  // After the checks, so a refused job deletes nothing, and before the writer opens, so the job's
  // own temporaries cannot be among those removed.
  remove_stale_output_temporaries(state->kind, output_path);
  const OutputWriter& writer = writer_for(state->kind);
  // These fields have to be set before the writer's open, which reads the size and, for CineForm,
  // sizes its planes from it.
  state->path = output_path;
  state->width = reader->width;
  state->height = reader->height;
  const int result = writer.open(*state, OpenRequest{input_path, output_path, reader, params});
  if (result != engine_ok) *state = OutputState{};
  return result;
}

std::string output_lock_path(const std::string& output_path) {
  // Trailing slashes are dropped so that "out" and "out/" share the lock "out.lock", beside the
  // output and not inside it. The size test keeps "/" from becoming empty.
  std::string path = output_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + ".lock";
}

int output_write_frame(OutputState* state, const EncodeJob* job) {
  if (!state || !job || !job->frame) return engine_encode_error;
  const OutputWriter& writer = writer_for(state->kind);
  return writer.write ? writer.write(*state, *job) : engine_encode_error;
}

// Finishes the writer but keeps the rest of the state, the lock included. The result matters, as a
// movie can still fail here after all its frames were written.
int output_close(OutputState* state) {
  if (!state) return engine_ok;
  const OutputWriter& writer = writer_for(state->kind);
  return writer.close ? writer.close(*state) : engine_ok;
}

void carry_source_metadata(MovWriter* writer, const char* input_path, const ClipReader& reader) {
  if (reader.format == prores_raw_mov) {
    // A source without metadata atoms is still a valid source; the copy reports what it finds.
    (void)mov_writer_copy_metadata(writer, input_path);
  } else if (reader.format == dng_sequence) {
    float r_over_g = 1.0f, b_over_g = 1.0f;
    // The gains are written only if the probe succeeds; otherwise the movie gets no white balance
    // from here, not a neutral 1.0 pair.
    if (clip_probe_wb(input_path, &r_over_g, &b_over_g) == 0) {
      (void)mov_writer_set_white_balance(writer, r_over_g, b_over_g);  // refuses only gains no camera gives
    }
  }
}

int output_remove_old_frames(const OutputState* state, const char* input_path) {
  const bool dng = state && state->kind == OutputKind::dng_sequence;
  // With no frame written there is nothing to replace the old clip, so its files stay. Movies have
  // no old frames to remove.
  if (!state || (!dng && state->kind != OutputKind::exr_sequence) || state->written_names.empty()) return engine_ok;
  const std::set<std::string> keep(state->written_names.begin(), state->written_names.end());
  int result = engine_ok;
  // The names are collected before the loop starts, so deleting files does not disturb the
  // listing.
  for (const std::string& name : dng ? dng_frames_in(state->path) : exr_frames_in(state->path)) {
    const std::string path = base::path_join(state->path, name);
    // Spares the frames just written and the file given as input, should it lie in the same
    // folder.
    if (keep.count(name) || (input_path && base::same_place(path, input_path))) continue;
    if (std::remove(path.c_str()) != 0) {
      base::diag("output: cannot remove '%s' of the clip this one replaces\n", path.c_str());
      // The loop goes on after a failure, so one stubborn file does not keep the others; the error
      // is returned at the end.
      result = engine_encode_error;
    }
  }
  return result;
}

// Output frames keep the names of their source files. An index past the end continues the
// numbering of the last name: with three files ending in "A_0007.dng", index 4 is 4 - 2 = 2 steps
// on, "A_0009.dng". A negative index, an empty list or a last name without a usable number falls
// back to the generic sequence name.
std::string dng_frame_name(const OutputState* state, int index) {
  const int count = state ? int(state->source_files.size()) : 0;
  if (index >= 0 && index < count) return last_component(state->source_files[size_t(index)]);
  if (index >= count && count > 0) {
    const std::string name = advance_number(last_component(state->source_files.back()), index - (count - 1));
    if (!name.empty()) return name;
  }
  return dng_sequence_file_name(index);
}

int output_format_available(int output_format, int clip_format) {
  // Asks for the mosaic kinds only; what an RGB clip can be written to is decided by
  // rgb_output_kind_for.
  const OutputKind kind = output_kind_for(output_format, clip_format);
  if (!writer_for(kind).open) return 0;
  // DNG frames are written on the source's own first file as template.
  return kind != OutputKind::dng_sequence || clip_format == dng_sequence;
}

void mosaic_to_cineform_planes(const uint16_t* frame, int width, int height, int shift, uint16_t* luma, uint16_t* cb,
                               uint16_t* cr) {
  const size_t w = size_t(width);
  // A row writes only its own luma and chroma rows and reads just the input, so the ranges can run
  // in parallel without locking.
  base::parallel_for_ranges(size_t(height), 16, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      // Row -1 mirrors to row 1 and row H to H - 2. The step of two keeps the row's parity, and
      // with it the RGGB phase; repeating the edge row would put red where blue is expected. The
      // frame needs at least two rows and two columns.
      const size_t above = y == 0 ? 1 : y - 1;
      const size_t below = y + 1 == size_t(height) ? size_t(height) - 2 : y + 1;
      const uint16_t* rows[3] = {frame + above * w, frame + y * w, frame + below * w};
      // Column -1 mirrors to 1 and column W to W - 2, keeping each site's colour.
      const auto at = [&](int row, ptrdiff_t x) {
        if (x < 0) x = 1;
        if (x >= ptrdiff_t(width)) x = ptrdiff_t(width) - 2;
        // A shift of 4 takes 65535 to 4095; the minimum holds the 12-bit range when a smaller
        // shift is given.
        return int(std::min<uint16_t>(uint16_t(rows[row][x] >> shift), 4095));
      };
      const auto A = [&](ptrdiff_t x) { return at(0, x); };
      const auto M = [&](ptrdiff_t x) { return at(1, x); };
      const auto D = [&](ptrdiff_t x) { return at(2, x); };
      for (ptrdiff_t x = 0; x < ptrdiff_t(width); x += 2) {
        // Index 0 is the left pixel of the pair and 1 the right one. Even rows hold red then
        // green, odd rows green then blue.
        int g[2], r[2], b[2];
        if (y % 2 == 0) {
          g[0] = (M(x + 1) + D(x)) >> 1, r[0] = M(x), b[0] = D(x + 1);
          g[1] = M(x + 1), r[1] = (M(x) + M(x + 2)) >> 1, b[1] = (D(x - 1) + D(x + 1)) >> 1;
        } else {
          // Each colour from the nearest sites of that colour: red from the rows above and below.
          g[0] = (A(x + 1) + M(x)) >> 1, r[0] = (A(x) + D(x)) >> 1, b[0] = M(x + 1);
          g[1] = (M(x) + M(x + 2)) >> 1, r[1] = (A(x) + A(x + 2)) >> 1, b[1] = M(x + 1);
        }
        int cbs = 0, crs = 0;
        for (int i = 0; i < 2; ++i) {
          // Rec. 709 weights, which add up to 1, so a full-scale white stays within 12 bits. The
          // chroma factors are 1 / (2 * (1 - weight)) and fill the range: pure blue of 4095 has Y
          // = 295, and 2048 + int(0.5389 * 3800) = 4095.
          const int Y = std::clamp(int(0.7152f * float(g[i]) + 0.2126f * float(r[i]) + 0.0722f * float(b[i])), 0, 4095);
          cbs += std::clamp(2048 + int(0.5389f * float(b[i] - Y)), 0, 4095);
          crs += std::clamp(2048 + int(0.635f * float(r[i] - Y)), 0, 4095);
          luma[y * w + size_t(x) + size_t(i)] = uint16_t(Y >> 2);
        }
        // The first shift averages the pair's two values, the second goes from 12 to 10 bits: two
        // neutral pixels give 4096, then 2048, then 512.
        cb[y * (w / 2) + size_t(x) / 2] = uint16_t((cbs >> 1) >> 2);
        cr[y * (w / 2) + size_t(x) / 2] = uint16_t((crs >> 1) >> 2);
      }
    }
  });
}

void rgb_to_cineform_planes(const uint16_t* rgb, int width, int height, uint16_t* luma, uint16_t* cb, uint16_t* cr) {
  const size_t w = size_t(width), plane = w * size_t(height);
  base::parallel_for_ranges(size_t(height), 16, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      // The input is planar, all of red, then green, then blue, each plane width * height samples
      // without padding.
      const uint16_t* r = rgb + y * w;
      const uint16_t* g = r + plane;
      const uint16_t* b = g + plane;
      for (size_t x = 0; x + 1 < w; x += 2) {
        const auto luma_of = [&](size_t i) {
          return int(0.2126f * float(r[i]) + 0.7152f * float(g[i]) + 0.0722f * float(b[i]));
        };
        // Chroma is the difference between the pair's average colour and its average luma,
        // computed once per pair; the mosaic conversion instead averages two finished chroma
        // values.
        const int y0v = luma_of(x), y1v = luma_of(x + 1), mean = (y0v + y1v) / 2;
        const int cbv = 32768 + int(0.5389f * float(((int(b[x]) + b[x + 1]) >> 1) - mean));
        const int crv = 32768 + int(0.635f * float(((int(r[x]) + r[x + 1]) >> 1) - mean));
        // From 16 to 10 bits: 65535 becomes 1023, and the neutral chroma of 32768 becomes 512, the
        // same scale as the mosaic conversion gives.
        luma[y * w + x] = uint16_t(std::clamp(y0v, 0, 65535) >> 6);
        luma[y * w + x + 1] = uint16_t(std::clamp(y1v, 0, 65535) >> 6);
        cb[y * (w / 2) + x / 2] = uint16_t(std::clamp(cbv, 0, 65535) >> 6);
        cr[y * (w / 2) + x / 2] = uint16_t(std::clamp(crv, 0, 65535) >> 6);
      }
    }
  });
}
