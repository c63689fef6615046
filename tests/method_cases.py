"""One table of calls of every public method of both modules, good and hostile
input alike, with the outcome each must give.

tests/test_bad_input.py checks the outcomes; tools/leakcheck.py runs the same
calls over and over and fails on any growth of references or memory blocks.
A case's `run(ws)` makes the call (with whatever it patches restored
afterwards) and returns what the expectation looks at; `ws` is a Workspace of
files and folders made once.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import os
import pathlib
import re
import socket
import sys
from typing import Any
from collections.abc import Callable

import bs4
import flask
from reactpy import html
from reactpy.core.layout import Layout

import veltra_reactpy.vdom_host as vdom_host
import veltra_reactpy.vdom_scan as vdom_scan
from veltra_reactpy.vdom_host import VeltraVdomHost

H = VeltraVdomHost


# ---------------------------------------------------------------- the table


@dataclasses.dataclass
class Raises:
    type: type
    match: str | None = None

    def __repr__(self):
        names = "/".join(t.__name__ for t in (self.type if isinstance(self.type, tuple) else (self.type,)))
        return f"raises {names}" + (f" {self.match!r}" if self.match else "")


@dataclasses.dataclass
class Case:
    id: str
    method: str  # the method of VeltraVdomHost the case calls, or "VdomScan"
    run: Callable[[Workspace], Any]
    # Raises(...), or a function that asserts on the result (None: any result)
    expect: Raises | Callable[[Any], None] | None = None
    leak_only: bool = False  # argument binding, covered by tests/test_frame.py
    slow: bool = False  # left out of the quick leak run

    def check(self, ws):
        """Runs the case once and asserts its outcome."""
        if isinstance(self.expect, Raises):
            try:
                result = self.run(ws)
            except self.expect.type as error:
                if self.expect.match is not None:
                    assert re.search(self.expect.match, str(error)), f"{self.id}: {error!r}"
                return
            except Exception as error:  # pragma: no cover - reported by the assert
                raise AssertionError(f"{self.id}: {self.expect!r}, got {error!r}") from error
            raise AssertionError(f"{self.id}: {self.expect!r}, returned {result!r}")
        result = self.run(ws)
        if self.expect is not None:
            self.expect(result)


CASES: list[Case] = []


def case(method, id, expect=None, **kw):
    def register(run):
        CASES.append(Case(f"{method}/{id}", method, run, expect, **kw))
        return run

    return register


def equals(value):
    def expect(result):
        assert result == value, f"{result!r} != {value!r}"

    return expect


# ------------------------------------------------------------ the workspace


class Workspace:
    """Files and folders the cases read, made once below `root`.

    `leak_hunt`: ReactPy's `configure` grows the interpreter's reference total
    by itself (about a dozen per call on a fresh app, the same from plain
    Python), so the leak hunt has `_configure` call a recorder in its place."""

    def __init__(self, root, leak_hunt=False):
        self.root = pathlib.Path(root)
        self.leak_hunt = leak_hunt
        self.css_file = self.root / "site.css"
        self.css_file.write_text('color: blue;\nfont-family: "A B", C;', encoding="utf-8")
        self.latin1_file = self.root / "latin1.css"
        self.latin1_file.write_bytes(b"color: r\xe9d")
        self.app_dir = self.root / "app"
        (self.app_dir / "assets" / "css").mkdir(parents=True, exist_ok=True)
        (self.app_dir / "assets" / "css" / "site.css").write_text("p { color: red }")
        (self.app_dir / "secret.txt").write_text("secret")
        self.blocked_dir = self.root / "blocked"
        self.blocked_dir.mkdir(exist_ok=True)
        (self.blocked_dir / "assets").write_text("a file where the folder would go")

    @contextlib.contextmanager
    def cwd(self, path):
        old = os.getcwd()
        os.chdir(path)
        try:
            yield
        finally:
            os.chdir(old)


@contextlib.contextmanager
def patched(name, value):
    """Rebinds a module-level name of vdom_host for the duration."""
    old = vdom_host.__dict__[name]
    setattr(vdom_host, name, value)
    try:
        yield
    finally:
        setattr(vdom_host, name, old)


class Sink:
    """Standard output that keeps only the last text written."""

    def __init__(self):
        self.last = None
        self.writes = 0

    def write(self, text):
        self.writes += 1
        self.last = text
        return len(text)

    def flush(self):
        pass


class BrokenOutput:
    def write(self, text):
        raise OSError(5, "output closed")

    def flush(self):
        raise OSError(5, "output closed")


@contextlib.contextmanager
def stdout(target):
    old = sys.stdout
    sys.stdout = target
    try:
        yield target
    finally:
        sys.stdout = old


def quiet(method, *args):
    """Calls a method that prints, with standard output discarded."""
    with stdout(Sink()):
        return method(*args)


def render(constructor):
    """Renders the component a constructor makes through ReactPy's Layout."""

    async def go():
        async with Layout(constructor()) as layout:
            return await layout.render()

    return asyncio.run(go())


# ------------------------------------------------------ hostile input objects


class Boom(Exception):
    pass


