// The attribute of the symbols a shared object exports.  Every target is
// compiled with hidden visibility (CMakeLists.txt, cmake/native.cmake), so
// only what is marked here can be exported; the version scripts
// (binding/exports.map, binding/tools/exports.map) then say which of those
// each object exports.
#pragma once

#define TARNEX_EXPORT __attribute__((visibility("default")))
