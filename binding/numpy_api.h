// Binding of NumPy's array API table, the module's own version checks.
#pragma once

namespace tarnex::binding {

// Imports numpy.core.multiarray, takes its _ARRAY_API table and checks the
// ABI version (exactly 0x1000009), the feature version (6 or later) and the
// byte order (little-endian).  Returns true when the table is bound.  On a
// failed check the specific error is printed with its traceback and
// ImportError "numpy.core.multiarray failed to import" is left set.
bool bind_numpy_api();

}  // namespace tarnex::binding
