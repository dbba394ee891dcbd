// The fuzz bodies: each takes one input as libFuzzer hands it over and feeds it to one parser
// the way the program would meet it. The libFuzzer executables call them, and the regression
// test replays saved inputs through the same functions. Every body returns 0; a fault shows
// as a crash, a sanitizer report or a broken contract (abort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

int fuzz_dng_parse(const uint8_t* data, size_t size);
int fuzz_dng_read(const uint8_t* data, size_t size);
int fuzz_ljpeg(const uint8_t* data, size_t size);
int fuzz_quicktime(const uint8_t* data, size_t size);
int fuzz_mov_wb(const uint8_t* data, size_t size);
int fuzz_prores_raw_dec(const uint8_t* data, size_t size);
int fuzz_hotpixel_profile(const uint8_t* data, size_t size);
int fuzz_dncnn_weights(const uint8_t* data, size_t size);
int fuzz_flow_file(const uint8_t* data, size_t size);
int fuzz_dng_writer(const uint8_t* data, size_t size);
int fuzz_cineform_dec(const uint8_t* data, size_t size);
int fuzz_cineform_mov(const uint8_t* data, size_t size);

namespace fuzz {

struct Target {
  const char* name;  // also the folder of its corpus and regression inputs
  int (*body)(const uint8_t*, size_t);
};

inline constexpr Target kTargets[] = {
    {"dng_parse", fuzz_dng_parse},
    {"dng_read", fuzz_dng_read},
    {"ljpeg", fuzz_ljpeg},
    {"quicktime", fuzz_quicktime},
    {"mov_wb", fuzz_mov_wb},
    {"prores_raw_dec", fuzz_prores_raw_dec},
    {"hotpixel_profile", fuzz_hotpixel_profile},
    {"dncnn_weights", fuzz_dncnn_weights},
    {"flow_file", fuzz_flow_file},
    {"dng_writer", fuzz_dng_writer},
    {"cineform_dec", fuzz_cineform_dec},
    {"cineform_mov", fuzz_cineform_mov},
};

// Aborts when a parser breaks what its header promises, so the fuzzer reports it as a crash.
void require(bool condition, const char* what);

// A file of this name in a private scratch folder (tmpfs when there is one), holding the
// bytes; for parsers that only read paths. The folder goes when the process exits.
[[nodiscard]] const char* scratch_file(const char* name, std::span<const uint8_t> bytes);
// The scratch folder itself.
[[nodiscard]] const char* scratch_directory();

}  // namespace fuzz

// The libFuzzer entry point of one body, compiled only into that body's fuzzer.
#ifdef QUENRA_LIBFUZZER
#define QUENRA_FUZZ_ENTRY(body) \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return body(data, size); }
#else
#define QUENRA_FUZZ_ENTRY(body)
#endif
