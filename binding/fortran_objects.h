// The module's adjustments to the f2py runtime's attribute objects.
//
// The runtime's objects answer some questions differently across NumPy
// releases (the doc text format, a generated __name__ that changes repr, a
// size refusal that is only an exception).  These hooks make the routine
// objects and `cmat` answer the same on every NumPy 1.x:
//   - `__doc__` of a routine is "name - doc\n"; that of `cmat` has one line
//     "name - 'T'-array(dims)" or "name - 'T'-scalar" per member; either is
//     built at the first read and then kept in the object's dictionary;
//   - routine objects carry no `__name__`, so repr gives "<fortran object>";
//   - assigning a member converts the value first (NumPy's forced cast to
//     the member type) and lays it out in the member's shape, so that a
//     value of another rank with the member's element count and one axis
//     longer than 1 (a (50000, 1) column, [[5]]) is copied as the flat
//     value is; a value of the wrong size or layout is reported on standard
//     error, one line, as well as by a ValueError;
//   - reading a member whose array was removed from the object's
//     dictionary raises AttributeError;
//   - an object is released with the deallocator matching its allocation.
#pragma once

#include "binding/numpy.h"

namespace tarnex::binding {

// Installs the hooks into the runtime's type object.  Must run before the
// type is readied and before any attribute object exists.
void install_attribute_hooks();

// A routine object for the routine table entry `def`.  New reference, or
// null with an error set.
PyObject* new_routine_object(FortranDataDef* def);

}  // namespace tarnex::binding
