"""The README's snippets run as written: its Python code, and its C program
built with its compile line and run.  They are read from README.md itself,
so the text and the test cannot drift apart."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import MODULE_DIR, NO_TARNEX, ROOT, run_python, tarnex


def readme_blocks():
    """(section heading, language, text) of each fenced block of README.md, in order."""
    blocks, heading, fence = [], "", None
    with open(os.path.join(ROOT, "README.md")) as f:
        for line in f:
            stripped = line.strip()
            if fence is None:
                if line.startswith("#"):
                    heading = line.strip("# \n")
                elif stripped.startswith("```"):
                    fence = (len(line) - len(line.lstrip()), stripped[3:].strip(), [])
            elif stripped == "```":
                blocks.append((heading, fence[1], "".join(fence[2])))
                fence = None
            else:
                fence[2].append(line[fence[0]:] if line[: fence[0]].strip() == "" else line)
    return blocks


BLOCKS = readme_blocks()
PYTHON = [(h, text) for h, lang, text in BLOCKS if lang == "python"]

# After the snippet of "From Python": y is the product A x it claims.
CHECK_PRODUCT = """
if all(name in globals() for name in ("A", "x", "y")):
    assert np.allclose(y, A @ x), "y is not A @ x"
"""


@pytest.mark.skipif(sys.version_info[0] < 3, reason="the README's Python snippets are Python 3 code")
@pytest.mark.parametrize("heading, code", PYTHON, ids=[h for h, _ in PYTHON])
def test_python_snippet_runs(heading, code):
    if tarnex is None and re.search(r"^import tarnex$|\btt\.(load|matvec)\(", code, re.M):
        pytest.skip(NO_TARNEX)
    r = run_python(code + CHECK_PRODUCT)
    assert r.returncode == 0, (heading, r.stdout, r.stderr)


def tool(name):
    for d in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(d, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def c_program_and_commands():
    """The README's C program and the shell block that builds and runs it."""
    for i, (_, lang, text) in enumerate(BLOCKS):
        if lang == "c":
            commands = next(t for _, l, t in BLOCKS[i + 1:] if l == "sh")
            return text, commands
    raise AssertionError("README.md has no C program")


@pytest.mark.skipif(bool(os.environ.get("TARNEX_TEST_INSTALLED")), reason="needs the build tree")
@pytest.mark.skipif(tool("cc") is None or tool("pkg-config") is None, reason="needs cc and pkg-config")
def test_c_snippet_builds_and_runs():
    if not os.path.exists(os.path.join(MODULE_DIR, "tarnex-uninstalled.pc")):
        pytest.skip("the build tree has no tarnex-uninstalled.pc")
    program, commands = c_program_and_commands()
    source = re.search(r"(\S+\.c)\b", commands).group(1)
    # "./solve   # what it prints"
    expected = re.findall(r"^\./\S+\s+#\s*(.+?)\s*$", commands, re.M)
    assert expected, commands
    tmp = tempfile.mkdtemp()
    try:
        # the commands run in the checkout, whose build directory is build/
        os.symlink(MODULE_DIR, os.path.join(tmp, "build"))
        with open(os.path.join(tmp, source), "w") as f:
            f.write(program)
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)  # the run path must do
        env.pop("PKG_CONFIG_PATH", None)
        child = subprocess.Popen(["bash", "-e", "-c", commands], cwd=tmp, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 universal_newlines=True)
        out, err = child.communicate()
    finally:
        shutil.rmtree(tmp)
    assert child.returncode == 0, (out, err)
    for line in expected:
        assert line in out.splitlines(), (out, err)
