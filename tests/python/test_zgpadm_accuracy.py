"""Accuracy of zgpadm_ against independent exponentials.

The native routine is reached with ctypes in the module's shared object
(the one in $TARNEX_BUILD_DIR, else the one `import tarnex` finds).  Three
families of matrices, m up to 200 and ||t H||_inf from 1e-3 to 1e3:

* general complex Gaussian matrices, against scipy.linalg.expm;
* -i H + G with H Hermitian of large norm and G a general perturbation of
  norm 1 (non-normal, yet exp stays bounded), against scipy.linalg.expm;
* Hermitian H, exp(-i t H) against V diag(exp(-i t w)) V^H from eigh.

The relative error ||E - E_ref||_F / ||E_ref||_F is asserted below
20 eps (sqrt(m) + max(1, ||t H||)): the sqrt(m) term covers the rounding of
the references themselves, the norm term the error growth of q ~ log2 ||t H||
squarings.  Each case prints its error; run with -s to see them.
"""

import ctypes
import glob
import math
import os
import sysconfig

import numpy as np
import pytest

from conftest import require_tarnex

require_tarnex()  # the module's shared object: NumPy 1.x only
scipy_linalg = pytest.importorskip("scipy.linalg")

EPS = np.finfo(float).eps


def _shared_object():
    build = os.environ.get("TARNEX_BUILD_DIR")
    if build:
        # CPython 2.7 knows the suffix only as SO
        suffix = sysconfig.get_config_var("EXT_SUFFIX") or sysconfig.get_config_var("SO")
        found = glob.glob(os.path.join(build, "tarnex" + suffix))
        if found:
            return found[0]
    try:
        import tarnex
    except ImportError as exc:
        pytest.fail("no built module: set TARNEX_BUILD_DIR or put the build on sys.path (%s)" % exc)
    return tarnex.__file__


class Zgpadm:
    """exp(t H) through zgpadm_, returning the result and the squarings."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.zgpadm_.restype = None

    def __call__(self, h, t, degree=6):
        m = h.shape[0]
        h = np.asfortranarray(h, dtype=np.complex128)
        lwork = 4 * m * m + degree + 1
        work = np.full(lwork, np.nan, dtype=np.complex128)
        ipiv = np.zeros(max(m, 1), dtype=np.int32)
        ints = {k: ctypes.c_int(v) for k, v in dict(degree=degree, m=m, ldh=m, lwork=lwork).items()}
        expstart, nsquare, info = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(-5)
        self.lib.zgpadm_(
            ctypes.byref(ints["degree"]), ctypes.byref(ints["m"]), ctypes.byref(ctypes.c_double(t)),
            h.ctypes.data_as(ctypes.c_void_p), ctypes.byref(ints["ldh"]),
            work.ctypes.data_as(ctypes.c_void_p), ctypes.byref(ints["lwork"]),
            ipiv.ctypes.data_as(ctypes.c_void_p),
            ctypes.byref(expstart), ctypes.byref(nsquare), ctypes.byref(info))
        assert info.value == 0
        start = expstart.value - 1
        return work[start:start + m * m].reshape((m, m), order="F"), nsquare.value


@pytest.fixture(scope="module")
def zgpadm():
    return Zgpadm(_shared_object())


def _random(m, seed):
    rng = np.random.RandomState(seed)
    return rng.standard_normal((m, m)) + 1j * rng.standard_normal((m, m))


def _hermitian(m, seed):
    a = _random(m, seed)
    return (a + a.conj().T) / 2


def _scaled(a, norm):
    return a * (norm / np.abs(a).sum(axis=1).max())


def _rel(e, ref):
    return np.linalg.norm(e - ref) / np.linalg.norm(ref)


def _tolerance(m, norm):
    return 20 * EPS * (math.sqrt(m) + max(1.0, norm))


def _expected_squarings(norm):
    return max(0, math.trunc(math.log(norm) / 0.6931471805599453) + 2)


SIZES = [1, 7, 50, 200]


@pytest.mark.parametrize("m", SIZES)
@pytest.mark.parametrize("norm", [1e-3, 1.0, 30.0])
def test_general_against_scipy(zgpadm, m, norm):
    h = _scaled(_random(m, seed=m), norm)
    e, q = zgpadm(h, 1.0)
    err = _rel(e, scipy_linalg.expm(h))
    print("general     m=%4d norm=%8.3g q=%3d rel.err=%.2e" % (m, norm, q, err))
    assert q == _expected_squarings(np.abs(h).sum(axis=1).max())
    assert err < _tolerance(m, norm)


@pytest.mark.parametrize("m", SIZES)
@pytest.mark.parametrize("norm", [30.0, 1e3])
def test_non_normal_large_norm_against_scipy(zgpadm, m, norm):
    h = -1j * _scaled(_hermitian(m, seed=100 + m), norm) + _scaled(_random(m, seed=200 + m), 1.0)
    t = 0.75
    e, q = zgpadm(h, t)
    err = _rel(e, scipy_linalg.expm(t * h))
    print("non-normal  m=%4d norm=%8.3g q=%3d rel.err=%.2e"
          % (m, t * np.abs(h).sum(axis=1).max(), q, err))
    assert err < _tolerance(m, t * np.abs(h).sum(axis=1).max())


@pytest.mark.parametrize("m", SIZES)
@pytest.mark.parametrize("norm,sign", [(1e-3, 1), (1.0, -1), (30.0, 1), (1e3, -1)])
def test_hermitian_propagator_against_eigendecomposition(zgpadm, m, norm, sign):
    hh = _hermitian(m, seed=300 + m)
    t = sign * norm / np.abs(hh).sum(axis=1).max()
    w, v = np.linalg.eigh(hh)
    ref = np.dot(v * np.exp(-1j * t * w), v.conj().T)
    e, q = zgpadm(-1j * hh, t)
    err = _rel(e, ref)
    unitarity = np.abs(np.dot(e.conj().T, e) - np.eye(m)).max()
    print("hermitian   m=%4d norm=%8.3g t=%+.3g q=%3d rel.err=%.2e |E^H E - I|=%.1e"
          % (m, norm, t, q, err, unitarity))
    assert err < _tolerance(m, norm)
    assert unitarity < _tolerance(m, norm) * math.sqrt(m)


@pytest.mark.parametrize("degree", [5, 8, 13])
def test_other_degrees(zgpadm, degree):
    h = _scaled(_random(40, seed=7), 5.0)
    e, _ = zgpadm(h, -1.0, degree=degree)
    err = _rel(e, scipy_linalg.expm(-h))
    print("degree %2d   m=  40 norm=5 rel.err=%.2e" % (degree, err))
    assert err < _tolerance(40, 5.0)
