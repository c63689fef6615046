"""The browser the tests drive: headless Chromium (Debian's package) through
Playwright, never a downloaded one."""

import os
from pathlib import Path

import pytest
from fidelity_checks import chromium

DOCS = Path("/usr/share/doc/python3.11/html")
IN_CI = os.environ.get("CI", "").lower() == "true"


def unavailable(reason):
    # Outside CI a missing browser skips; in CI it is a failure, never a pass.
    if IN_CI:
        pytest.fail(f"{reason} (CI=true: .ci/run installs it)")
    pytest.skip(reason)


@pytest.fixture(scope="module")
def browser():
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        unavailable("Playwright is not installed (pip install '.[test]')")
    executable = chromium()
    if executable is None:
        unavailable("Chromium is not installed (apt-get install chromium)")
    with sync_playwright() as playwright:
        # Debian's build through executable_path: no browser is ever downloaded.
        launched = playwright.chromium.launch(executable_path=executable, headless=True)
        yield launched
        launched.close()


@pytest.fixture(scope="session")
def python_docs():
    """Debian's python3.11-doc pages."""
    if not DOCS.is_dir():
        unavailable(f"{DOCS} is missing (apt-get install python3.11-doc)")
    return DOCS