class RaisingBool:
    def __bool__(self):
        raise Boom("bool")


class RaisingEq:
    def __eq__(self, other):
        raise Boom("eq")

    def __ne__(self, other):
        raise Boom("ne")

    __hash__ = object.__hash__


class RaisingAttributes:
    """Every attribute read raises (an Exception, not an AttributeError)."""

    def __getattribute__(self, name):
        raise Boom(name)


class Node:
    """A parse-tree node stand-in with plain attributes."""

    def __init__(self, name, attrs=None, contents=None):
        self.name = name
        self.attrs = {} if attrs is None else attrs
        if contents is not None:
            self.contents = contents


class NameAndAttrsOnly:
    name = "span"
    attrs = {"id": "x"}


class ContentsRaise:
    """contents raises an Exception; name and attrs are there."""

    name = "div"
    attrs = {}

    @property
    def contents(self):
        raise Boom("contents")


class InterruptingContents:
    name = "div"
    attrs = {}

    @property
    def contents(self):
        raise KeyboardInterrupt


class TextSubclass(str):
    pass


class GrowingNode:
    """Its contents read appends to the list being walked, a few times."""

    def __init__(self, walked, times):
        self.walked = walked
        self.times = times
        self.name = "i"
        self.attrs = {}

    @property
    def contents(self):
        if self.times:
            self.times -= 1
            self.walked.append(TextSubclass("added"))
        return []


class ShrinkingNode:
    """Its contents read empties the list being walked."""

    def __init__(self, walked):
        self.walked = walked
        self.name = "i"
        self.attrs = {}

    @property
    def contents(self):
        del self.walked[:]
        return []


class ShrinkingEntry(dict):
    """An element entry whose items() empties the content list being built."""

    def __init__(self, walked):
        super().__init__({"p": [{"attrs": {}}, []]})
        self.walked = walked

    def items(self):
        del self.walked[:]
        return super().items()


class KeyAddingDict(dict):
    """Replacing a value through update() adds new keys: the walk must stop."""

    def update(self, other):
        super().update(other)
        self[f"k{len(self)}"] = 0


def nested_tags(depth, tag="div"):
    return f"<{tag}>" * depth + "x" + f"</{tag}>" * depth


def deep_list(depth):
    value = ["leaf"]
    for _ in range(depth):
        value = [value, 1]
    return value


def self_containing_list():
    value = ["a", 1]
    value.append(value)
    return value


def self_containing_dict():
    value = {"class": ["a"]}
    value["me"] = value
    return value


def deep_content_list(depth):
    entry = {"b": [{"attrs": {}}, []]}
    for _ in range(depth):
        entry = {"div": [{"attrs": {}}, [entry]]}
    return [entry]


def one_shot(pairs):
    return iter(pairs)


PAGE = (
    "<!DOCTYPE html><html><head>\n<title>T</title>\n<!-- c --></head>"
    '<body>\n<div id="main" class="a b"><p>x<br>y</p><!-- gone --></div>\n</body></html>'
)
HEAD_ONLY = "<html><head><title>T</title></head></html>"
FRAGMENT = "<div>lone</div>"


def soup(text):
    return bs4.BeautifulSoup(text, "html.parser")


def is_component_constructor(result):
    assert callable(result) and result.__name__ == "create_component", result


# ---------------------------------------------------------------- __init__


@case("__init__", "fresh", lambda h: None)
def _(ws):
    h = H()
    assert (h._app, h._options) == (None, None) and h._log is not None
    return h


class RaisingManagement:
    @staticmethod
    def management():
        raise Boom("management")


@case("__init__", "management raises", Raises(Boom))
def _(ws):
    with patched("VeltraTimerMain", RaisingManagement):
        H()


@case("__init__", "VeltraLog raises", Raises(TypeError))
def _(ws):
    with patched("VeltraLog", lambda: None):
        H()


@case("__init__", "VeltraLog missing", Raises(NameError, "VeltraLog"))
def _(ws):
    old = vdom_host.__dict__.pop("VeltraLog")
    try:
        H()
    finally:
        vdom_host.VeltraLog = old


@case("__init__", "extra argument", Raises(TypeError), leak_only=True)
def _(ws):
    H(1)


# ---------------------------------------------------------------- _configure


def recording_configure(app, body, options):
    assert isinstance(app, flask.Flask) and options.head is not None


def configured(ws, head_attrs, head_list=(), body=None):
    h = H()
    app = flask.Flask("leak")
    with patched("configure", recording_configure) if ws.leak_hunt else contextlib.nullcontext():
        h._configure(app, body, list(head_list), head_attrs)
    return h


@case("_configure", "title pair", lambda h: None)
def _(ws):
    h = configured(ws, [("title", "Mine")])
    assert h._options.head == (
        html.title("Mine"),
        html.script({"src": "/_reactpy/assets/index.a1f87a11.js", "type": "module"}),
    )


@case("_configure", "meta pair, default title and script")
def _(ws):
    h = configured(ws, (("meta", {"charset": "utf-8"}),))
    assert len(h._options.head) == 3 and h._options.head[1] == html.title("Veltra Reactpy")


