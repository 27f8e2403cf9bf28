// The message of a refused product plan (sparse/product_plan.h).
#pragma once

#include <Python.h>

#include "sparse/product_plan.h"

namespace tarnex::binding {

// Raises `error` with the message for `fault`, naming the routine (its
// Python name, "tarnex.zgcoov"), the member, the index and the bad value.
void raise_plan_error(const sparse::PlanError& fault, const char* routine, PyObject* error);

}  // namespace tarnex::binding
