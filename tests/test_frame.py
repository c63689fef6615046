"""The vdom_host module frame: namespace, class, method table, calling rules, constructor."""

import contextlib
import gc
import inspect
import logging
import pathlib
import sys

import bs4
import bs4.element
import flask
import pytest
import reactpy
import reactpy.backend.flask
import veltra_log
import veltra_timer
from conftest import assert_no_leak

import veltra_reactpy.vdom_host as vdom_host
from veltra_reactpy.vdom_host import VeltraVdomHost

NAMESPACE = [
    ("asyncio", lambda: __import__("asyncio")),
    ("json", lambda: __import__("json")),
    ("os", lambda: __import__("os")),
    ("socket", lambda: __import__("socket")),
    ("traceback", lambda: __import__("traceback")),
    ("Path", lambda: pathlib.Path),
    ("BeautifulSoup", lambda: bs4.BeautifulSoup),
    ("Comment", lambda: bs4.Comment),
    ("NavigableString", lambda: bs4.element.NavigableString),
    ("VeltraLog", lambda: veltra_log.VeltraLog),
    ("Flask", lambda: flask.Flask),
    ("Blueprint", lambda: flask.Blueprint),
    ("send_file", lambda: flask.send_file),
    ("Options", lambda: reactpy.backend.flask.Options),
    ("VeltraTimerMain", lambda: veltra_timer.VeltraTimerMain),
    ("configure", lambda: reactpy.backend.flask.configure),
    ("html", lambda: reactpy.html),
    ("closing", lambda: contextlib.closing),
    ("comp", lambda: reactpy.component),
    ("serve_development_app", lambda: reactpy.backend.flask.serve_development_app),
    ("vdom", lambda: reactpy.vdom),  # elements html has no constructor for
    ("VeltraVdomHost", lambda: VeltraVdomHost),
]

# name, static, signature text, annotations
METHODS = [
    ("__init__", False, "(self)", {}),
    ("_configure", False, "(self, app: 'Flask', body, head_list, head_attrs)", {"app": "Flask"}),
    ("_run", False, "(self, host, port, debug)", {}),
    ("_create_app", False, "(self, endpoints)", {}),
    ("_find_available_port", True, "(host) -> 'int'", {"return": "int"}),
    ("_css", True, "(css)", {}),
    ("_parse_head", False, "(self, html_text)", {}),
    ("_parse_body", False, "(self, html_text)", {}),
    ("_parse_text", False, "(self, html_text)", {}),
    ("_parse_contents", False, "(self, contents)", {}),
    ("_create_component", False, "(self, contents_list)", {}),
    ("_create_component_file", False, "(self, contents_list)", {}),
    ("_create_contents_list_component", False, "(self, contents_list)", {}),
    ("_create_contents_list_component_file", False, "(self, contents_list)", {}),
    ("_find_lists", False, "(self, data)", {}),
]


def test_namespace_holds_the_imports_then_the_class_in_order(run_python):
    # In a fresh interpreter: tests here delete and restore names, which moves them.
    order = run_python("""
        import veltra_reactpy.vdom_host as m
        print(" ".join(n for n in vars(m) if not n.startswith("__")))
        """).stdout.split()
    assert order == [name for name, _ in NAMESPACE]
    for name, expected in NAMESPACE:
        assert getattr(vdom_host, name) is expected(), name
    assert vdom_host.__name__ == "veltra_reactpy.vdom_host"
    assert vdom_host.__builtins__ is __import__("builtins")


def test_module_attributes_come_from_the_spec():
    spec = vdom_host.__spec__
    assert vdom_host.__file__ == spec.origin
    assert vdom_host.__loader__ is spec.loader
    assert vdom_host.__package__ == "veltra_reactpy"
    assert not hasattr(vdom_host, "__path__")
    assert sys.modules["veltra_reactpy.vdom_host"] is vdom_host


def test_class_is_a_plain_class_with_the_methods_in_table_order():
    assert type(VeltraVdomHost) is type
    assert VeltraVdomHost.__bases__ == (object,)
    assert VeltraVdomHost.__doc__ is None
    assert VeltraVdomHost.__module__ == "veltra_reactpy.vdom_host"
    assert VeltraVdomHost.__qualname__ == "VeltraVdomHost"
    own = [n for n in vars(VeltraVdomHost) if n not in ("__dict__", "__weakref__", "__doc__")]
    assert own == ["__module__"] + [m[0] for m in METHODS]  # type() consumes __qualname__


@pytest.mark.parametrize("name, static, signature, annotations", METHODS, ids=[m[0] for m in METHODS])
def test_method_table(name, static, signature, annotations):
    raw = vars(VeltraVdomHost)[name]
    assert isinstance(raw, staticmethod) == static
    function = raw.__func__ if static else raw
    assert getattr(VeltraVdomHost, name) is function
    assert function.__name__ == name
    assert function.__qualname__ == f"VeltraVdomHost.{name}"
    assert function.__module__ == "veltra_reactpy.vdom_host"
    assert function.__doc__ is None
    assert function.__annotations__ == annotations
    assert str(inspect.signature(function)) == signature
    assert isinstance(function.__dict__, dict)
    function.__dict__["marker"] = 1
    assert function.marker == 1
    del function.marker