@case("_configure", "module script pair")
def _(ws):
    h = configured(ws, [("script", {"type": "module", "src": "/x.js"})])
    assert len(h._options.head) == 2


@case("_configure", "one-shot iterator")
def _(ws):
    h = configured(ws, one_shot([("title", "Mine")]))
    assert len(h._options.head) == 3


@case("_configure", "head list")
def _(ws):
    h = configured(ws, None, head_list=["\n", {"title": [{"attrs": {}}, ["T"]]}, {"nosuchtag!": [{"attrs": {}}, []]}])
    assert isinstance(h._options.head, list) and len(h._options.head) == 3


@case("_configure", "pair of three", Raises(ValueError))
def _(ws):
    configured(ws, [("title", "a", "b")])


@case("_configure", "key names no constructor", Raises(AttributeError))
def _(ws):
    configured(ws, [("nosuchtag!", "a")])


@case("_configure", "script value without get", Raises(AttributeError))
def _(ws):
    configured(ws, [("script", "not a mapping")])


@case("_configure", "pairs raise on iteration", Raises(Boom))
def _(ws):
    def pairs():
        yield ("title", "a")
        raise Boom("iteration")

    configured(ws, pairs())


@case("_configure", "head_attrs truth raises", Raises(Boom))
def _(ws):
    configured(ws, RaisingBool())


@case("_configure", "key whose __eq__ raises", Raises(Boom))
def _(ws):
    class Key(RaisingEq):
        def __format__(self, spec):
            return "title"

    configured(ws, [(Key(), "x")])


@case("_configure", "title found before a key that cannot be compared with it")
def _(ws):
    # The title search stops at the first title; the script search compares every key.
    class Key:
        def __eq__(self, other):
            if other == "title":
                raise Boom("eq")
            return False

        __hash__ = object.__hash__

        def __format__(self, spec):
            return "meta"

    h = configured(ws, [("title", "Mine"), (Key(), {"name": "x"})])
    assert h._options.head[:2] == (html.title("Mine"), html.meta({"name": "x"})) and len(h._options.head) == 3


@case("_configure", "head list not iterable", Raises(TypeError))
def _(ws):
    with patched("configure", recording_configure):
        H()._configure(flask.Flask("leak"), None, None, None)


@case("_configure", "Options raises, state half set", Raises(Boom))
def _(ws):
    h = H()

    def options():
        raise Boom("options")

    try:
        with patched("Options", options):
            h._configure("app", None, [], None)
    finally:
        assert h._app == "app" and h._options is None


@case("_configure", "configure raises after head is set", Raises(Boom))
def _(ws):
    h = H()

    def configure(app, body, options):
        raise Boom("configure")

    try:
        with patched("configure", configure):
            h._configure("app", None, [], [("title", "a")])
    finally:
        assert h._options.head[0] == html.title("a")


@case("_configure", "missing argument", Raises(TypeError), leak_only=True)
def _(ws):
    H()._configure(1, 2, 3)


# ---------------------------------------------------------------------- _run


async def no_server(app, host, port):
    return None


@case("_run", "unconfigured", Raises(Exception, "^app未定义"))
def _(ws):
    H()._run("127.0.0.1", 5000, False)


@case("_run", "options missing", Raises(Exception, "^component未定义"))
def _(ws):
    h = H()
    h._app = object()
    h._run("127.0.0.1", 5000, False)


@contextlib.contextmanager
def kept_environment():
    old = os.environ.get("FLASK_DEBUG")
    try:
        yield
    finally:
        if old is None:
            os.environ.pop("FLASK_DEBUG", None)
        else:
            os.environ["FLASK_DEBUG"] = old


@case("_run", "served by a stand-in server", equals(None))
def _(ws):
    h = H()
    h._app, h._options = flask.Flask("leak"), object()
    with patched("serve_development_app", no_server), kept_environment():
        result = h._run("127.0.0.1", 0, 1)
        assert os.environ["FLASK_DEBUG"] == "true"
        return result


@case("_run", "debug truth raises", Raises(Boom))
def _(ws):
    h = H()
    h._app, h._options = flask.Flask("leak"), object()
    with patched("serve_development_app", no_server):
        h._run("127.0.0.1", 5000, RaisingBool())


@case("_run", "port finder fails for host None", Raises(TypeError))
def _(ws):
    h = H()
    h._app, h._options = flask.Flask("leak"), object()
    h._run(None, 0, False)


@case("_run", "logger without info", Raises(AttributeError))
def _(ws):
    h = H()
    h._app, h._options, h._log = flask.Flask("leak"), object(), object()
    h._run("127.0.0.1", 5000, False)


@case("_run", "server is not a coroutine", Raises(ValueError))
def _(ws):
    h = H()
    h._app, h._options = flask.Flask("leak"), object()
    with patched("serve_development_app", lambda app, host, port: 42):
        h._run("127.0.0.1", 5000, False)


