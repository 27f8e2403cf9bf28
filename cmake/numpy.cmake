# NumPy of the interpreter the modules are built for.
#
#   tarnex_find_numpy(<python>)
#
# sets NUMPY_VERSION, NUMPY_INCLUDE_DIR (NumPy's C headers) and
# F2PY_RUNTIME_DIR (the folder of f2py's fortranobject.c) in the caller's
# scope, and TARNEX_MODULE: whether the `tarnex` module (and library) is
# built, after TARNEX_BUILD_MODULE and the NumPy found.
#
# The two compiled modules ask different things of NumPy:
#   tarnex                binds NumPy 1.x's ABI (1.16 to 1.26) and embeds its
#                         f2py runtime: it needs a NumPy 1.x here.
#   tarnex_tools._native  uses NumPy's C API down to 1.16 only
#                         (binding/tools/native_module.cpp), so it builds with
#                         any NumPy from 1.16 on; built with NumPy 2 it
#                         imports under 1.16 to 1.x and 2.x alike.
# TARNEX_BUILD_MODULE=ON (the default) stops the configuration on a NumPy 2,
# naming what was found and what to do; AUTO (the wheel's setting) leaves
# `tarnex` out then and builds _native alone.  A NumPy older than 1.16, or
# one that does not import, stops the configuration in every case, rather
# than the build later.
#
# numpy.f2py.get_include() is newer than NumPy 1.16; the runtime has always
# lived in the package's src folder.
include_guard(GLOBAL)

function(tarnex_find_numpy python)
  execute_process(
    COMMAND "${python}" -c
            "import os, numpy; print(numpy.__version__); import numpy.f2py; print(numpy.get_include()); print(numpy.f2py.get_include() if hasattr(numpy.f2py, 'get_include') else os.path.join(os.path.dirname(numpy.f2py.__file__), 'src'))"
    OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc)
  string(REPLACE "\n" ";" lines "${out}")
  if(TARNEX_BUILD_MODULE STREQUAL "ON")
    set(needs "tarnex needs NumPy 1.16 to 1.x")
    set(remedy "Install NumPy 1.x for it (${python} -m pip install 'numpy<2'), or configure"
               " with -DPython_EXECUTABLE=<a python whose NumPy is 1.16 to 1.x>;"
               " -DTARNEX_BUILD_MODULE=AUTO builds tarnex_tools._native alone under NumPy 2.")
  else()
    set(needs "tarnex_tools needs NumPy 1.16 or later")
    set(remedy "Install NumPy for it (${python} -m pip install numpy), or configure"
               " with -DPython_EXECUTABLE=<a python whose NumPy is 1.16 or later>.")
  endif()
  set(version "")
  if(lines)
    list(POP_FRONT lines version)
  endif()
  if(version AND version VERSION_LESS 1.16)
    message(FATAL_ERROR "${needs}, but ${python} has NumPy ${version}. " ${remedy})
  endif()
  if(version AND NOT version MATCHES "^1\\." AND TARNEX_BUILD_MODULE STREQUAL "ON")
    message(FATAL_ERROR "${needs}, but ${python} has NumPy ${version}. " ${remedy})
  endif()
  if(NOT rc EQUAL 0)
    string(REGEX REPLACE ".*\n" "" err "${err}")  # the exception's line
    message(FATAL_ERROR "${needs}, but ${python} cannot import it (${err}). " ${remedy})
  endif()
  list(GET lines 0 include_dir)
  list(GET lines 1 f2py_dir)
  if(version MATCHES "^1\\." AND NOT TARNEX_BUILD_MODULE STREQUAL "OFF")
    set(module ON)
  else()
    set(module OFF)
  endif()
  message(STATUS "NumPy ${version}")
  message(STATUS "NumPy headers: ${include_dir}")
  if(module)
    message(STATUS "f2py runtime:  ${f2py_dir}")
  elseif(TARNEX_BUILD_MODULE STREQUAL "OFF")
    message(STATUS "tarnex: not built (TARNEX_BUILD_MODULE=OFF); tarnex_tools._native alone")
  else()
    message(STATUS "tarnex: not built (it binds NumPy 1.x's ABI; this is NumPy ${version});"
                   " tarnex_tools._native alone, for NumPy 1.16 and later")
  endif()
  set(NUMPY_VERSION "${version}" PARENT_SCOPE)
  set(NUMPY_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
  set(F2PY_RUNTIME_DIR "${f2py_dir}" PARENT_SCOPE)
  set(TARNEX_MODULE ${module} PARENT_SCOPE)
endfunction()
