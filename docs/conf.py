"""Sphinx configuration of the tarnex_tools API reference (scripts/docs.sh)."""
import os
import re
import sys

# The package from this checkout; the compiled modules (tarnex, _native)
# from the build tree that scripts/setup.sh made (TARNEX_BUILD_DIR).
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, root)
sys.path.insert(0, os.environ.get("TARNEX_BUILD_DIR", os.path.join(root, "build")))

import tarnex_tools  # noqa: E402

project = "tarnex_tools"
copyright = "the tarnex developers"
version = release = tarnex_tools.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "numpydoc",
]

exclude_patterns = ["_build", "requirements.txt"]
html_theme = "alabaster"
html_static_path = []
html_title = "tarnex_tools %s" % release

# The signatures come from the objects (keyword-only arguments included);
# members are listed by hand in api.rst.
autodoc_default_options = {"members": False}
autodoc_typehints = "none"
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# Every Examples section is a doctest (sphinx-build -b doctest): the
# docstrings' blocks and the pages' own.
doctest_test_doctest_blocks = "default"
doctest_global_setup = """
import numpy as np
import scipy.sparse as sp
import tarnex_tools as tt
"""

# Single backticks name objects (numpydoc's convention): `Propagator`.
default_role = "py:obj"


# The docstrings are plain text written for help(): |t| ||A|| is a norm,
# not a substitution, and zgpadm_ is a symbol, not a link target.  Before
# numpydoc reads a docstring, such bars and trailing underscores are
# escaped everywhere outside literals (``...``) and doctest blocks.
_LITERAL = re.compile(r"(``.*?``)")
_TRAILING_UNDERSCORE = re.compile(r"(?<=\w)_(?=[\s.,;:!?)\]'\"]|$)")


def _escape(text):
    parts = _LITERAL.split(text)
    for i in range(0, len(parts), 2):
        parts[i] = _TRAILING_UNDERSCORE.sub(r"\\_", parts[i].replace("|", r"\|"))
    return "".join(parts)


def _plain_text(app, what, name, obj, options, lines):
    in_doctest = False
    for i, line in enumerate(lines):
        stripped = line.strip()
        if stripped.startswith(">>>"):
            in_doctest = True
        elif not stripped:
            in_doctest = False
        if not in_doctest:
            lines[i] = _escape(line)


def setup(app):
    app.connect("autodoc-process-docstring", _plain_text, priority=100)
