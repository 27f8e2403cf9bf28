// The texts of tarnex_tools._native: the module's doc string (its full
// interface) and those of its types and methods.
#pragma once

namespace tarnex::tools::docs {

// The literals are joined with nothing between them, so each line needs its own \n. The limits are
// typed into the prose by hand: a new worker maximum, Pade degree, order or norm bound has to be
// entered here too. The order limit follows from the length 4 m^2 + 7: m = 23170 gives 2147395607,
// below 2^31 - 1 = 2147483647, while m = 23171 gives 2147580971 and no longer fits.
inline constexpr char module[] =
    "Compiled part of tarnex_tools: sparse operators over a private copy of a\n"
    "compressed-row matrix, their threads, deterministic vector operations\n"
    "on those threads, and the dense exponential through the library's zgpadm_.\n"
    "\n"
    "Operator(indptr, indices, data, shape, workers=1)\n"
    "    A compressed-row matrix, 0-based.  indptr, indices: 1-D integer arrays\n"
    "    (int32 and int64 are read as they are; other integer types as int64,\n"
    "    uint64 values up to 2**63 - 1); data: 1-D, complex128 if it holds\n"
    "    complex numbers, else float64 (TypeError for types wider than these).\n"
    "    shape: (rows, columns).  The structure is checked once, here:\n"
    "    len(indptr) == rows + 1, indptr[0] == 0, indptr never decreases,\n"
    "    indptr[-1] == len(indices) == len(data), every index in 0 .. columns-1;\n"
    "    otherwise ValueError says what is wrong.  The operator keeps private\n"
    "    copies (32-bit positions and indices when the sizes allow, and when\n"
    "    every entry lies within 127 or 32767 of the diagonal, column - row in\n"
    "    8 or 16 bits): nothing the caller does to its arrays afterwards\n"
    "    reaches it.\n"
    "    workers: threads of the products, an integer k from 1 to 1024 or -1\n"
    "    for every core the process may run on (a bool is a TypeError, other\n"
    "    counts a ValueError, before any thread starts), or a Workers object\n"
    "    to share with other operators.\n"
    "    Attributes: shape (tuple), nnz, dtype (numpy dtype of the values),\n"
    "    workers (int), pool (its Workers object), index_bytes (bytes of one\n"
    "    stored column index: 1, 2, 4 or 8).\n"
    "\n"
    "  matvec(x, out=None, trans='N')\n"
    "    y = A x ('N'), A^T x ('T') or A^H x ('H').  x: 1-D (n,) or a block\n"
    "    (n, k), n = columns for 'N' and rows otherwise; float64 or complex128\n"
    "    (other numbers converted; real x with complex values becomes complex).\n"
    "    The result is float64 when the values and x are both real, else\n"
    "    complex128; a new array (a block in Fortran order), or `out`: an\n"
    "    ndarray of exactly the result's shape and dtype, native byte order,\n"
    "    contiguous (C, or for a block C or F), aligned, writeable, sharing no\n"
    "    memory with x (ValueError otherwise).  Returns the result.\n"
    "    Each y element is the sum, from zero, of its terms in increasing\n"
    "    storage order of A (the transposes: in increasing row of A), each\n"
    "    complex term in the plain formula: the bits of SciPy's compressed-row\n"
    "    kernel (A.T @ x, A.conj().T @ x for the transposes) with complex values,\n"
    "    and with real values and complex x up to the sign of zeros (a real\n"
    "    value times a complex x takes two multiplies).  The same bits for every\n"
    "    number of workers.  The interpreter lock is released while the\n"
    "    product runs.  The first 'T' or 'H' product builds A^T (as much memory\n"
    "    again as the matrix).\n"
    "  fused(x, y, alpha, beta, z=None, gamma=0.0, trans='N')\n"
    "    y = alpha op(A) x + beta y + gamma z in place, in one pass over the\n"
    "    matrix, op by trans as for matvec.  y: an ndarray written in place as\n"
    "    for the vector operations, complex128 when the values are complex,\n"
    "    of op(A)'s rows; x (op(A)'s columns) and z (y's length) converted to\n"
    "    y's dtype (TypeError when y is real and they are complex) and sharing\n"
    "    no memory with y (ValueError; x and z may share memory).  alpha, beta,\n"
    "    gamma: real or complex numbers (a real y takes only real ones); one\n"
    "    whose imaginary part is zero is real and multiplies both parts of a\n"
    "    complex element.  A zero beta (gamma) leaves its term out: y (z) is\n"
    "    not read, so it may hold NaN; a nonzero gamma needs z (ValueError).\n"
    "    Each element is formed as t = alpha s, t = t + beta y, t = t + gamma z,\n"
    "    with s matvec's element, every operation rounded, complex products\n"
    "    in the plain formula, no fused multiply-add: matvec followed by the\n"
    "    combination, and the same bits for every number of workers and\n"
    "    every instruction set.  The interpreter lock is released meanwhile.\n"
    "  set_workers(k)\n"
    "    Replaces the operator's threads by k (1 to 1024, -1: every core).\n"
    "  lanczos_step(v, prev, u, c_prev, s) -> (alpha, squares)\n"
    "    One Lanczos step of a square operator in two passes over memory:\n"
    "    u = A v and alpha = Re(v^H u) / (s*s) in the first, then\n"
    "    u = (u + c_prev prev) - alpha v (without the prev term when prev is\n"
    "    None), each a real multiple of each double, and squares = the sum of\n"
    "    the squares of u's doubles in the second.  u: an ndarray written in\n"
    "    place as for the vector operations (complex128 when the values are\n"
    "    complex), n elements, sharing no memory with v or prev (ValueError);\n"
    "    v, prev: of u's dtype (TypeError otherwise).  u = A v has matvec's\n"
    "    bits; the sums use the blocks of the Workers reductions: the same\n"
    "    bits for every number of workers.  squares may overflow or lose\n"
    "    tiny elements: take sqrt(squares) as the norm only well inside the\n"
    "    range, else Workers.norm(u).\n"
    "\n"
    "Workers(workers=1)\n"
    "    A pool of threads: workers - 1 threads of its own plus the calling\n"
    "    thread, started once; after a job each watches for the next for about\n"
    "    50 microseconds, then sleeps until one comes.  A job wakes as many\n"
    "    threads as its size pays for.  One job runs on it at a time; a caller\n"
    "    that finds it busy does its job alone (same bits).  A child made by\n"
    "    fork() (os.fork, multiprocessing) keeps its pools: the first job there\n"
    "    starts their threads again.\n"
    "    Attribute workers; method set_workers(k).  The vector operations run\n"
    "    on its threads and give the same bits for every number of workers:\n"
    "    reductions cut the vectors into fixed blocks of 2048 elements, sum each\n"
    "    block in one fixed order and add the blocks in increasing order.\n"
    "    Vectors are 1-D float64 or complex128 arrays; those written in place\n"
    "    (y, x of scale, u, out) must be ndarrays of that dtype, native order,\n"
    "    contiguous, aligned, writeable (ValueError; TypeError for other\n"
    "    objects); the others are converted.  V: a 2-D float64 or complex128\n"
    "    ndarray with contiguous columns (Fortran order).  Complex products in\n"
    "    the plain formula, each operation rounded.\n"
    "  dot(x, y) -> x^H y: float when both are real, else complex.\n"
    "  norm(x) -> ||x||_2 (float), without overflow or underflow on the way\n"
    "    for any finite x; NaN if x holds one, else inf if it holds one.\n"
    "  axpy(a, x, y)   y += a x in place; a real or complex number (a complex\n"
    "    a, or complex x, needs a complex y; x is y itself or shares no\n"
    "    memory with it).\n"
    "  scale(a, x)   x *= a in place.\n"
    "  combine(V, c, out=None) -> out = V[:, :k] @ c, k = len(c) <= V.shape[1],\n"
    "    each element V[i,0] c[0] + V[i,1] c[1] + ... from the first product;\n"
    "    complex unless V and c are both real.  Returns out or a new array.\n"
    "  combine_rows(V, C, rows)   rows[j] = V[:, :k] @ C[j] in place for every\n"
    "    row j of C (q, k), each row as combine gives it, in one pass over V;\n"
    "    rows a C-ordered (q, n) array, complex if V or C is.\n"
    "  mdot(V, lo, hi, u) -> V[:, lo:hi]^H u, a new array; element j is bit\n"
    "    for bit dot(V[:, lo + j], u).\n"
    "  maxpy(u, c, V, lo, hi)   u += V[:, lo:hi] @ c in place, as axpy with\n"
    "    c[0] and V[:, lo], then c[1] and V[:, lo+1], ...; len(c) == hi - lo.\n"
    "\n"
    "expm(H, t=1.0) -> exp(t H), a new complex128 array (Fortran order)\n"
    "expm_first_column(H, t=1.0, out=None) -> exp(t H)[:, 0]\n"
    "    H: square, converted to complex128; t: a real or complex number.\n"
    "    Through the library's zgpadm_ (Pade degree 6), called with t H and\n"
    "    t = 1; for ||t H||_inf < 1e-200 the result is I + t H.  ValueError for\n"
    "    an order above 23170, non-finite H or t, or ||t H||_inf >= 1e150.\n"
    "    The interpreter lock is released meanwhile.\n"
    "\n"
    "Limits, the ones the module checks (Python reads them from here):\n"
    "  MAX_WORKERS      the most threads of a pool (1024)\n"
    "  PADE_DEGREE      the degree of the Pade approximant of expm (6)\n"
    "  PADE_MAX_ORDER   the largest order of H (23170: 4 m^2 + 7 fits zgpadm_'s\n"
    "                   32-bit workspace length)\n"
    "  PADE_HUGE_NORM   the bound ||t H||_inf stays below (1e150)\n";

// As an example of the format, indptr = [0, 2, 3], indices = [0, 2, 1], data = [1, 2, 3] and shape
// = (2, 3) describe the rows [1, 0, 2] and [0, 3, 0]. Because the matrix is a copy, changing data
// afterwards does not change the products.
inline constexpr char operator_type[] =
    "Operator(indptr, indices, data, shape, workers=1)\n\n"
    "A sparse operator over a private, checked copy of a 0-based compressed-row\n"
    "matrix.  See the module's doc string.";

// The count includes the calling thread, so workers=4 means three threads of the pool's own and
// workers=1 means none. One such object can be given to several operators, which then share its
// threads instead of each starting a set.
inline constexpr char workers_type[] =
    "Workers(workers=1)\n\n"
    "Threads for products and vector operations (workers from 1 to 1024, or -1\n"
    "for every core).  See the module's doc string.";

// For a matrix of 2 rows and 3 columns, 'N' takes an x of length 3 and returns 2 elements, while
// 'T' and 'H' take 2 and return 3. `out` may not share memory with x, since elements of x are
// still read after the first results are written.
inline constexpr char matvec[] =
    "matvec(x, out=None, trans='N')\n\n"
    "y = A x, A^T x ('T') or A^H x ('H') for x of shape (n,) or (n, k); into a\n"
    "new array or `out`.  See the module's doc string.";

// With alpha = 2, a matrix term of 3, beta = 0.5, y = 4 and gamma = 0, an element becomes 6 and
// then 8. Leaving out a zero term is more than a saving: 0 times NaN is NaN, so multiplying would
// let the old contents of y spoil the result.
inline constexpr char fused[] =
    "fused(x, y, alpha, beta, z=None, gamma=0.0, trans='N')\n\n"
    "y = alpha A x + beta y + gamma z in place (A^T, A^H for 'T', 'H'), in one\n"
    "pass over the matrix; a zero beta or gamma leaves its term out (y or z is\n"
    "not read).  See the module's doc string.";

// The previous vector is added, so a caller following the usual recurrence, which subtracts it,
// passes a negative c_prev. Dividing by s*s allows a v that is not normalised: with s = 2 and v^H
// u = 12, alpha is 3. The squares cover real and imaginary parts alike.
inline constexpr char lanczos_step[] =
    "lanczos_step(v, prev, u, c_prev, s) -> (alpha, squares)\n\n"
    "u = A v, alpha = Re(v^H u) / (s*s), u = (u + c_prev prev) - alpha v, squares\n"
    "= the sum of the squares of u's doubles, in two passes over memory.";
// Zero is not a valid count; -1 is the one value below 1 with a meaning. The number of threads
// affects speed only, as the results are specified to be the same bits for every count.
inline constexpr char set_workers[] =
    "set_workers(k)\n\nUse k threads (1 to 1024, or -1 for every core).";

// The first argument is the conjugated one, so the order matters for complex vectors: x = [1+2j]
// and y = [3+1j] give 5-5j, and swapping them gives 5+5j.
inline constexpr char dot[] = "dot(x, y) -> x^H y (float when both are real)";
// A plain sum of squares would fail for large elements: [3e200, 4e200] has the norm 5e200, but its
// squares, near 1e401, exceed the range of a double.
inline constexpr char norm[] = "norm(x) -> ||x||_2, free of overflow and underflow";
// With a = 2, x = [1, 2] and y = [10, 20], y becomes [12, 24]. A float64 y has no room for an
// imaginary part, which is why a complex a or x needs a complex y.
inline constexpr char axpy[] = "axpy(a, x, y): y += a x in place";
// x is both input and result, so it has to be an ndarray: a list would be converted to a temporary
// array and the scaled values lost.
inline constexpr char scale[] = "scale(a, x): x *= a in place";
// The length of c chooses how many leading columns take part: a V of shape (5, 4) and two
// coefficients use columns 0 and 1 and give 5 elements.
inline constexpr char combine[] = "combine(V, c, out=None) -> V[:, :len(c)] @ c";
// For V of shape (100, 8) and C of shape (3, 5), rows must have shape (3, 100) and the first five
// columns of V are used. Here a result vector is a row, so rows is C-ordered while V is in Fortran
// order.
inline constexpr char combine_rows[] = "combine_rows(V, C, rows): rows[j] = V[:, :C.shape[1]] @ C[j] in place";
// hi is exclusive: lo = 2 and hi = 5 give three elements, and element 0 belongs to column 2, not
// column 0. The columns are the conjugated side, as x is in dot.
inline constexpr char mdot[] = "mdot(V, lo, hi, u) -> V[:, lo:hi]^H u";
// c is counted from lo, so with lo = 2 and hi = 5 it has three elements and c[0] goes with column
// 2. Passing the negated result of mdot for the same range removes from u its components along
// those columns when they are orthonormal.
inline constexpr char maxpy[] = "maxpy(u, c, V, lo, hi): u += V[:, lo:hi] @ c in place";
// t multiplies H before the call, so the size limits apply to the product t H: a modest H with a
// very large t can be refused.
inline constexpr char expm[] = "expm(H, t=1.0) -> exp(t H) through zgpadm_";
// The result is the exponential applied to the first unit vector. For H = [[0, 0], [1, 0]] and t =
// 2, the exponential is [[1, 0], [2, 1]] and the column returned is [1, 2].
inline constexpr char expm_first_column[] =
    "expm_first_column(H, t=1.0, out=None) -> exp(t H)[:, 0] through zgpadm_";

}  // namespace tarnex::tools::docs
