# Address and undefined-behaviour sanitizers for the whole build: the shared
# object (and the f2py runtime compiled into it), the native tests, the
# examples and the benchmarks.
#
#   cmake -DTARNEX_SANITIZE=ON ...
#
# The flags are added to the directory, so the top-level CMakeLists.txt
# includes this file right after project(), before any target is defined.
#
# Running the Python module of such a build needs the ASan runtime loaded
# first: LD_PRELOAD="$(c++ -print-file-name=libasan.so)" python ...
include_guard(GLOBAL)

option(TARNEX_SANITIZE "Build with -fsanitize=address,undefined (tests and debugging only)" OFF)

if(TARNEX_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "TARNEX_SANITIZE needs GCC or Clang, not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(TARNEX_SANITIZE_FLAGS
      -fsanitize=address,undefined
      # every report of undefined behaviour is an error, not a warning
      -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer
      # keep line numbers in the reports of an optimised build
      -g)
  add_compile_options(${TARNEX_SANITIZE_FLAGS})
  # GCC 12 stops with an internal compiler error on the vectorised kernels
  # of the indefinite solves at -O3 with the undefined-behaviour checks;
  # -O2 builds them and still optimises what the checks see.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<CONFIG:Release>:-O2>)
  endif()
  add_link_options(-fsanitize=address,undefined)
  message(STATUS "Sanitizers: ${TARNEX_SANITIZE_FLAGS}")
endif()
