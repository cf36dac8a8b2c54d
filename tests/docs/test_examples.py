"""Every Python example of the README and of docs/ runs as written, each on its own, and every page of
docs/ opens with one."""
import glob
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FENCED_PYTHON = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def examples():
    for path in [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md"))):
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        for block in FENCED_PYTHON.finditer(text):
            line = text.count("\n", 0, block.start()) + 1
            yield pytest.param(block.group(1), id=f"{os.path.relpath(path, ROOT)}:{line}")


EXAMPLES = list(examples())


def test_the_readme_and_the_docs_have_examples():
    places = {param.id.split(":")[0] for param in EXAMPLES}
    assert {"README.md", "docs/python_tools_and_providers.md", "docs/async_runs.md", "docs/thread_state.md"} <= places


@pytest.mark.parametrize("path", sorted(glob.glob(os.path.join(ROOT, "docs", "*.md"))), ids=os.path.basename)
def test_every_doc_opens_with_an_example(path):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    first = FENCED_PYTHON.search(text)
    sections_before = len(re.findall(r"^## ", text[:first.start()] if first else text, re.MULTILINE))
    assert first is not None and sections_before <= 1, "the first runnable example must come before the second section"


@pytest.mark.parametrize("code", EXAMPLES)
def test_example_runs_as_written(code, tmp_path):
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