@case("_run", "inside a running loop", Raises(RuntimeError))
def _(ws):
    h = H()
    h._app, h._options = flask.Flask("leak"), object()

    async def inside():
        with patched("serve_development_app", no_server):
            try:
                h._run("127.0.0.1", 5000, False)
            except RuntimeError as error:
                return error.args  # not the traceback: it holds the server's coroutine
        return None

    import gc
    import warnings

    # The server's coroutine is made and never run, which its deallocation says.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        refused = asyncio.run(inside())
        gc.collect()
    if refused is not None:
        raise RuntimeError(*refused)


@case("_run", "too many arguments", Raises(TypeError), leak_only=True)
def _(ws):
    H()._run(1, 2, 3, 4)


# ---------------------------------------------------------------- _create_app


def app_client(ws, endpoints):
    with ws.cwd(ws.app_dir):
        app = H()._create_app(endpoints)
    app.config["PROPAGATE_EXCEPTIONS"] = False
    app.logger.disabled = True
    return app.test_client()


@case("_create_app", "no endpoints")
def _(ws):
    for endpoints in (None, [], ()):
        app = H()._create_app(endpoints)
        assert [r.endpoint for r in app.url_map.iter_rules()] == ["static"]


@case("_create_app", "serves assets, refuses traversal")
def _(ws):
    client = app_client(ws, ["css", "static", "img/icons"])
    with client.get("/css/site.css") as response:
        assert response.status_code == 200 and response.data == b"p { color: red }"
    for path in (
        "/css/../../secret.txt",
        "/css/%2e%2e/%2e%2e/secret.txt",
        "/css/..%2f..%2fsecret.txt",
        "/a/b/../../../secret.txt",
        "/css/../site.css/..",
        "/..%2f/secret.txt",
    ):
        response = client.get(path)
        assert response.status_code == 404, (path, response.status_code)
        assert b"secret" not in response.data
        response.close()
    # A missing file is the client's miss.
    with client.get("/css/missing.css") as response:
        assert response.status_code == 404


@case("_create_app", "repeated endpoint", Raises(AssertionError))
def _(ws):
    with ws.cwd(ws.app_dir):
        H()._create_app(["css", "lib/css"])


@case("_create_app", "a file in the way of the folder", Raises(OSError))
def _(ws):
    with ws.cwd(ws.blocked_dir):
        H()._create_app(["js"])


@case("_create_app", "endpoints not iterable", Raises(TypeError))
def _(ws):
    with ws.cwd(ws.app_dir):
        H()._create_app(42)


@case("_create_app", "endpoint not a path part", Raises(TypeError))
def _(ws):
    with ws.cwd(ws.app_dir):
        H()._create_app([None])


@case("_create_app", "endpoints truth raises", Raises(Boom))
def _(ws):
    H()._create_app(RaisingBool())


@case("_create_app", "logger without debug", Raises(AttributeError))
def _(ws):
    h = H()
    h._log = None
    h._create_app(None)


# ----------------------------------------------------- _find_available_port


@case("_find_available_port", "loopback", lambda port: None)
def _(ws):
    port = H._find_available_port("127.0.0.1")
    assert type(port) is int and 8000 <= port < 9000
    return port


@case("_find_available_port", "None host", Raises(TypeError))
def _(ws):
    H._find_available_port(None)


@case(
    "_find_available_port",
    "address not on this machine, every port fails",
    Raises(RuntimeError, r"^Host '192.0.2.1' has no available port in range 8000-9000$"),
    slow=True,
)
def _(ws):
    H._find_available_port("192.0.2.1")


@case("_find_available_port", "socket raises", Raises(OSError, "no sockets"))
def _(ws):
    lookup = socket.getaddrinfo

    class NoSockets:
        getaddrinfo = staticmethod(lookup)

        @staticmethod
        def socket():
            raise OSError(24, "no sockets")

    with patched("socket", NoSockets):
        H._find_available_port("127.0.0.1")


@case("_find_available_port", "through an instance, extra argument", Raises(TypeError), leak_only=True)
def _(ws):
    H._find_available_port(1, 2)


# ----------------------------------------------------------------------- _css


UNPACK = "need more than 1 value to unpack"


def exactly(type, message):
    """Raises `type` with this message and no other (None: any message)."""
    return Raises(type, None if message is None else f"^{re.escape(message)}$")


