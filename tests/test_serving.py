"""Application serving: the Flask application and its asset route, the page
head, the port search and the runner."""

import asyncio
import contextlib
import errno
import inspect
import os
import resource
import socket
import threading
import textwrap

import pytest
from conftest import SERVED_PAGE, http_get
from flask import Flask
from reactpy import component, html
from reactpy.backend.flask import Options
from werkzeug.exceptions import NotFound

import veltra_reactpy.vdom_host as vdom_host
from veltra_reactpy.vdom_host import VeltraVdomHost

PATTERN = "/<path:endpoint>/<path:path>"
CLIENT_SCRIPT = {"src": "/_reactpy/assets/index.a1f87a11.js", "type": "module"}
NO_APP = "app未定义，请通过.configure设置配置项"
NO_COMPONENT = "component未定义，请通过.configure设置配置项"


class Log:
    """Stands in for the instance's logger and keeps its lines."""

    def __init__(self):
        self.lines = []

    def debug(self, text):
        self.lines.append(("debug", text))

    def info(self, text):
        self.lines.append(("info", text, os.environ.get("FLASK_DEBUG")))


@pytest.fixture
def host():
    instance = VeltraVdomHost()
    instance._log = Log()
    return instance


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@component
def Body():
    return html.p("body")


def client_script():
    return html.script(dict(CLIENT_SCRIPT))


def default_title():
    return html.title("Veltra Reactpy")


def rule_lines(app):
    return [("debug", f"Endpoint: {r.endpoint}, URL: {r.rule}, Methods: {r.methods}") for r in app.url_map.iter_rules()]


# --- the application factory -------------------------------------------------


@pytest.mark.parametrize("endpoints", [None, [], ()])
def test_app_without_asset_folders(host, cwd, endpoints):
    app = host._create_app(endpoints)
    assert isinstance(app, Flask) and app.name == "veltra_reactpy.vdom_host"
    assert [r.endpoint for r in app.url_map.iter_rules()] == ["static"]
    assert not (cwd / "assets").exists()
    assert host._log.lines == rule_lines(app) and len(host._log.lines) == 1
    assert host._log.lines[0][1].startswith("Endpoint: static, URL: /static/<path:filename>, Methods: {")


def test_app_with_asset_folders(host, cwd):
    app = host._create_app(["js", "css", "static", "Static", "img/icons"])
    folders = sorted(str(p.relative_to(cwd)) for p in cwd.rglob("*"))
    assert folders == ["assets", "assets/Static", "assets/css", "assets/img", "assets/img/icons", "assets/js"]
    rules = [(r.endpoint, r.rule, r.methods) for r in app.url_map.iter_rules()]
    assert rules[0][:2] == ("static", "/static/<path:filename>")
    assert rules[1:] == [(name, PATTERN, {"GET", "HEAD", "OPTIONS"}) for name in ["js", "css", "Static", "icons"]]
    assert host._log.lines == rule_lines(app) and len(host._log.lines) == 5
    assert host._log.lines[1][1] == f"Endpoint: js, URL: {PATTERN}, Methods: {rules[1][2]}"

    views = [app.view_functions[name] for name in ["js", "css", "Static", "icons"]]
    assert len({id(v) for v in views}) == 4
    for view in views:
        assert view.__name__ == "asset_view"
        assert view.__qualname__ == "VeltraVdomHost._create_app.<locals>.asset_view"
        assert view.__module__ == "veltra_reactpy.vdom_host"
        assert str(inspect.signature(view)) == "(endpoint, path)"


def test_existing_folders_keep_their_files(host, cwd):
    (cwd / "assets" / "css").mkdir(parents=True)
    (cwd / "assets" / "css" / "keep.css").write_text("p {}")
    host._create_app(["css"])
    assert (cwd / "assets" / "css" / "keep.css").read_text() == "p {}"


def test_a_text_is_iterated_by_character(host, cwd):
    app = host._create_app("js")
    assert [r.endpoint for r in app.url_map.iter_rules()] == ["static", "j", "s"]
    assert (cwd / "assets" / "j").is_dir() and (cwd / "assets" / "s").is_dir()


