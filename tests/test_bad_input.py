"""Every method against good and hostile input: wrong types, None, huge values,
objects whose comparisons, truth or attribute reads raise, containers that
change while they are walked. Each gives what its method promises (absorbed
where the method absorbs, the interpreter's exception otherwise), never a crash.
The table is tests/method_cases.py, which tools/leakcheck.py runs for leaks."""

import pytest

from method_cases import CASES, METHODS, Workspace
from veltra_reactpy.vdom_host import VeltraVdomHost


@pytest.fixture(scope="module")
def ws(tmp_path_factory):
    return Workspace(tmp_path_factory.mktemp("cases"))


@pytest.mark.parametrize("case", [c for c in CASES if not c.leak_only], ids=lambda c: c.id)
def test_case(case, ws):
    case.check(ws)


def test_the_class_has_every_method():
    assert [m for m in METHODS if m not in vars(VeltraVdomHost)] == []


def test_the_table_covers_every_method():
    covered = {c.method for c in CASES}
    assert covered == set(METHODS) | {"VdomScan", "frame"}
