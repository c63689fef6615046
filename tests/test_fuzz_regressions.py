"""The checks of tests/fuzz_checks.py (no crash, only the exceptions a method
lets through, source text equal to its element) on the fuzzer's seeds, the
example page and the hostile inputs kept in tests/fuzz_regressions/TARGET."""

import pathlib

import pytest

import fuzz_checks

ROOT = pathlib.Path(__file__).resolve().parent.parent
INPUTS = sorted(
    (target, path)
    for target in fuzz_checks.TARGETS
    for folder in (ROOT / "tests" / "fuzz_regressions" / target, ROOT / "tools" / "fuzz-seeds" / target)
    for path in folder.glob("*")
    if path.is_file()
) + [("page", ROOT / "src" / "veltra_reactpy" / "example" / "index.html")]


@pytest.mark.parametrize("target,path", INPUTS, ids=[f"{t}/{p.parent.parent.name}/{p.name}" for t, p in INPUTS])
def test_input(target, path):
    fuzz_checks.TARGETS[target](path.read_bytes())