@pytest.mark.parametrize(
    "endpoints, error",
    [
        (["js", "lib/js"], AssertionError),  # the same endpoint name for a second view
        (["js", "js/static"], AssertionError),  # the name of Flask's own static rule
    ],
)
def test_endpoint_names_clash(host, cwd, endpoints, error):
    with pytest.raises(error, match="overwriting an existing endpoint function"):
        host._create_app(endpoints)
    assert all((cwd / "assets" / e).is_dir() for e in endpoints)


def test_folder_that_cannot_be_made(host, cwd):
    (cwd / "assets").write_text("a file in the way")
    with pytest.raises(NotADirectoryError):
        host._create_app(["css"])
    assert host._log.lines == []


@pytest.fixture
def site(cwd):
    files = {
        "assets/css/site.css": "h1 { color: teal }",
        "assets/js/lib/a.js": "export const a = 1;",
        "assets/fonts/a.woff": "font",
        "secret.txt": "outside the asset folder",
        "assets2/secret.txt": "beside the asset folder",
    }
    for name, text in files.items():
        (cwd / name).parent.mkdir(parents=True, exist_ok=True)
        (cwd / name).write_text(text)
    return cwd


@pytest.mark.parametrize(
    "url, status, text",
    [
        ("/css/site.css", 200, "h1 { color: teal }"),
        ("/js/lib/a.js", 200, "export const a = 1;"),
        ("/fonts/a.woff", 200, "font"),  # any first segment, listed or not
        ("/css/../js/lib/a.js", 200, "export const a = 1;"),  # climbs, but stays inside
        ("/css/missing.css", 404, None),
        ("/js/lib", 404, None),  # a folder
        ("/js/lib/", 404, None),
        ("/favicon.ico", 404, None),  # one segment: no asset rule
    ],
)
def test_asset_requests(host, site, url, status, text):
    app = host._create_app(["css", "js"])
    with app.test_client().get(url) as response:  # a file response holds its file until closed
        assert response.status_code == status
        if text is not None:
            assert response.get_data(as_text=True) == text


def test_asset_folder_is_fixed_when_the_app_is_made(host, site, tmp_path_factory):
    app = host._create_app(["css"])
    os.chdir(tmp_path_factory.mktemp("elsewhere"))
    with app.test_client().get("/css/site.css") as response:
        assert response.get_data(as_text=True) == "h1 { color: teal }"


@pytest.mark.parametrize(
    "endpoint, path",
    [
        ("css", "../../secret.txt"),
        ("css", "../../../../../../etc/passwd"),
        ("..", "secret.txt"),
        ("css/../..", "secret.txt"),
        ("css", "x/../../../secret.txt"),
        ("css", "../../assets2/secret.txt"),  # a sibling whose name begins like the folder's
        ("css", "/etc/passwd"),  # an absolute segment replaces the path joined so far
        ("/etc", "passwd"),
        ("css", "//etc/passwd"),
        ("css", ".."),  # the asset folder itself
        ("css/..", "."),
        (".", "."),
    ],
)
def test_paths_leaving_the_asset_folder_open_nothing(host, site, monkeypatch, endpoint, path):
    app = host._create_app(["css"])
    view = app.view_functions["css"]
    touched = []
    monkeypatch.setattr(vdom_host, "send_file", lambda *a: touched.append(("send_file", a)))
    monkeypatch.setattr(vdom_host, "os", None)  # any use of os.path would fail loudly
    with app.test_request_context("/"):
        with pytest.raises(NotFound):
            view(endpoint=endpoint, path=path)
    assert touched == []


def test_view_takes_its_arguments_by_keyword(host, site):
    app = host._create_app(["css"])
    view = app.view_functions["css"]
    with app.test_request_context("/"):
        response = view(path="site.css", endpoint="css")
        response.direct_passthrough = False
        assert response.get_data(as_text=True) == "h1 { color: teal }"
        with pytest.raises(TypeError):
            view("css")


# --- the page head -----------------------------------------------------------


@pytest.fixture
def configure_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(
        vdom_host, "configure", lambda app, body, options: calls.append((app, body, options, options.head))
    )
    return calls


