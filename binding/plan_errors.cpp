/*
 * Turns the fault record of a refused plan into the text of a Python exception. The member name
 * picks the words for the vector and the line, the fault picks the format, and each known fault
 * returns once its exception is set. Nothing is returned, so the caller has to signal the failure
 * itself.
 */
#include "binding/plan_errors.h"

#include <cstring>

namespace tarnex::binding {

void raise_plan_error(const sparse::PlanError& e, const char* routine, PyObject* error) {
    using sparse::Fault;
    // The inner indices point into y (ia) or x (ja); starts in ia are rows',
    // in ja columns'.
    const bool ia = std::strcmp(e.member, "ia") == 0;
    const char* vector = ia ? "y" : "x";
    const char* line = ia ? "row" : "column";
    // Widened to match %lld for vector lengths; the cases limited by the store narrow it to int to
    // match %d.
    const auto limit = static_cast<long long>(e.limit);
    switch (e.fault) {
        case Fault::order_exceeds_y:
            PyErr_Format(error, "%s: n = %d exceeds the length %lld of y", routine, e.value, limit);
            return;
        case Fault::order_exceeds_x:
            PyErr_Format(error, "%s: n = %d exceeds the length %lld of x", routine, e.value, limit);
            return;
        case Fault::too_many_entries:
            PyErr_Format(error, "%s: nz = %d exceeds the store's capacity of %d entries", routine,
                         e.value, static_cast<int>(e.limit));
            return;
        case Fault::no_room_for_end:
            PyErr_Format(error,
                         "%s: n = %d leaves no room for %s(n+1) in the store (n must be at most %d)",
                         routine, e.value, e.member, static_cast<int>(e.limit));
            return;
        // For member ja, index 3, value 12 and limit 10 the text ends "ja(3) = 12 lies outside
        // x(1..10)".
        case Fault::index_outside:
            PyErr_Format(error, "%s: %s(%d) = %d lies outside %s(1..%lld)", routine, e.member,
                         e.index, e.value, vector, limit);
            return;
        case Fault::start_outside:
            PyErr_Format(error, "%s: %s(%d) = %d starts %s %d outside the store's positions 1..%d",
                         routine, e.member, e.index, e.value, line, e.index,
                         static_cast<int>(e.limit));
            return;
        // A line's end is held in the next line's start, so the line named is one less than the
        // index: a bad ia(5) ends row 4.
        case Fault::end_outside:
            PyErr_Format(error, "%s: %s(%d) = %d ends %s %d outside the store's positions 1..%d",
                         routine, e.member, e.index, e.value, line, e.index - 1,
                         static_cast<int>(e.limit));
            return;
        // Leaves the switch instead of returning, so an exception is set for this value too.
        case Fault::none:
            break;
    }
    // A builder refused without saying why: still a refusal, never a product.
    PyErr_Format(error, "%s: the store could not be read", routine);
}

}  // namespace tarnex::binding
