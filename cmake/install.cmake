# Install rules for `cmake --install`.
#
# A wheel build (scikit-build-core sets SKBUILD) installs the module alone,
# at the root of the wheel's platform library folder, where `import tarnex`
# finds it.
#
# Any other build installs the shared object for native callers:
#   <libdir>/tarnex<EXT_SUFFIX>        the library (it is the Python module too)
#   <libdir>/libtarnex.so              a link to it, for -ltarnex
#   <includedir>/tarnex.h, tarnex/*.h  the public headers
#   <libdir>/pkgconfig/tarnex.pc       for pkg-config (relocatable; the build
#                                      directory has tarnex-uninstalled.pc)
#   <libdir>/cmake/tarnex/             tarnexConfig.cmake, its version file and
#                                      the imported target tarnex::tarnex
# The library leaves the interpreter's symbols to the program that loads it,
# so a native program links libpython too: tarnex.pc lists it in Libs, and
# the imported target carries Python::Python (found again by the config file,
# preferring the interpreter the library was built for).  Neither <libdir>
# nor the interpreter's library folder need be one the loader searches, so
# both give the program a run path for the two: tarnex.pc in Libs, the
# imported target in its link options.
#
# The top-level CMakeLists.txt includes this file after the `tarnex` target
# is defined.
include_guard(GLOBAL)
if(NOT TARGET tarnex)
  message(FATAL_ERROR "cmake/install.cmake: include it after the tarnex target is defined")
endif()

if(SKBUILD)
  install(TARGETS tarnex LIBRARY DESTINATION .)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_target_property(_tarnex_suffix tarnex SUFFIX)
set(TARNEX_LIBRARY_FILE "tarnex${_tarnex_suffix}")
set(TARNEX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/tarnex")

# ---------------------------------------------------------------- the interpreter
# What a native program must link: the shared libpython of the interpreter
# the module was built for, as sysconfig describes it.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import sysconfig as s; v = s.get_config_var; print(v('LIBDIR')); print(v('LDVERSION') or v('VERSION'))"
  OUTPUT_VARIABLE _tarnex_py OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _tarnex_py_rc)
if(NOT _tarnex_py_rc EQUAL 0)
  message(FATAL_ERROR "cmake/install.cmake: cannot ask ${Python_EXECUTABLE} for its library")
endif()
string(REPLACE "\n" ";" _tarnex_py "${_tarnex_py}")
list(GET _tarnex_py 0 TARNEX_PYTHON_LIBDIR)
list(GET _tarnex_py 1 TARNEX_PYTHON_LDVERSION)
set(TARNEX_PYTHON_MAJOR_MINOR "${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}")

# ---------------------------------------------------------------- library and headers
# (the target's include directory for installed use is set where it is defined)
install(TARGETS tarnex EXPORT tarnexTargets LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
target_link_libraries(tarnex INTERFACE $<INSTALL_INTERFACE:Python::Python>)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_tarnex_installed_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(_tarnex_installed_libdir "$<INSTALL_PREFIX>/${CMAKE_INSTALL_LIBDIR}")
endif()
target_link_options(tarnex INTERFACE
  "$<INSTALL_INTERFACE:LINKER:-rpath,${_tarnex_installed_libdir}>"
  "$<INSTALL_INTERFACE:LINKER:-rpath,${TARNEX_PYTHON_LIBDIR}>")

file(CREATE_LINK "${TARNEX_LIBRARY_FILE}" "${CMAKE_CURRENT_BINARY_DIR}/libtarnex.so" SYMBOLIC)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/libtarnex.so" DESTINATION "${CMAKE_INSTALL_LIBDIR}")

install(FILES "${PROJECT_SOURCE_DIR}/include/tarnex.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/tarnex/"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tarnex" FILES_MATCHING PATTERN "*.h")

# ---------------------------------------------------------------- pkg-config
# The prefix is found from the file's own place, so the tree may be moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TARNEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TARNEX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _tarnex_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" _tarnex_up "${_tarnex_up}")
  set(TARNEX_PC_PREFIX "\${pcfiledir}/${_tarnex_up}")
  set(TARNEX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TARNEX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TARNEX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/tarnex.pc" @ONLY CONTENT
[=[prefix=@TARNEX_PC_PREFIX@
libdir=@TARNEX_PC_LIBDIR@
includedir=@TARNEX_PC_INCLUDEDIR@
pythonlibdir=@TARNEX_PYTHON_LIBDIR@

Name: tarnex
Description: Double-complex sparse products, Pade matrix exponential and dense solvers (by-address routines)
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} -ltarnex -L${pythonlibdir} -lpython@TARNEX_PYTHON_LDVERSION@ -Wl,-rpath,${libdir} -Wl,-rpath,${pythonlibdir}
]=])
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tarnex.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
# The same for the build tree, uninstalled: pkg-config prefers
# tarnex-uninstalled.pc when PKG_CONFIG_PATH holds the build directory.
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/tarnex-uninstalled.pc" @ONLY CONTENT
[=[libdir=@CMAKE_CURRENT_BINARY_DIR@
includedir=@PROJECT_SOURCE_DIR@/include
pythonlibdir=@TARNEX_PYTHON_LIBDIR@

Name: tarnex
Description: Double-complex sparse products, Pade matrix exponential and dense solvers (build tree)
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} -ltarnex -L${pythonlibdir} -lpython@TARNEX_PYTHON_LDVERSION@ -Wl,-rpath,${libdir} -Wl,-rpath,${pythonlibdir}
]=])

# ---------------------------------------------------------------- CMake package
install(EXPORT tarnexTargets NAMESPACE tarnex:: DESTINATION "${TARNEX_CMAKE_DIR}")
set(PACKAGE_INIT "@PACKAGE_INIT@")  # left for configure_package_config_file
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/tarnexConfig.cmake.in" @ONLY CONTENT
[=[# tarnex: imported target tarnex::tarnex (the shared object, its headers and
# the interpreter library it needs).
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
if(NOT TARGET Python::Python)
  # The interpreter the library was built for, unless the caller chose one.
  if(NOT DEFINED Python_EXECUTABLE AND NOT DEFINED Python_ROOT_DIR
     AND EXISTS "@Python_EXECUTABLE@")
    set(Python_EXECUTABLE "@Python_EXECUTABLE@")
  endif()
  find_dependency(Python @TARNEX_PYTHON_MAJOR_MINOR@ EXACT COMPONENTS Development.Embed)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/tarnexTargets.cmake")
check_required_components(tarnex)
]=])
configure_package_config_file("${CMAKE_CURRENT_BINARY_DIR}/tarnexConfig.cmake.in"
                              "${CMAKE_CURRENT_BINARY_DIR}/tarnexConfig.cmake"
                              INSTALL_DESTINATION "${TARNEX_CMAKE_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/tarnexConfigVersion.cmake"
                                 VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tarnexConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/tarnexConfigVersion.cmake"
        DESTINATION "${TARNEX_CMAKE_DIR}")