class Builder(VeltraVdomHost):
    """A host whose element builder returns given elements and records its calls."""

    def __init__(self, built):
        super().__init__()
        self.built = built
        self.seen = []

    def _create_contents_list_component(self, contents_list):
        self.seen.append(contents_list)
        if isinstance(self.built, Exception):
            raise self.built
        return list(self.built)


class TitleShy(str):
    """A key that cannot be compared with "title"."""

    def __eq__(self, other):
        if other == "title":
            raise ValueError("compared with title")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize(
    "pairs, expected",
    [
        ([("title", "T")], lambda: (html.title("T"), client_script())),
        ([("meta", {"charset": "utf-8"})], lambda: (html.meta({"charset": "utf-8"}), default_title(), client_script())),
        (
            (("title", "T"), ("link", {"rel": "icon", "href": "/i.ico"})),
            lambda: (html.title("T"), html.link({"rel": "icon", "href": "/i.ico"}), client_script()),
        ),
        (
            [("script", {"src": "/m.js", "type": "module"})],
            lambda: (html.script({"src": "/m.js", "type": "module"}), default_title()),
        ),
        (
            [("script", {"src": "/c.js", "type": "text/javascript"})],
            lambda: (html.script({"src": "/c.js", "type": "text/javascript"}), default_title(), client_script()),
        ),
        ([("script", {"src": "/c.js"})], lambda: (html.script({"src": "/c.js"}), default_title(), client_script())),
        # A one-shot iterator: only the first pass sees the pairs.
        (
            iter([("title", "T"), ("script", {"src": "/m.js", "type": "module"})]),
            lambda: (
                html.title("T"),
                html.script({"src": "/m.js", "type": "module"}),
                default_title(),
                client_script(),
            ),
        ),
        # The title search stops at the first title: later keys are not compared with it.
        (
            [("title", "T"), (TitleShy("meta"), {"charset": "utf-8"})],
            lambda: (html.title("T"), html.meta({"charset": "utf-8"}), client_script()),
        ),
    ],
)
def test_head_from_pairs(configure_calls, pairs, expected):
    host = Builder(RuntimeError("the content list is not used"))
    app = Flask("page")
    assert host._configure(app, Body, object(), pairs) is None
    assert host.seen == []
    assert host._app is app and isinstance(host._options, Options)
    assert configure_calls == [(app, Body, host._options, expected())]
    assert type(host._options.head) is tuple


def test_script_pairs_are_all_asked_for_their_type(configure_calls):
    class Attrs(dict):
        asked = []

        def get(self, key, *default):
            Attrs.asked.append((self["src"], key))
            return super().get(key, *default)

    pairs = [("script", Attrs(src="/m.js", type="module")), ("meta", Attrs(src="m")), ("script", Attrs(src="/c.js"))]
    VeltraVdomHost()._configure(Flask("page"), Body, None, pairs)
    assert Attrs.asked == [("/m.js", "type"), ("/c.js", "type")]
    assert configure_calls[0][3][-1] == default_title()  # the module script of a pair counts


@pytest.mark.parametrize("head_attrs", [None, [], (), ""])
def test_head_from_the_content_list(configure_calls, head_attrs):
    built = [html.meta({"charset": "utf-8"}), "\n  ", html.link({"rel": "icon", "href": "/i.ico"})]
    host = Builder(built)
    head_list = [{"meta": [{"attrs": {"charset": "utf-8"}}, []]}]
    assert host._configure(Flask("page"), Body, head_list, head_attrs) is None
    assert host.seen == [head_list] and host.seen[0] is head_list
    head = configure_calls[0][3]
    assert type(head) is list and head == built + [client_script()]  # no default title here
    assert all(a is b for a, b in zip(head, built))  # nothing to mend: the very elements