# The one table of _css on text: the style mapping's items in order, or the
# error with its message. tests/test_css.py and the leak hunt both run it.
CSS_CASES = [
    ("color: red; font-size: 12", [("color", "red"), ("font-size", 12)]),
    ("", []),
    (" \t\n ", []),
    ("  \n\t", []),
    ("color: red;", [("color", "red")]),
    (";;color: red;;;", [("color", "red")]),
    ("a:1;;b:2;", [("a", 1), ("b", 2)]),
    (
        "font-family: \"Helvetica Neue\", Arial, 'Segoe UI'",
        [("font-family", ["Helvetica Neue", "Arial", "'Segoe UI'"])],
    ),
    ("font-family:", [("font-family", [""])]),
    ("font-family: a,,b", [("font-family", ["a", "", "b"])]),
    ('font-family: " Spaced " , ""x""', [("font-family", [" Spaced ", "x"])]),
    (
        "a: 100px; b: -1; c: 0.5; d: 2; e: 012; f: 1 2",
        [("a", "100px"), ("b", "-1"), ("c", "0.5"), ("d", 2), ("e", 12), ("f", "1 2")],
    ),
    ("x: a:b; Color: 012; color: 0.5; color: -1", [("x", "a:b"), ("Color", 12), ("color", "-1")]),
    ("x: \u0663\u0664", [("x", 34)]),  # Arabic-Indic digits pass isdigit and int
    ("a: \u0661\u0662", [("a", 12)]),
    ("key: a:b", [("key", "a:b")]),
    ("Color: red; color: blue; Font-Family: a, b", [("Color", "red"), ("color", "blue"), ("Font-Family", "a, b")]),
    ("a: 1; b: 2; a: three", [("a", "three"), ("b", 2)]),
    ("a: 1; a: 2; b: 3", [("a", 2), ("b", 3)]),
    ("body { color: red }", [("body { color", "red }")]),
    ("  spaced name  :  spaced value  ", [("spaced name", "spaced value")]),
    ("\u2003name\u3000:\x1cvalue\x1f", [("name", "value")]),  # the interpreter's whitespace
    ("empty:", [("empty", "")]),
    (":value", [("", "value")]),
    ("x: \u00e9t\u00e9; \U0001f600: \U0001f601", [("x", "\u00e9t\u00e9"), ("\U0001f600", "\U0001f601")]),
    ("x" * 10_000 + ": " + "y" * 10_000, [("x" * 10_000, "y" * 10_000)]),
    ("\udcff: \x00", [("\udcff", "\x00")]),  # a lone surrogate; NUL is no whitespace
    ("background: url(data:image/png;base64:AAAA)", [("background", "url(data:image/png"), ("base64", "AAAA)")]),
    ("color", exactly(ValueError, UNPACK)),
    ("color: red; bold", exactly(ValueError, UNPACK)),
    ("color: red; url(data:x;base64,AA)", exactly(ValueError, UNPACK)),
    ("background: url(data:image/png;base64,AAAA)", exactly(ValueError, UNPACK)),
    ("/no/such/file.css", exactly(ValueError, UNPACK)),
    ("a\x00b", exactly(ValueError, UNPACK)),  # no file has a NUL in its name
    ("x: \u00b2", exactly(ValueError, "invalid literal for int() with base 10: '\u00b2'")),
    (123, exactly(AttributeError, "'int' object has no attribute 'strip'")),
    (12345, exactly(AttributeError, "'int' object has no attribute 'strip'")),
    (b"color: red", exactly(TypeError, "a bytes-like object is required, not 'str'")),
    (None, exactly(TypeError, None)),
]


def css_items(expected):
    """A plain dict whose items, in order and with str keys, are these."""

    def expect(styles):
        assert type(styles) is dict, type(styles)
        assert list(styles.items()) == expected, f"{list(styles.items())!r} != {expected!r}"
        assert all(type(k) is str for k in styles)

    return expect


for _text, _expected in CSS_CASES:
    case("_css", f"text {_text!r:.60}", _expected if isinstance(_expected, Raises) else css_items(_expected))(
        lambda ws, text=_text: H._css(text)
    )


@case("_css", "many declarations")
def _(ws):
    styles = H._css(";".join(f"p{i}: {i}" for i in range(5000)))
    assert len(styles) == 5000 and styles["p4999"] == 4999


@case("_css", "file", equals({"color": "blue", "font-family": ["A B", "C"]}))
def _(ws):
    return H._css(str(ws.css_file))


@case("_css", "file as a path object", equals({"color": "blue", "font-family": ["A B", "C"]}))
def _(ws):
    return H._css(ws.css_file)


@case("_css", "file not UTF-8", Raises(UnicodeDecodeError))
def _(ws):
    H._css(str(ws.latin1_file))


@case("_css", "folder name is declarations", Raises(ValueError, "^need more than 1 value to unpack$"))
def _(ws):
    H._css(str(ws.root))


@case("_css", "str subclass whose strip raises", Raises(Boom))
def _(ws):
    class Odd(str):
        def strip(self, *args):
            raise Boom("strip")

    H._css(Odd("a: b"))


# --------------------------------------------------------- the three parsers


@case("_parse_head", "page", equals([{"title": [{"attrs": {}}, ["T"]]}]))
def _(ws):
    return H()._parse_head(PAGE)


@case("_parse_head", "text nodes are the tree's own")
def _(ws):
    head = H()._parse_head("<head> a <meta charset=utf-8>\tb\r\n</head>")
    assert [type(e).__name__ for e in head] == ["NavigableString", "dict", "NavigableString"]
    assert head[0] == " a " and head[2] == "\tb\r\n"


@case("_parse_head", "no head: the leading metadata")
def _(ws):
    assert H()._parse_head("<title>T</title>" + FRAGMENT) == [{"title": [{"attrs": {}}, ["T"]]}]


@case("_parse_head", "None", Raises(TypeError))
def _(ws):
    H()._parse_head(None)


@case("_parse_head", "number", Raises(TypeError))
def _(ws):
    H()._parse_head(42)


