# The package's compiled module tarnex_tools._native: the rooms
# tarnex_core (common/, dense/, expm/) and tarnex_operators (operators/: the
# sparse operators, their row kernels, the thread pool, the vector
# operations, the fused Lanczos step), and the module's glue in
# binding/tools/.  The store (sparse/, tarnex_store) is not in it: the
# module has no `cmat_` and no products' plans of its own, and a native
# test checks its symbols (tests/native/check_native_symbols.cmake).  Only
# the module's entry point is exported; every other symbol stays inside
# it, so the two modules and any LAPACK in the process never bind to each
# other's routines.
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
# The top-level CMakeLists.txt includes this file after tarnex_room,
# tarnex_core and TARNEX_EXT_SUFFIX.
include_guard(GLOBAL)

find_package(Threads REQUIRED)
tarnex_room(tarnex_operators
  SOURCES operators/csr_operator.cpp operators/lanczos_step.cpp operators/vector_ops.cpp
          operators/worker_pool.cpp
  ISA_SOURCES operators/csr_kernels.isa.cpp operators/vector_kernels.isa.cpp)

add_library(tarnex_tools_native MODULE
  ${PROJECT_SOURCE_DIR}/binding/tools/native_module.cpp ${PROJECT_SOURCE_DIR}/binding/tools/arguments.cpp)
target_include_directories(tarnex_tools_native PRIVATE
  ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${NUMPY_INCLUDE_DIR})
target_link_libraries(tarnex_tools_native PRIVATE tarnex_core tarnex_operators Python::Module
                      ${BLAS_LIBRARIES} Threads::Threads m)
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
