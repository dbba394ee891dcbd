# Checks the include graph of the libraries: who may include whom, and that across modules
# only faces are included. Run as cmake -DSOURCE_DIR=<project root> -P include_graph.cmake;
# prints one line per offending include and fails when there is any.
#
# A module's face is what lies under <module>/include/<module>/; filters/ has no face folder
# yet, so any of its headers counts as one.

cmake_minimum_required(VERSION 3.25)

# module: the modules its files may include (itself always).
set(allowed_base "")
set(allowed_codecs "base")
set(allowed_formats "base;codecs")
set(allowed_synthetic "base;codecs;formats")
set(allowed_filters "base")
set(allowed_engine "base;codecs;formats;synthetic;filters")
set(allowed_cli "engine")
set(allowed_app "engine")
set(modules base codecs formats synthetic filters engine cli app)

set(problems 0)
foreach(module IN LISTS modules)
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${module}/*.h" "${SOURCE_DIR}/${module}/*.cpp"
       "${SOURCE_DIR}/${module}/*.cu")
  foreach(source IN LISTS sources)
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^#include \"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "/")
        continue()  # a header beside the file
      endif()
      string(REGEX REPLACE "/.*" "" target "${header}")
      if(target STREQUAL module)
        continue()
      endif()
      if(NOT target IN_LIST allowed_${module})
        message("${source}: includes ${header}: ${module}/ may not include ${target}/")
        math(EXPR problems "${problems} + 1")
      elseif(NOT target STREQUAL "filters" AND NOT EXISTS "${SOURCE_DIR}/${target}/include/${header}")
        message("${source}: includes ${header}, which is not in the face of ${target}/")
        math(EXPR problems "${problems} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems GREATER 0)
  message(FATAL_ERROR "${problems} include(s) against the module graph")
endif()
