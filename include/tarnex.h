/*
 * tarnex: double-complex sparse products over a process-wide store, a Pade
 * matrix exponential and dense LU / indefinite solvers, for C, C++ and
 * Fortran callers in the same process as the Python module.
 *
 * Every routine uses the by-address convention of Fortran: its symbol is
 * its lower-case name with one trailing underscore, every argument is
 * passed by address, nothing is returned, and each character argument adds
 * a length argument passed by value after all the others.  Matrices are
 * column-major with a leading dimension; every index read or returned is
 * 1-based.  Integers are 32-bit signed; double complex values are two
 * doubles, real part first.
 */
#ifndef TARNEX_H
#define TARNEX_H

#include "tarnex/types.h"
#include "tarnex/sparse.h"
#include "tarnex/lu.h"
#include "tarnex/expm.h"
#include "tarnex/indefinite.h"

#endif /* TARNEX_H */
