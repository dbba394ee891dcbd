// TIFF/DNG tag numbers shared by the DNG reader, the TIFF writer, fixtures and benches.
#pragma once

#include <cstdint>

namespace tiff {

enum TiffTag : uint16_t {
  new_subfile_type = 254,
  image_width = 256,
  image_length = 257,
  bits_per_sample = 258,
  compression = 259,
  photometric_interpretation = 262,
  make = 271,
  model = 272,
  strip_offsets = 273,
  orientation = 274,
  samples_per_pixel = 277,
  rows_per_strip = 278,
  strip_byte_counts = 279,
  planar_configuration = 284,
  tile_width = 322,
  tile_length = 323,
  tile_offsets = 324,
  tile_byte_counts = 325,
  sub_ifds = 330,
  cfa_repeat_pattern_dim = 33421,
  cfa_pattern = 33422,
  dng_version = 50706,
  dng_backward_version = 50707,
  unique_camera_model = 50708,
  cfa_plane_color = 50710,
  cfa_layout = 50711,
  black_level = 50714,
  white_level = 50717,
  color_matrix_1 = 50721,
  as_shot_neutral = 50728,
  calibration_illuminant_1 = 50778,
  // Read for the black levels per CFA site and for the camera probe.
  recommended_exposure_index = 34866,
  iso_speed = 34867,
  black_level_repeat_dim = 50713,
  black_level_delta_h = 50715,
  black_level_delta_v = 50716,
  // tags whose values are offsets into the file
  free_offsets = 288,
  free_byte_counts = 289,
  global_parameters_ifd = 400,
  jpeg_interchange_format = 513,
  jpeg_interchange_format_length = 514,
  exif_ifd = 34665,
  gps_ifd = 34853,
  interoperability_ifd = 40965,
  dng_private_data = 50740,
  extra_camera_profiles = 50933,
  // tags of the Exif IFD and, last, of the GPS IFD (numbered within that IFD)
  exposure_time = 33434,
  iso_speed_ratings = 34855,
  date_time_original = 36867,
  maker_note = 37500,
  lens_model = 42036,
  gps_latitude = 2,
};

}  // namespace tiff
