# The symbols of tarnex_tools._native: the store (sparse/) is not in it, and
# it exports its entry point alone.  A second `cmat_` inside the module
# would be an empty store that a call from the module's code reads silently.
#
#   cmake -DMODULE=<path of _native> -DNM=<nm> -P check_native_symbols.cmake
#
# Every symbol is read, the local ones too (nm --defined-only reads the
# symbol table, -D the dynamic one), and the undefined ones: a reference to
# a store routine would bind to the `tarnex` module's at run time.
foreach(var MODULE NM)
  if(NOT ${var})
    message(FATAL_ERROR "check_native_symbols.cmake: ${var} is not set")
  endif()
endforeach()

function(symbols out)
  execute_process(COMMAND "${NM}" ${ARGN} "${MODULE}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} ${MODULE} failed (${rc}): ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

symbols(local --defined-only -C)
symbols(dynamic -D --defined-only)
symbols(undefined -u -C)
if(NOT local)
  message(FATAL_ERROR "${MODULE} has no symbol table (stripped?): nothing to check")
endif()

# The store's exported names, its hand-over to the module, and anything of
# its namespace (the products' plans and kernels).
set(named)
set(inner)
foreach(line IN LISTS local dynamic undefined)
  if(line MATCHES "(^| )(cmat_|zgcoov_|zgcrsv_|zgccsv_|f2pyinitcmat_)$")
    list(APPEND named "${line}")
  elseif(line MATCHES "tarnex::sparse::")
    list(APPEND inner "${line}")
  endif()
endforeach()
set(found ${named} ${inner})
if(found)
  list(REMOVE_DUPLICATES found)
  list(LENGTH found count)
  list(SUBLIST found 0 10 shown)
  list(JOIN shown "\n  " shown)
  message(FATAL_ERROR "${MODULE} holds ${count} symbols of the store, among them:\n  ${shown}")
endif()

# Exported: PyInit__native (CPython 3) or init_native (2.7), nothing else.
set(exported)
foreach(line IN LISTS dynamic)
  if(line MATCHES " ([^ ]+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT exported STREQUAL "PyInit__native" AND NOT exported STREQUAL "init_native")
  list(JOIN exported " " exported)
  message(FATAL_ERROR "${MODULE} must export its entry point alone, not: ${exported}")
endif()
message(STATUS "${MODULE}: no symbol of the store; exports ${exported}")