def test_multi_valued_head_attributes_reach_the_page_as_text():
    link = html.link({"rel": ["stylesheet"], "href": "/css/site.css"})
    alternate = html.link({"rel": ["alternate stylesheet"], "href": "/dark.css", "title": "Dark"})
    noscript = html.noscript(html.link({"rel": ["stylesheet"], "href": "/plain.css"}))
    host = Builder([html.title("Page"), "\n", link, noscript, alternate])
    app = Flask("page")
    host._configure(app, Body, [], None)

    page = app.test_client().get("/").get_data(as_text=True)
    assert '<link rel="stylesheet" href="/css/site.css">' in page
    assert '<link rel="alternate stylesheet" href="/dark.css" title="Dark">' in page
    assert '<noscript><link rel="stylesheet" href="/plain.css"></noscript>' in page
    assert "[" not in page.split("<head>")[1].split("</head>")[0]
    head = host._options.head
    assert head[2]["attributes"] == {"rel": "stylesheet", "href": "/css/site.css"}
    assert head[0] is host.built[0]  # elements without lists are kept as they are
    assert link["attributes"]["rel"] == ["stylesheet"]  # the builder's elements are not changed


def test_head_pairs_are_served_as_given():
    host = VeltraVdomHost()
    app = Flask("page")
    host._configure(app, Body, None, [("title", "Pairs & <more>"), ("meta", {"name": "x", "content": "y"})])
    page = app.test_client().get("/").get_data(as_text=True)
    assert "<title>Pairs &amp; &lt;more&gt;</title>" in page
    assert '<meta name="x" content="y">' in page
    assert '<script src="/_reactpy/assets/index.a1f87a11.js" type="module"></script>' in page


def test_stylesheet_link_of_a_parsed_page():
    text = (
        '<html><head><title>T</title><link rel="stylesheet" href="/css/site.css"></head>'
        '<body><p class="a b">x</p></body></html>'
    )
    host = VeltraVdomHost()
    app = Flask("page")
    host._configure(app, host._parse_body(text), host._parse_head(text), None)
    page = app.test_client().get("/").get_data(as_text=True)
    assert '<link rel="stylesheet" href="/css/site.css">' in page


@pytest.mark.parametrize(
    "head_attrs, error, message",
    [
        ([("title", "T", "extra")], ValueError, r"^too many values to unpack \(expected 2\)$"),
        ([("title",)], ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        ([7], TypeError, "^cannot unpack non-iterable int object$"),
        ([("title", "T"), ("no_such_tag", "x")], AttributeError, "no_such_tag"),
        ([("script", "console.log(1)")], AttributeError, "get"),  # an inline script has no mapping
        ([("meta", {"charset": "utf-8"}), ("title", "T", "late")], ValueError, "too many values"),
    ],
)
def test_failed_head_leaves_the_instance_half_configured(configure_calls, head_attrs, error, message):
    host = VeltraVdomHost()
    app = Flask("page")
    with pytest.raises(error, match=message):
        host._configure(app, Body, None, head_attrs)
    assert host._app is app and isinstance(host._options, Options)
    assert host._options.head == Options().head  # never assigned
    assert configure_calls == []


def test_failed_build_leaves_the_instance_half_configured(configure_calls):
    host = Builder(LookupError("no head"))
    with pytest.raises(LookupError):
        host._configure(Flask("page"), Body, [], None)
    assert host._options.head == Options().head and configure_calls == []


def test_failed_configure_leaves_the_head_set(monkeypatch):
    def failing(app, body, options):
        raise RuntimeError("configure failed")

    monkeypatch.setattr(vdom_host, "configure", failing)
    host = VeltraVdomHost()
    with pytest.raises(RuntimeError, match="configure failed"):
        host._configure(Flask("page"), Body, None, [("title", "T")])
    assert host._options.head == (html.title("T"), client_script())


def test_failed_options_keep_the_previous_ones(configure_calls, monkeypatch):
    host = VeltraVdomHost()
    first = Flask("first")
    host._configure(first, Body, None, [("title", "T")])
    previous = host._options

    def failing():
        raise RuntimeError("no options")

    monkeypatch.setattr(vdom_host, "Options", failing)
    second = Flask("second")
    with pytest.raises(RuntimeError, match="no options"):
        host._configure(second, Body, None, [("title", "T")])
    assert host._app is second and host._options is previous


# --- the port finder ---------------------------------------------------------


def binds(host, port, reuse=False):
    """Whether `port` binds on `host`; with `reuse`, as the server binds (SO_REUSEADDR)."""
    with socket.socket() as probe:
        if reuse:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((host, port))
            return True
        except OSError:
            return False


@contextlib.contextmanager
def listening(host, ports):
    sockets = []
    try:
        for port in ports:
            s = socket.socket()
            sockets.append(s)
            # As a server binds: a port whose last connections wait out their close is taken too.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            with contextlib.suppress(OSError):  # taken already: taken all the same
                s.bind((host, port))
                s.listen()
        yield
    finally:
        for s in sockets:
            s.close()


def open_sockets():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):  # the listing's own descriptor is gone by now
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
    return count


