"""The built API reference as a browser shows it: headless Chromium loads
each page (its scripts run) and the tests read the DOM it ends with.
scripts/docs.sh builds the pages and runs these tests (TARNEX_DOCS_HTML:
the folder of the built pages)."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from html.parser import HTMLParser

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# scripts/docs.sh names the pages it built: they and Chromium must then be
# there; a bare pytest run elsewhere skips what it lacks.
REQUIRED = "TARNEX_DOCS_HTML" in os.environ
HTML = os.environ.get("TARNEX_DOCS_HTML", os.path.join(ROOT, "build-docs", "html"))
BROWSER = shutil.which("chromium")
if not REQUIRED and not (BROWSER and os.path.isfile(os.path.join(HTML, "index.html"))):
    pytest.skip("the pages are not built or chromium is missing (scripts/docs.sh does both)",
                allow_module_level=True)
sys.path.insert(0, ROOT)
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(ROOT, "build")))

import tarnex_tools  # noqa: E402

PUBLIC = [name for name in tarnex_tools.__all__ if not name.startswith("_")]


def squeeze(text):
    return "".join(text.split())


class Page(HTMLParser):
    """The ids, the link targets and the text of a DOM; `terms` holds the
    text of each <dt> (a signature, a parameter or attribute with its type)
    and `squeezed` the whole text, both without white space (the markup
    splits a signature into many elements)."""

    def __init__(self, dom):
        HTMLParser.__init__(self)
        self.ids, self.links, self.words, self.terms = set(), set(), [], []
        self._open_terms = []
        self.feed(dom)
        self.text = " ".join(" ".join(self.words).split())
        self.squeezed = squeeze(self.text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "a" and attrs.get("href"):
            self.links.add(attrs["href"])
        if tag == "dt":
            self._open_terms.append([])

    def handle_endtag(self, tag):
        if tag == "dt" and self._open_terms:
            # without the permalink sign Sphinx puts after a signature
            self.terms.append(squeeze("".join(self._open_terms.pop())).rstrip(u"\u00b6"))

    def handle_data(self, data):
        self.words.append(data)
        for term in self._open_terms:
            term.append(data)


def rendered(name):
    """The DOM of the built page `name` after Chromium has loaded it."""
    path = os.path.join(HTML, name)
    assert os.path.isfile(path), "%s is not built: run scripts/docs.sh" % path
    assert BROWSER, "no chromium on PATH (scripts/docs.sh installs Debian's)"
    profile = tempfile.mkdtemp()
    try:
        dom = subprocess.check_output(
            [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + profile, "--dump-dom", "file://" + path],
            stderr=subprocess.DEVNULL, universal_newlines=True, timeout=60)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return Page(dom)


@pytest.fixture(scope="module")
def api():
    return rendered("api.html")


def test_index_leads_to_the_reference():
    index = rendered("index.html")
    assert "tarnex_tools" in index.text
    for page in ("quickstart.html", "api.html", "modes.html"):
        assert page in index.links, (page, sorted(index.links))


def test_every_public_name_has_its_entry(api):
    # an entry of its own (the anchor of its signature) and a row in the
    # summary table that links to it
    for name in PUBLIC:
        anchor = "tarnex_tools." + name
        assert anchor in api.ids, (anchor, sorted(api.ids))
        assert "#" + anchor in api.links, anchor


@pytest.mark.parametrize("term", [
    # the signatures, keyword-only arguments included
    "tarnex_tools.expm_multiply(A, v, t=1.0, *, tol=1e-12, hermitian=None, workers=1, "
    "markov=None, norm=None, out=None, callback=None, full_output=False, observables=None, "
    "progress=False, start=None, stop=None, num=None, endpoint=None, traceA=None)",
    "class tarnex_tools.Propagator(A, *, hermitian=None, workers=1, markov=None, norm=None)",
    "__call__(v, t=1.0, *, tol=1e-12, out=None, callback=None, full_output=False, "
    "observables=None, progress=False, start=None, stop=None, num=None, endpoint=None, "
    "traceA=None)",
    "tarnex_tools.aslinearoperator(A=None, *, workers=1)",
    "tarnex_tools.phi_multiply(A, U, t=1.0, *, tol=1e-12, hermitian=None, workers=1, out=None, "
    "callback=None, full_output=False, method='auto')",
    "phi(U, t=1.0, *, tol=1e-12, out=None, callback=None, full_output=False, method='auto')",
    # the propagator's attributes with their types
    "hermitian bool", "anorm float", "shape tuple of int", "dtype numpy.dtype", "workers int",
])
def test_api_page_has_the_entry(api, term):
    assert squeeze(term) in api.terms, term


@pytest.mark.parametrize("words", [
    # numpydoc's sections of the docstrings
    "Parameters", "Returns", "Raises", "Attributes", "Notes", "References", "Examples",
    # the papers the methods follow
    "Saad", "Hochbruck", "Niesen", "Jensen", "Grassmann", "Moler",
    # a docstring's plain-text norms and symbols come through as written
    "|t| ||A|| exceeds 1 / eps", "too large for zgpadm_",
    # an example with its output
    ">>> P.shape, P.dtype, P.hermitian, P.anorm, P.workers",
])
def test_api_page_shows(api, words):
    assert squeeze(words) in api.squeezed, words


def test_modes_page_lists_the_info_of_each_method():
    modes = rendered("modes.html")
    for section in ("Krylov steps", "Uniformisation (the Markov mode)",
                    "Distributed Krylov steps (PETSc)"):
        assert section in modes.text, section
    for key in ("error", "products", "accepted", "rejected", "largest_basis", "breakdown",
                "time", "bound", "lambda", "method", "mass_correction", "mass_drift"):
        assert key in modes.text, key
