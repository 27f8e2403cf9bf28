"""One BLAS thread during a run.

A run's BLAS and LAPACK calls are small (the projected problems, the Pade
exponential, dot products and updates of single vectors) and come one after
another from a loop that also runs the package's own products.  A threaded
BLAS splits each of them over its pool: the threads wake for microseconds
of work, then spin, taking the cores that the products and the package's
own pool need.  With OpenBLAS's default (a thread for every core) whole
runs went 2 to 17 times slower than with OPENBLAS_NUM_THREADS=1
(bench/bench_threads.py, its ratios default / tuned).

``single_blas_thread()`` is a context manager that sets every loaded
OpenBLAS (NumPy's, SciPy's and the one the compiled module links to may
be three different libraries) to one thread and restores each library's
own count when it ends.  The libraries are found in the process's memory
map (/proc/self/maps) and reached with ctypes; when threadpoolctl is
installed it limits the other BLAS libraries it knows of as well.  Entries
from several Python threads nest: the first one limits, the last one out
restores, so concurrent runs never restore a count while another runs.
Where no library can be reached (another system, or a BLAS of another
kind without threadpoolctl) it does nothing.
"""
import ctypes
import functools
import threading

# (get, set) of each OpenBLAS library found, in the names its builds use
# (the 64-bit-integer builds have a suffix).
_SUFFIXES = ("", "64_", "_64")

# Taken without waiting on entry (see single_blas_thread): a signal
# handler's run then never touches the depth the interrupted code holds.
_lock = threading.Lock()
_depth = 0
_saved = []         # (set, count) to restore when the last run ends
_libraries = None   # [(get, set)], found on first use
_others = None      # threadpoolctl's controller for the non-OpenBLAS libraries, or False


def _mapped_paths():
    """The shared objects mapped into this process whose names say OpenBLAS."""
    paths = []
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                fields = line.split(None, 5)
                if len(fields) == 6:
                    path = fields[5].strip()
                    name = path.rsplit("/", 1)[-1].lower()
                    if "openblas" in name and ".so" in name and path not in paths:
                        paths.append(path)
    except (IOError, OSError):
        pass
    return paths


def _functions(path):
    try:
        lib = ctypes.CDLL(path)
    except OSError:
        return None
    for suffix in _SUFFIXES:
        try:
            get = getattr(lib, "openblas_get_num_threads" + suffix)
            put = getattr(lib, "openblas_set_num_threads" + suffix)
        except AttributeError:
            continue
        get.restype, get.argtypes = ctypes.c_int, []
        put.restype, put.argtypes = None, [ctypes.c_int]
        return get, put
    return None


def openblas_libraries():
    """[(get, set)]: the thread-count functions of every OpenBLAS loaded
    (found once; the package's imports load all it uses)."""
    global _libraries
    if _libraries is None:
        found = []
        for path in _mapped_paths():
            f = _functions(path)
            if f is not None:
                found.append(f)
        _libraries = found
    return _libraries


def _other_libraries():
    """threadpoolctl's controller over the BLAS libraries that are not
    OpenBLAS (those are reached directly), or None."""
    global _others
    if _others is None:
        _others = False
        try:
            from threadpoolctl import ThreadpoolController
            controller = ThreadpoolController().select(user_api="blas")
            controller = controller.select(internal_api=["mkl", "blis", "flexiblas"])
            if getattr(controller, "lib_controllers", None):
                _others = controller
        except Exception:  # not installed, or too old for these calls
            pass
    return _others or None


def _limit():
    for get, put in openblas_libraries():
        count = get()
        if count > 1:
            put(1)
            _saved.append((put, count))
    others = _other_libraries()
    if others is not None:
        try:
            _saved.append((None, others.limit(limits=1, user_api="blas")))
        except Exception:
            pass


def _restore():
    while _saved:
        put, count = _saved.pop()
        if put is None:
            count.restore_original_limits()
        else:
            put(count)


class single_blas_thread(object):
    """Context manager: BLAS on one thread inside, as before it outside.

    The lock is never waited for: a signal handler may run a propagation
    while the code it interrupted holds it (CPython 2.7's RLock is Python
    code, so even re-entry could deadlock), and a run that finds the lock
    taken only goes without the limit (another run holds it anyway, or is
    about to restore it: a matter of speed, never of results)."""

    def __enter__(self):
        global _depth
        self.counted = False
        if not _lock.acquire(False):
            return self
        try:
            if _depth == 0:
                try:
                    _limit()
                except Exception:
                    _restore()
                    raise
            _depth += 1
            self.counted = True
        finally:
            _lock.release()
        return self

    def __exit__(self, *exc):
        global _depth
        if not self.counted:
            return False
        # this one is waited for: the depth must come down, and the holder
        # (a run's own enter or exit) never waits for anything itself
        with _lock:
            _depth -= 1
            if _depth == 0:
                _restore()
        return False


def one_blas_thread(function):
    """Decorator: `function` runs inside single_blas_thread()."""
    @functools.wraps(function)
    def limited(*args, **kwargs):
        with single_blas_thread():
            return function(*args, **kwargs)
    return limited