@case("_parse_head", "bytes page")
def _(ws):
    assert H()._parse_head(PAGE.encode()) == [{"title": [{"attrs": {}}, ["T"]]}]


@case("_parse_head", "deep nesting, no crash", slow=True)
def _(ws):
    head = H()._parse_head("<head>" + nested_tags(3000, "b") + "</head>")
    assert len(head) == 1


@case("_parse_body", "page renders", lambda model: None)
def _(ws):
    body = H()._parse_body(PAGE)
    is_component_constructor(body)
    model = render(body)["model"]
    assert model["tagName"] == "create_component" or "children" in model
    return model


@case("_parse_body", "comments are gone")
def _(ws):
    root = H()._parse_body("<body><!--a--><p>x<!--b--></p></body>")().render()
    assert root == html.div(html.p("", ["x"]))


@case("_parse_body", "no body: what follows the head")
def _(ws):
    assert H()._parse_body(HEAD_ONLY + "<p>x</p>")().render() == html.div(html.p("", ["x"]))


@case("_parse_body", "None", Raises(TypeError))
def _(ws):
    H()._parse_body(None)


@case("_parse_body", "deep nesting renders without a crash", slow=True)
def _(ws):
    render(H()._parse_body("<body>" + nested_tags(5000) + "</body>"))


@case("_parse_body", "huge flat page renders", slow=True)
def _(ws):
    model = render(H()._parse_body("<body>" + "<p class='a b'>x</p>" * 20_000 + "</body>"))["model"]
    assert model is not None


@case("_parse_text", "page", lambda pair: None)
def _(ws):
    with stdout(Sink()) as out:
        head, body = H()._parse_text(PAGE)
    assert out.writes == 4 and isinstance(head, list) and isinstance(body, list)


@case("_parse_text", "neither head nor body: both printed")
def _(ws):
    with stdout(Sink()) as out:
        assert H()._parse_text("x") == ([], ["x"])
    assert out.writes == 4


@case("_parse_text", "closed output", Raises(OSError))
def _(ws):
    with stdout(BrokenOutput()):
        H()._parse_text(PAGE)


@case("_parse_text", "None", Raises(TypeError))
def _(ws):
    quiet(H()._parse_text, None)


# ------------------------------------------------------------ _parse_contents


def walk(contents):
    return H()._parse_contents(contents)


@case("_parse_contents", "empty, tuple, generator")
def _(ws):
    nodes = soup("<div>a<br/>b</div>").div.contents
    expected = walk(nodes)
    assert walk(tuple(nodes)) == expected == walk(n for n in nodes)
    assert walk([]) == [] and walk(()) == []


@case("_parse_contents", "skipped texts", equals(["\n\n", " \n", "\r\n", "   "]))
def _(ws):
    return walk(["", "\n", "\n\n", " \n", "\r\n", "   "])


@case("_parse_contents", "str subclass kept as it is")
def _(ws):
    item = TextSubclass("x")
    result = walk([item])
    assert result[0] is item


@case("_parse_contents", "fallback for an item without contents", equals([{"span": [{"attrs": {"id": "x"}}, []]}]))
def _(ws):
    return walk([NameAndAttrsOnly()])


@case("_parse_contents", "fallback when contents raises", equals([{"div": [{"attrs": {}}, []]}]))
def _(ws):
    return walk([ContentsRaise()])


@case("_parse_contents", "nested failure makes the parent a fallback")
def _(ws):
    result = walk([Node("a", contents=[Node("b", contents=[5])]), "t"])
    # [5] fails in the fallback of 5: b, the item whose walk failed, is the fallback.
    assert result == [{"a": [{"attrs": {}}, [{"b": [{"attrs": {}}, []]}]]}, "t"]


@case("_parse_contents", "number item", Raises(AttributeError))
def _(ws):
    walk(["a", 5])


@case("_parse_contents", "None and empty containers are skipped", equals(["a"]))
def _(ws):
    return walk([None, 0, [], {}, "a"])


@case("_parse_contents", "item truth raises", Raises(Boom))
def _(ws):
    walk(["a", RaisingBool()])


@case("_parse_contents", "item comparison raises", Raises(Boom))
def _(ws):
    walk([RaisingEq()])


@case("_parse_contents", "attribute reads raise", Raises(Boom))
def _(ws):
    walk([RaisingAttributes()])


@case("_parse_contents", "keyboard interrupt is not caught", Raises(KeyboardInterrupt))
def _(ws):
    walk([InterruptingContents()])


@case("_parse_contents", "not iterable", Raises(TypeError))
def _(ws):
    walk(None)


@case("_parse_contents", "iteration raises", Raises(Boom))
def _(ws):
    def items():
        yield "a"
        raise Boom("iteration")

    walk(items())


@case("_parse_contents", "list grows while walked", equals(["a", {"i": [{"attrs": {}}, []]}, "added"]))
def _(ws):
    walked = ["a"]
    walked.append(GrowingNode(walked, 2))
    return walk(walked)