def test_first_free_port():
    host = "127.0.0.3"  # an address of the loopback range that nothing else here uses
    first = VeltraVdomHost._find_available_port(host)
    assert type(first) is int and 8000 <= first < 9000
    assert not any(binds(host, p, reuse=True) for p in range(8000, first))
    with listening(host, [first, first + 1]):
        expected = next(p for p in range(first + 2, 9000) if binds(host, p, reuse=True))
        assert VeltraVdomHost()._find_available_port(host) == expected


def test_every_port_taken():
    host = "127.0.0.2"
    before = open_sockets()
    with listening(host, range(8000, 9000)):
        assert binds(host, 9000)  # free, and not tried
        with pytest.raises(RuntimeError) as caught:
            VeltraVdomHost._find_available_port(host)
        assert open_sockets() == before + 1000
    assert caught.value.args == ("Host '127.0.0.2' has no available port in range 8000-9000",)


@pytest.mark.parametrize(
    "host, error, message",
    [
        (
            "no-such-host.invalid",
            RuntimeError,
            "^Host 'no-such-host.invalid' has no available port in range 8000-9000$",
        ),
        (None, TypeError, None),
        (("127.0.0.1",), TypeError, None),
    ],
)
def test_probe_errors(host, error, message):
    before = open_sockets()
    with pytest.raises(error, match=message):
        VeltraVdomHost._find_available_port(host)
    assert open_sockets() == before


def test_ipv6_literal_binds_as_the_server_will():
    # ::1 is every local server's: a port found free may be taken before the
    # bind by a server outside this test, so one more try is allowed it.
    for _ in range(3):
        port = VeltraVdomHost._find_available_port("::1")
        with socket.socket(socket.AF_INET6) as server:
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                server.bind(("::1", port))
                return
            except OSError as error:
                if error.errno != errno.EADDRINUSE:
                    raise
    pytest.fail("no port the finder gave could be bound on ::1")


def test_a_port_whose_connection_waits_out_its_close_is_found_again():
    # A restarted server binds with SO_REUSEADDR, so its old port is free to it
    # while the connections of the last run sit in TIME_WAIT.
    host = "127.0.0.5"  # its closed connection stays on this address alone
    port = VeltraVdomHost._find_available_port(host)
    with socket.socket() as server:
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((host, port))
        server.listen()
        client = socket.create_connection((host, port))
        accepted, _ = server.accept()
        accepted.close()  # the server closes first: its side waits out the close
        client.close()
    assert not binds(host, port)  # a plain bind is refused
    assert VeltraVdomHost._find_available_port(host) == port


def test_a_name_is_looked_up_once(monkeypatch):
    looked_up = []
    real = socket.getaddrinfo
    monkeypatch.setattr(socket, "getaddrinfo", lambda *a, **k: looked_up.append(a) or real(*a, **k))
    assert VeltraVdomHost._find_available_port("localhost") >= 8000
    assert len(looked_up) == 1


class Closing(contextlib.closing):
    """contextlib.closing that records how each context is left."""

    exits = []
    swallow = False

    def __exit__(self, *exc_info):
        super().__exit__(*exc_info)
        Closing.exits.append((exc_info[0], self.thing.fileno()))
        return Closing.swallow


@pytest.fixture
def closing_recorder(monkeypatch):
    monkeypatch.setattr(vdom_host, "closing", Closing)
    monkeypatch.setattr(Closing, "exits", [])
    return Closing


