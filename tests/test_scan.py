"""The vdom_scan module and its class VdomScan."""

import inspect

import bs4
import pytest
import requests

import veltra_reactpy.vdom_scan as vdom_scan
from veltra_reactpy.vdom_scan import VdomScan


def test_namespace():
    names = [n for n in vars(vdom_scan) if not n.startswith("__")]
    assert names == ["requests", "BeautifulSoup", "Comment", "VdomScan"]
    assert vdom_scan.requests is requests
    assert vdom_scan.BeautifulSoup is bs4.BeautifulSoup
    assert vdom_scan.Comment is bs4.Comment
    assert not [
        v
        for v in vars(vdom_scan).values()
        if callable(v) and getattr(v, "__module__", None) == vdom_scan.__name__ and not isinstance(v, type)
    ]


def test_class():
    assert type(VdomScan) is type
    assert VdomScan.__mro__ == (VdomScan, object)
    assert VdomScan.__module__ == "veltra_reactpy.vdom_scan"
    assert VdomScan.__doc__ is None
    own = [n for n in vars(VdomScan) if n not in ("__dict__", "__weakref__", "__doc__")]
    assert own == ["__module__", "__init__"]  # type() consumes __qualname__
    init = vars(VdomScan)["__init__"]
    assert init.__qualname__ == "VdomScan.__init__"
    assert init.__module__ == "veltra_reactpy.vdom_scan"
    assert str(inspect.signature(init)) == "(self)"


def test_instances_are_empty_and_distinct():
    a, b = VdomScan(), VdomScan()
    assert a is not b
    assert vars(a) == {}
    assert a.__init__() is None


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "__init__() takes exactly 1 positional argument (2 given)"),
        ((1, 2), {}, "__init__() takes exactly 1 positional argument (3 given)"),
        ((), {"x": 1}, "__init__() got an unexpected keyword argument 'x'"),
        ((), {"self": 1}, "__init__() got multiple values for keyword argument 'self'"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as error:
        VdomScan(*args, **kwargs)
    assert str(error.value) == message