@case("_parse_contents", "list emptied while walked", equals([{"i": [{"attrs": {}}, []]}]))
def _(ws):
    walked = ["a", "b", "c"]
    walked[0] = ShrinkingNode(walked)
    return walk(walked)


@case("_parse_contents", "self-containing contents ends in a fallback")
def _(ws):
    node = Node("loop")
    node.contents = [node]
    result = walk([node])
    depth = 0
    while result and result[0]["loop"][1]:
        result = result[0]["loop"][1]
        depth += 1
    assert result == [{"loop": [{"attrs": {}}, []]}] and depth > 10


@case("_parse_contents", "deep tree", slow=True)
def _(ws):
    walk(soup(nested_tags(20_000)).contents)


# ----------------------------------------------------------------- _find_lists


def flatten(data):
    return H()._find_lists(data)


@case("_find_lists", "table")
def _(ws):
    mapping = {"class": ["a", "b"], "id": "main"}
    text = "main"
    result = flatten([mapping, text])
    assert result == [{"class": ["a b"], "id": "main"}, "main"] and result[0] is mapping and result[1] is text
    assert flatten([]) == [""] and flatten([["a", "b"], "c"]) == [["a b"], "c"]
    assert flatten([1, "a"]) == [1, "a"] and flatten(("a", "b")) == ("a", "b")
    for value in (None, 1, "t", (), {}):
        assert flatten(value) is value


@case("_find_lists", "str subclass items join")
def _(ws):
    assert flatten([TextSubclass("a"), "b"]) == ["a b"]


@case("_find_lists", "self-containing list", Raises(RecursionError))
def _(ws):
    flatten(self_containing_list())


@case("_find_lists", "self-containing dict", Raises(RecursionError))
def _(ws):
    flatten(self_containing_dict())


@case("_find_lists", "deep list", Raises(RecursionError), slow=True)
def _(ws):
    flatten(deep_list(200_000))


@case("_find_lists", "dict grows while replaced", Raises(RuntimeError, "dictionary changed size during iteration"))
def _(ws):
    data = {"a": ["x"], "b": ["y"]}

    class Grow(VeltraVdomHost):
        def _find_lists(self, value):
            if value == ["y"]:
                data["c"] = 1
            return super()._find_lists(value)

    Grow()._find_lists(data)


@case("_find_lists", "dict subclass update adding keys", Raises(RuntimeError))
def _(ws):
    flatten(KeyAddingDict({"a": ["x"], "b": ["y"]}))


@case("_find_lists", "join of a str subclass whose parts raise")
def _(ws):
    class Text(str):
        def __eq__(self, other):
            raise Boom("eq")

        __hash__ = str.__hash__

    assert flatten([Text("a")]) == ["a"]


# ------------------------------------------- builders: elements and source text


ENTRIES_OK = [
    "\n",
    TextSubclass("t"),
    {"div": [{"attrs": {}}, []]},
    {"p": [{"attrs": {"id": "main", "class": ["a", "b"]}}, ["x", {"b": [{"attrs": {}}, []]}]]},
    {"a": [{"attrs": {}, "string": "s"}, []]},
    {"br": [{"attrs": {}}, []]},  # void: built without the "" it refuses as a child
]
EXPECTED_ELEMENTS = [
    "\n",
    "t",
    html.div(""),
    html.p({"id": "main", "class": ["a b"]}, ["x", html.b("")]),
    html.a("s"),
    html.br(),
]
ENTRIES_BAD = [
    None,
    5,
    ["nested", "list"],
    {},
    {"no such tag": [{"attrs": {}}, []]},  # no element can have this name
    {"div": []},
    {"div": [{"attrs": {}}]},
    {"div": "xy"},
    {"div": [5, []]},
    {"div": [{"attrs": RaisingBool()}, []]},
    {"div": [{"attrs": {}}, RaisingBool()]},
    {"div": [{"attrs": {}}, 5]},
    {"div": [{"attrs": self_containing_dict()}, []]},
    {"div": [{"attrs": {"x": self_containing_list()}}, []]},
    {"p": [{"attrs": {}}, [{"no such tag": [{"attrs": {}}, []]}, "kept"]]},
    {RaisingEq(): [{"attrs": {}}, []]},
]


def fresh(entries):
    """A copy of the entry table whose attribute mappings are new."""
    import copy

    return [copy.deepcopy(e) if isinstance(e, dict) and type(e) is dict else e for e in entries]


def build(contents):
    return H()._create_contents_list_component(contents)


@case("_create_contents_list_component", "good entries", equals(EXPECTED_ELEMENTS))
def _(ws):
    return build(fresh(ENTRIES_OK))


@case("_create_contents_list_component", "bad entries are dropped")
def _(ws):
    result = build(fresh(ENTRIES_BAD))
    assert result == [html.p("", ["kept"])], result


@case("_create_contents_list_component", "flattening stays in the entry")
def _(ws):
    entries = fresh(ENTRIES_OK)
    build(entries)
    assert entries[3]["p"][0]["attrs"]["class"] == ["a b"]
    assert build(entries) == EXPECTED_ELEMENTS