def test_probe_socket_is_closed_on_every_way_out(closing_recorder):
    port = VeltraVdomHost._find_available_port("127.0.0.3")
    assert closing_recorder.exits[-1] == (None, -1)
    assert all(exit == (None, -1) for exit in closing_recorder.exits)
    assert len(closing_recorder.exits) == port - 7999

    closing_recorder.exits.clear()
    with pytest.raises(RuntimeError):
        VeltraVdomHost._find_available_port("192.0.2.1")  # OSError is handled inside the context
    assert closing_recorder.exits == [(None, -1)] * 1000

    closing_recorder.exits.clear()
    with pytest.raises(TypeError):
        VeltraVdomHost._find_available_port(None)
    assert closing_recorder.exits == [(TypeError, -1)]


def test_exit_that_swallows_the_error_goes_on_searching(closing_recorder, monkeypatch):
    monkeypatch.setattr(closing_recorder, "swallow", True)
    with pytest.raises(RuntimeError, match="^Host None has no available port in range 8000-9000$"):
        VeltraVdomHost._find_available_port(None)
    assert closing_recorder.exits == [(TypeError, -1)] * 1000


def test_exit_error_carries_the_bind_error(monkeypatch):
    class Failing(contextlib.closing):
        def __exit__(self, *exc_info):
            super().__exit__(*exc_info)
            raise LookupError("exit failed")

    monkeypatch.setattr(vdom_host, "closing", Failing)
    with pytest.raises(LookupError) as caught:
        VeltraVdomHost._find_available_port(None)
    assert isinstance(caught.value.__context__, TypeError)


# --- the runner --------------------------------------------------------------


class Served:
    """Stands in for the development server: records its calls, serves nothing."""

    def __init__(self):
        self.calls = []
        self.coroutines = []

    def __call__(self, app, host, port):
        self.calls.append((app, host, port, os.environ.get("FLASK_DEBUG")))

        async def serve():
            self.calls.append("served")

        coroutine = serve()
        self.coroutines.append(coroutine)
        return coroutine


@pytest.fixture
def served(monkeypatch):
    monkeypatch.delenv("FLASK_DEBUG", raising=False)
    server = Served()
    monkeypatch.setattr(vdom_host, "serve_development_app", server)
    return server


@pytest.fixture
def ready(host):
    """A host configured by hand, with a port finder that records its calls."""
    host._app = Flask("page")
    host._options = Options()
    host.searched = []
    host._find_available_port = lambda h: host.searched.append(h) or 8123
    return host


@pytest.mark.parametrize(
    "app, options, message",
    [
        (None, None, NO_APP),
        ("", Options(), NO_APP),
        (Flask("page"), None, NO_COMPONENT),
        (Flask("page"), 0, NO_COMPONENT),
    ],
)
def test_run_refuses_an_unconfigured_instance(ready, served, app, options, message):
    ready._app, ready._options = app, options
    with pytest.raises(Exception) as caught:
        ready._run("127.0.0.1", None, True)
    assert type(caught.value) is Exception and caught.value.args == (message,)
    assert "FLASK_DEBUG" not in os.environ
    assert ready.searched == [] and ready._log.lines == [] and served.calls == []


def test_run_on_a_fresh_instance(served):
    with pytest.raises(Exception, match=f"^{NO_APP}$"):
        VeltraVdomHost()._run("127.0.0.1", 5000, False)


@pytest.mark.parametrize(
    "port, searched, used",
    [
        (None, ["localhost"], 8123),
        (0, ["localhost"], 8123),
        ("", ["localhost"], 8123),
        (5000, [], 5000),
        ("5001", [], "5001"),  # used unchanged, whatever it is
    ],
)
def test_run_port(ready, served, port, searched, used):
    assert ready._run("localhost", port, False) is None
    assert ready.searched == searched
    assert ready._log.lines == [("info", f"Running with flask.app.Flask at http://localhost:{used}", "false")]
    assert served.calls == [(ready._app, "localhost", used, "false"), "served"]


