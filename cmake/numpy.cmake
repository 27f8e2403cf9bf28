# NumPy of the interpreter the module is built for.
#
#   tarnex_find_numpy(<python>)
#
# sets NUMPY_VERSION, NUMPY_INCLUDE_DIR (NumPy's C headers) and
# F2PY_RUNTIME_DIR (the folder of f2py's fortranobject.c) in the caller's
# scope.  The module binds NumPy 1.x's ABI (1.16 to 1.26): any other NumPy,
# or one that does not import, stops the configuration here, naming what was
# found and what to do, rather than the build later.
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
  set(remedy "Install NumPy 1.x for it (${python} -m pip install 'numpy<2'), or configure"
             " with -DPython_EXECUTABLE=<a python whose NumPy is 1.16 to 1.x>.")
  set(version "")
  if(lines)
    list(POP_FRONT lines version)
  endif()
  if(version AND (version VERSION_LESS 1.16 OR NOT version MATCHES "^1\\."))
    message(FATAL_ERROR "tarnex needs NumPy 1.16 to 1.x, but ${python} has NumPy"
                        " ${version}. " ${remedy})
  endif()
  if(NOT rc EQUAL 0)
    string(REGEX REPLACE ".*\n" "" err "${err}")  # the exception's line
    message(FATAL_ERROR "tarnex needs NumPy 1.16 to 1.x, but ${python} cannot import"
                        " it (${err}). " ${remedy})
  endif()
  list(GET lines 0 include_dir)
  list(GET lines 1 f2py_dir)
  message(STATUS "NumPy ${version}")
  message(STATUS "NumPy headers: ${include_dir}")
  message(STATUS "f2py runtime:  ${f2py_dir}")
  set(NUMPY_VERSION "${version}" PARENT_SCOPE)
  set(NUMPY_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
  set(F2PY_RUNTIME_DIR "${f2py_dir}" PARENT_SCOPE)
endfunction()