@case("_create_contents_list_component", "deep content list drops the deepest part", slow=True)
def _(ws):
    result = build(deep_content_list(5000))
    assert len(result) <= 1


@case("_create_contents_list_component", "attribute reads raise in the text test", Raises(Boom))
def _(ws):
    # isinstance() reads __class__ when the type test fails; that step is not protected.
    build(["a", RaisingAttributes()])


@case("_create_contents_list_component", "None", Raises(TypeError))
def _(ws):
    build(None)


@case("_create_contents_list_component", "iteration raises", Raises(Boom))
def _(ws):
    def entries():
        yield "a"
        raise Boom("iteration")

    build(entries())


@case("_create_contents_list_component", "NavigableString missing", Raises(NameError))
def _(ws):
    old = vdom_host.__dict__.pop("NavigableString")
    try:
        build(["a"])
    finally:
        vdom_host.NavigableString = old


@case("_create_contents_list_component", "entry emptying the list while it is walked", equals([html.p("")]))
def _(ws):
    walked = []
    walked.extend([ShrinkingEntry(walked), {"b": [{"attrs": {}}, []]}])
    return build(walked)


@case("_create_contents_list_component", "keyboard interrupt in an entry", Raises(KeyboardInterrupt))
def _(ws):
    class Entry:
        def items(self):
            raise KeyboardInterrupt

    build([Entry()])


@case("_create_contents_list_component_file", "good entries")
def _(ws):
    result = H()._create_contents_list_component_file(fresh(ENTRIES_OK))
    assert result[:2] == ["\n", "t"] and len(result) == len(ENTRIES_OK)
    for text in result[2:]:
        assert isinstance(text, str) and text.startswith("html.") and text.endswith(")")


@case("_create_contents_list_component_file", "bad entries")
def _(ws):
    result = H()._create_contents_list_component_file(fresh(ENTRIES_BAD))
    # A tag with no constructor still gets its text; entries that cannot be read do not.
    assert all(isinstance(t, str) for t in result), result


@case("_create_contents_list_component_file", "None", Raises(TypeError))
def _(ws):
    H()._create_contents_list_component_file(None)


@case("_create_component_file", "prints once and returns the printed list")
def _(ws):
    with stdout(Sink()) as out:
        result = H()._create_component_file(fresh(ENTRIES_OK))
    assert out.writes == 2 and out.last == "\n" and len(result) == len(ENTRIES_OK)


@case("_create_component_file", "None prints nothing", Raises(TypeError))
def _(ws):
    with stdout(Sink()) as out:
        try:
            H()._create_component_file(None)
        finally:
            assert out.writes == 0


@case("_create_component_file", "closed output", Raises(OSError))
def _(ws):
    with stdout(BrokenOutput()):
        H()._create_component_file(["a"])


@case("_create_component", "renders through the layout")
def _(ws):
    constructor = H()._create_component(fresh(ENTRIES_OK + ENTRIES_BAD))
    is_component_constructor(constructor)
    assert constructor().render() == html.div(*EXPECTED_ELEMENTS, html.p("", ["kept"]))
    render(constructor)


@case("_create_component", "content list changed between renders")
def _(ws):
    contents = ["a"]
    constructor = H()._create_component(contents)
    first = constructor().render()
    contents.append("b")
    assert (first, constructor().render()) == (html.div("a"), html.div("a", "b"))


@case("_create_component", "None renders with TypeError", Raises(TypeError))
def _(ws):
    H()._create_component(None)().render()


@case("_create_component", "comp raises", Raises(Boom))
def _(ws):
    def comp(function):
        raise Boom("comp")

    with patched("comp", comp):
        H()._create_component([])


@case("_create_component", "render function takes no argument", Raises(TypeError), leak_only=True)
def _(ws):
    H()._create_component([])().type(1)


# -------------------------------------------------------- the class frame


@case("frame", "signatures of the methods and of a render function")
def _(ws):
    import inspect

    for name in METHODS:
        inspect.signature(getattr(H, name))
    assert str(inspect.signature(H()._create_component([]).__wrapped__)) == "()"


@case("frame", "bound and static methods through an instance")
def _(ws):
    h = H()
    for name in METHODS:
        getattr(h, name)
    assert h._css is H._css


# ------------------------------------------------------------------ vdom_scan


@case("VdomScan", "construct", lambda scan: None)
def _(ws):
    scan = vdom_scan.VdomScan()
    assert vars(scan) == {}
    return scan


@case("VdomScan", "extra argument", Raises(TypeError, r"2 given"), leak_only=True)
def _(ws):
    vdom_scan.VdomScan(1)


@case("VdomScan", "keyword", Raises(TypeError), leak_only=True)
def _(ws):
    vdom_scan.VdomScan(self=1)


# ------------------------------------------------------ the methods the table covers


METHODS = [
    "__init__",
    "_configure",
    "_run",
    "_create_app",
    "_find_available_port",
    "_css",
    "_parse_head",
    "_parse_body",
    "_parse_text",
    "_parse_contents",
    "_create_component",
    "_create_component_file",
    "_create_contents_list_component",
    "_create_contents_list_component_file",
    "_find_lists",
]
