// Hands the addresses of the store's members to the module's setup routine.
#include "common/export.h"
#include "tarnex/sparse.h"

extern "C" TARNEX_EXPORT void f2pyinitcmat_(
    void (*setup)(char* a, char* ia, char* ja, char* nz, char* n)) {
    auto& s = cmat_;
    setup(reinterpret_cast<char*>(s.a), reinterpret_cast<char*>(s.ia),
          reinterpret_cast<char*>(s.ja), reinterpret_cast<char*>(&s.nz),
          reinterpret_cast<char*>(&s.n));
}
