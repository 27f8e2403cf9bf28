# The native programs of the build tree: the tests (tests/) and the
# benchmarks (bench/).
#
#   tarnex_native_program(<name> <source>... [LIBRARIES <library>...])
#
# makes the executable <name>.  It links the shared object and, since that
# is the Python module too, the interpreter's shared library; the BLAS (its
# LAPACK is the peer that tests and benchmarks compare with), libdl and
# libm; and the given libraries.  It carries its own copy of the
# per-target kernels of the core and the store (tarnex_core_kernels,
# tarnex_store_kernels), of the dispatch and of the
# product plan builder, so it can call every instruction-set variant
# directly (common/isa.h).  The compile
# definitions give it the paths of the shared object and of the BLAS, for
# taking routines from either by name (tests/support.h).
include_guard(GLOBAL)

find_package(Python 3 REQUIRED COMPONENTS Development.Embed)

add_library(tarnex_program_objects OBJECT ${PROJECT_SOURCE_DIR}/common/isa.cpp
            ${PROJECT_SOURCE_DIR}/sparse/product_plan.cpp)
target_include_directories(tarnex_program_objects PRIVATE
  ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_options(tarnex_program_objects PRIVATE ${TARNEX_NUMERIC_FLAGS})

function(tarnex_native_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS}
    $<TARGET_OBJECTS:tarnex_core_kernels> $<TARGET_OBJECTS:tarnex_store_kernels>
    $<TARGET_OBJECTS:tarnex_program_objects>)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TARNEX_NUMERIC_FLAGS})
  target_compile_definitions(${name} PRIVATE
    TARNEX_LIBRARY_PATH="$<TARGET_FILE:tarnex>"
    TARNEX_BLAS_LIBRARY="${BLAS_LIBRARIES}")
  target_link_libraries(${name} PRIVATE tarnex Python::Python ${arg_LIBRARIES}
                        ${BLAS_LIBRARIES} ${CMAKE_DL_LIBS} m)
endfunction()