@pytest.mark.parametrize(
    "debug, flag",
    [
        (False, "false"),
        (None, "false"),
        (0, "false"),
        ("", "false"),
        (True, "true"),
        (1, "true"),
        ("false", "true"),
        ([0], "true"),
    ],
)
def test_run_debug_flag(ready, served, monkeypatch, debug, flag):
    monkeypatch.setenv("FLASK_DEBUG", "earlier")
    ready._run("127.0.0.1", 5000, debug)
    assert os.environ["FLASK_DEBUG"] == flag
    assert served.calls[0][3] == flag


def test_run_log_line_names_the_application_class(ready, served):
    class PageApp(Flask):
        pass

    ready._app = PageApp("page")
    address = "10.1.2.3"
    ready._run(address, 5000, False)
    line = ready._log.lines[0][1]
    assert line == f"Running with {PageApp.__module__}.PageApp at http://10.1.2.3:5000"
    assert served.calls[0][1] is address


@pytest.mark.parametrize(
    "own, options",
    [
        (None, {"ping_interval": 25, "max_message_size": 1 << 20}),
        ({"max_message_size": 10}, {"max_message_size": 10, "ping_interval": 25}),
        ({"ping_interval": 2}, {"ping_interval": 2, "max_message_size": 1 << 20}),  # the app's own settings win
    ],
)
def test_configure_readies_the_app_for_streams(configure_calls, own, options):
    # Each open stream holds five descriptors, so the soft limit bounds the
    # sessions held at once; a peer that stops answering is pinged out.
    app = Flask("page")
    if own is not None:
        app.config["SOCK_SERVER_OPTIONS"] = own
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, hard, 256) - 1, hard))
    try:
        VeltraVdomHost()._configure(app, Body, None, [("title", "T")])
        assert resource.getrlimit(resource.RLIMIT_NOFILE) == (hard, hard)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert app.config["SOCK_SERVER_OPTIONS"] == options
    assert (app.config["VELTRA_MAX_STREAMS"], app.config["VELTRA_MAX_PENDING_EVENTS"]) == (1000, 256)
    assert len(configure_calls) == 1


def test_configure_mends_reactpys_stream(configure_calls):
    import reactpy.backend.flask as backend

    VeltraVdomHost()._configure(Flask("page"), Body, None, [("title", "T")])
    mended = backend._dispatch_in_thread
    assert mended.__module__ == "veltra_reactpy.vdom_host" and mended.__name__ == "_dispatch_in_thread"
    VeltraVdomHost()._configure(Flask("page"), Body, None, [("title", "T")])
    assert backend._dispatch_in_thread is mended


WRAPPED = """
own = backend._dispatch_in_thread
def _dispatch_in_thread(websocket, path, component, send, recv):
    return own(websocket, path, component, send, recv)
backend._dispatch_in_thread = _dispatch_in_thread
"""


@pytest.mark.parametrize(
    "change, said",
    [
        ('reactpy.__version__ = "1.1.0"', "leaves ReactPy '1.1.0' unpatched"),
        # the release it was made for, its function already replaced by another
        (WRAPPED, "leaves reactpy.backend.flask._dispatch_in_thread unpatched: it is not that release's function"),
    ],
)
def test_the_mend_leaves_another_reactpy_alone(run_python, change, said):
    # The mend was made for one release's function: anywhere else it patches
    # nothing, says so, and the app is served with ReactPy's own stream.
    proc = run_python(
        textwrap.dedent("""
        import warnings
        import reactpy, reactpy.backend.flask as backend
        from flask import Flask
        from veltra_reactpy.vdom_host import VeltraVdomHost
        """)
        + change
        + textwrap.dedent("""
        original = backend._dispatch_in_thread
        app = Flask("page")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            VeltraVdomHost()._configure(app, None, None, [("title", "T")])
        assert backend._dispatch_in_thread is original
        assert any(rule.rule.startswith("/_reactpy") for rule in app.url_map.iter_rules())
        for w in caught:
            print(w.category.__name__, w.message)
        """)
    )
    assert "RuntimeWarning" in proc.stdout
    assert said in proc.stdout
    assert "mends the websocket stream of ReactPy 1.0.2" in proc.stdout


