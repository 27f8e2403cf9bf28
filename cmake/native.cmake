# The package's compiled module tarnex_tools._native (binding/tools/): the
# library's numerical code (the sources and per-target kernels of the
# `tarnex` module, compiled in again), the module's own sources, and its
# row loops built once per instruction set.  Only the module's entry point
# is exported; every other symbol stays inside it, so the two modules and
# any LAPACK in the process never bind to each other's routines.
#
# The build tree gets it as <build>/tarnex_tools/_native<EXT_SUFFIX>, where
# tarnex_tools/__init__.py finds it when the package folder has none (so
# PYTHONPATH=build:. works); a wheel (scikit-build-core) installs it inside
# the package.
#
# It needs no `tarnex` target: built against NumPy 2's headers it imports
# under NumPy 1.16 to 2.x (binding/tools/native_module.cpp sets the oldest
# NumPy it targets), whether or not the build has `tarnex` too.
#
# The top-level CMakeLists.txt includes this file after
# TARNEX_NUMERIC_SOURCES, tarnex_isa_kernels and TARNEX_EXT_SUFFIX.
include_guard(GLOBAL)

set(TARNEX_TOOLS_SOURCES
    ${PROJECT_SOURCE_DIR}/binding/tools/native_module.cpp
    ${PROJECT_SOURCE_DIR}/binding/tools/arguments.cpp
    ${PROJECT_SOURCE_DIR}/binding/tools/csr_operator.cpp
    ${PROJECT_SOURCE_DIR}/binding/tools/lanczos_step.cpp
    ${PROJECT_SOURCE_DIR}/binding/tools/pade.cpp
    ${PROJECT_SOURCE_DIR}/binding/tools/vector_ops.cpp
    ${PROJECT_SOURCE_DIR}/binding/tools/worker_pool.cpp)
set(TARNEX_TOOLS_ISA_SOURCES
    ${PROJECT_SOURCE_DIR}/binding/tools/csr_kernels.isa.cpp
    ${PROJECT_SOURCE_DIR}/binding/tools/vector_kernels.isa.cpp)
tarnex_isa_kernels(tarnex_tools_isa_kernels ${TARNEX_TOOLS_ISA_SOURCES})

add_library(tarnex_tools_native MODULE
  ${TARNEX_NUMERIC_SOURCES} ${TARNEX_TOOLS_SOURCES}
  $<TARGET_OBJECTS:tarnex_isa_kernels> $<TARGET_OBJECTS:tarnex_tools_isa_kernels>)
target_include_directories(tarnex_tools_native PRIVATE
  ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${NUMPY_INCLUDE_DIR})
find_package(Threads REQUIRED)
target_link_libraries(tarnex_tools_native PRIVATE Python::Module ${BLAS_LIBRARIES} Threads::Threads m)
target_compile_options(tarnex_tools_native PRIVATE ${TARNEX_NUMERIC_FLAGS} -Wall -Wextra)
set_target_properties(tarnex_tools_native PROPERTIES
  OUTPUT_NAME _native PREFIX "" SUFFIX "${TARNEX_EXT_SUFFIX}"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tarnex_tools"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/binding/tools/exports.map)
target_link_options(tarnex_tools_native PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/binding/tools/exports.map
  -Wl,-Bsymbolic)

if(SKBUILD)
  install(TARGETS tarnex_tools_native LIBRARY DESTINATION tarnex_tools)
endif()
