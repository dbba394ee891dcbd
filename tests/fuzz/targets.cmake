# The fuzz targets, shared by the libFuzzer build (tests/fuzz) and the regression test (tests/).
set(QUENRA_FUZZ_TARGETS
  dng_parse dng_read ljpeg quicktime mov_wb prores_raw_dec hotpixel_profile dncnn_weights flow_file dng_writer
  cineform_dec cineform_mov)
# The library each target's parser lives in.
set(QUENRA_FUZZ_LIB_hotpixel_profile quenra_engine)
set(QUENRA_FUZZ_LIB_dncnn_weights quenra_filters)
set(QUENRA_FUZZ_LIB_flow_file quenra_filters)
set(QUENRA_FUZZ_BODIES ${CMAKE_CURRENT_LIST_DIR}/scratch.cpp)
foreach(target IN LISTS QUENRA_FUZZ_TARGETS)
  list(APPEND QUENRA_FUZZ_BODIES ${CMAKE_CURRENT_LIST_DIR}/fuzz_${target}.cpp)
endforeach()