def test_a_stream_whose_task_ignores_cancellation_gives_back_its_request_thread(configure_calls):
    # An effect that swallows its cancellation keeps the loop's thread; the
    # request's thread still comes back once the stream has closed.
    import reactpy
    import reactpy.backend.flask as backend

    VeltraVdomHost()._configure(Flask("page"), Body, None, [("title", "T")])
    mended = backend._dispatch_in_thread
    assert mended.__module__ == "veltra_reactpy.vdom_host"
    release, started = threading.Event(), threading.Event()

    @component
    def Stubborn():
        @reactpy.use_effect
        async def hold():
            started.set()
            while not release.is_set():
                try:
                    await asyncio.sleep(0.05)
                except asyncio.CancelledError:
                    pass

        return html.p("x")

    class Websocket:  # its client goes away once the effect has started
        def receive(self, timeout=None):
            started.wait(30)
            raise ConnectionError("closed")

        def close(self, *args, **kwargs):
            pass

    outcome = []

    def serve():
        with Flask("stream").test_request_context("/_reactpy/stream"):
            try:
                mended(Websocket(), "", Stubborn(), lambda update: None, lambda: None)
            except ConnectionError as error:
                outcome.append(error)

    request = threading.Thread(target=serve, daemon=True)
    request.start()
    request.join(60)
    alive = request.is_alive()
    release.set()  # lets the loop's thread go
    assert not alive and started.is_set() and len(outcome) == 1


def test_a_stream_that_cannot_start_raises_on_the_request_thread(configure_calls, monkeypatch):
    # A failure on the loop's thread before the layout serves is handed to
    # the request's thread, which would otherwise wait for ever.
    import reactpy.backend.flask as backend

    VeltraVdomHost()._configure(Flask("page"), Body, None, [("title", "T")])

    def no_location(**parts):
        raise LookupError("no location")

    monkeypatch.setattr(backend, "Location", no_location)
    raised = []

    def serve():  # on a thread of its own, as a threaded server's request is
        with Flask("stream").test_request_context("/_reactpy/stream"):
            try:
                backend._dispatch_in_thread(None, "", Body(), lambda update: None, lambda: None)
            except LookupError as error:
                raised.append(str(error))

    request = threading.Thread(target=serve, daemon=True)
    request.start()
    request.join(60)
    assert not request.is_alive() and raised == ["no location"]


def test_run_passes_on_a_port_finder_error(ready, served):
    def no_port(host):
        raise RuntimeError("no port")

    ready._find_available_port = no_port
    with pytest.raises(RuntimeError, match="no port"):
        ready._run("127.0.0.1", None, True)
    assert "FLASK_DEBUG" not in os.environ and ready._log.lines == []


def test_run_inside_a_running_event_loop(ready, served):
    async def inside():
        ready._run("127.0.0.1", 5000, True)

    with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
        asyncio.run(inside())
    assert os.environ["FLASK_DEBUG"] == "true"
    assert ready._log.lines == [("info", "Running with flask.app.Flask at http://127.0.0.1:5000", "true")]
    assert served.calls == [(ready._app, "127.0.0.1", 5000, "true")]  # made, never run
    served.coroutines[0].close()


def test_run_serves_for_real(tmp_path, start_server):
    (tmp_path / "assets" / "css").mkdir(parents=True)
    (tmp_path / "assets" / "css" / "site.css").write_text("p { color: teal }")
    server = start_server([SERVED_PAGE, "127.0.0.1", 0, "A real run"], tmp_path)
    port = int(server.wait_for(r"^Running with flask\.app\.Flask at http://127\.0\.0\.1:(\d+)$").group(1))
    assert 8000 <= port < 9000
    server.wait_until_listening("127.0.0.1", port)

    status, _, page = http_get("127.0.0.1", port, "/")
    assert status == 200 and b"<title>A real run</title>" in page and b'<div id="app">' in page
    assert http_get("127.0.0.1", port, "/css/site.css")[::2] == (200, b"p { color: teal }")
    assert http_get("127.0.0.1", port, "/_reactpy/assets/index.a1f87a11.js")[0] == 200
    assert server.interrupt() == 0
    assert "stopped" in server.text()