def test_instance_methods_bind_and_static_methods_do_not():
    host = VeltraVdomHost()
    bound = host.__init__
    assert bound.__self__ is host and bound.__func__ is VeltraVdomHost.__init__
    assert str(inspect.signature(bound)) == "()"
    assert host._css is VeltraVdomHost._css
    assert host._find_available_port is VeltraVdomHost._find_available_port
    assert VeltraVdomHost._css("a: 1") == {"a": 1}
    assert host._css("a: b") == {"a": "b"}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda h: h._run("h", 1), "_run() takes exactly 4 positional arguments (3 given)"),
        (lambda h: h._run("h", 1, 2, 3), "_run() takes exactly 4 positional arguments (5 given)"),
        (lambda h: VeltraVdomHost._run(), "_run() takes exactly 4 positional arguments (0 given)"),
        (lambda h: h._run(port=1, debug=2), "_run() takes exactly 4 positional arguments (1 given)"),
        (lambda h: h._run("h", 1, 2, host="x"), "_run() got multiple values for keyword argument 'host'"),
        (lambda h: h._run("h", 1, 2, bogus=1), "_run() got an unexpected keyword argument 'bogus'"),
        (lambda h: h._run(host="h", port=1, debug=2, bogus=1), "_run() got an unexpected keyword argument 'bogus'"),
        (lambda h: h.__init__(1), "__init__() takes exactly 1 positional argument (2 given)"),
        (lambda h: VeltraVdomHost(self=1), "__init__() got multiple values for keyword argument 'self'"),
        (lambda h: VeltraVdomHost._css(), "_css() takes exactly 1 positional argument (0 given)"),
        (lambda h: VeltraVdomHost._css(h, "a: 1"), "_css() takes exactly 1 positional argument (2 given)"),
        (
            lambda h: h._find_available_port("h", 1),
            "_find_available_port() takes exactly 1 positional argument (2 given)",
        ),
        (lambda h: h._css(css="a: 1", extra=2), "_css() got an unexpected keyword argument 'extra'"),
    ],
)
def test_argument_errors_are_raised_before_the_body_runs(monkeypatch, call, message):
    host = VeltraVdomHost()
    monkeypatch.delattr(vdom_host, "os")  # any body that ran would fail with NameError instead
    with pytest.raises(TypeError) as error:
        call(host)
    assert str(error.value) == message


def test_keyword_calls_bind_by_name():
    assert VeltraVdomHost._css(css="a: 1") == {"a": 1}
    host = VeltraVdomHost()
    assert host._find_lists(data=["a", "b"]) == ["a b"]
    assert VeltraVdomHost._find_lists(data=["x"], self=host) == ["x"]


class Recorder:
    def __init__(self):
        self.calls = []

    def management(self):
        self.calls.append("management")
        return "ignored"

    def log(self, *args, **kwargs):
        self.calls.append(("log", args, kwargs))
        return "the logger"


def test_constructor_state_and_calls(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(vdom_host, "VeltraTimerMain", rec)
    monkeypatch.setattr(vdom_host, "VeltraLog", rec.log)
    host = VeltraVdomHost()
    assert vars(host) == {"_app": None, "_options": None, "_log": "the logger"}
    assert list(vars(host)) == ["_app", "_options", "_log"]
    assert rec.calls == ["management", ("log", (), {"title": "veltra_reactpy", "file": False})]
    VeltraVdomHost()
    assert rec.calls.count("management") == 2


def test_default_logger_is_the_standard_logger_of_the_title():
    host = VeltraVdomHost()
    assert host._log is logging.getLogger("veltra_reactpy")


@pytest.mark.parametrize("name, state", [("VeltraTimerMain", {}), ("VeltraLog", {"_app": None, "_options": None})])
def test_constructor_failures_propagate(monkeypatch, name, state):
    class Broken:
        def __getattr__(self, attr):
            raise ZeroDivisionError(attr)

        def __call__(self, **kwargs):
            raise ZeroDivisionError("call")

    monkeypatch.setattr(vdom_host, name, Broken())
    host = VeltraVdomHost.__new__(VeltraVdomHost)
    with pytest.raises(ZeroDivisionError):
        host.__init__()
    assert vars(host) == state


@pytest.mark.parametrize("name", ["VeltraTimerMain", "VeltraLog"])
def test_deleted_module_name_raises_name_error(monkeypatch, name):
    monkeypatch.delattr(vdom_host, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        VeltraVdomHost()


def test_module_names_fall_back_to_builtins(monkeypatch):
    monkeypatch.delattr(vdom_host, "VeltraLog")
    import builtins

    monkeypatch.setattr(builtins, "VeltraLog", lambda **kw: kw, raising=False)
    assert VeltraVdomHost()._log == {"title": "veltra_reactpy", "file": False}


def test_subclass_and_instance_dict():
    class Sub(VeltraVdomHost):
        pass

    host = Sub()
    host.extra = 1
    assert host.__dict__["extra"] == 1
    assert isinstance(host, VeltraVdomHost)


def test_construction_leaks_nothing():
    assert_no_leak(VeltraVdomHost, iterations=20000)


def test_functions_made_per_call_hold_no_extra_name_references():
    host = VeltraVdomHost()
    names = ("create_component", "annotation", "return_annotation", "text", "__signature__")

    def make_functions(times):
        for _ in range(times):
            inspect.signature(host._create_component([]))
            inspect.signature(VeltraVdomHost._configure)
            inspect.signature(VeltraVdomHost._find_available_port)
            host._parse_head("<head></head>")
        gc.collect()
        return [sys.getrefcount(name) for name in names]

    # Small moves either way are the type attribute cache, which holds names too.
    before = make_functions(1)
    after = make_functions(1000)
    assert all(a - b < 100 for a, b in zip(after, before)), (before, after)
