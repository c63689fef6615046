"""A folder of HTML pages served as live ReactPy pages, on top of VeltraVdomHost.

    create_app(PATH)      the WSGI app (the command, scripts/serve and gunicorn use it)

PATH is a folder or a page. A folder serves every HTML page below it at its
own URL, an index.html also at its folder's URL; a page serves its own folder,
with the page at / as well. Every other file below the folder is served as a
static server serves it.

How the pages share one server: ReactPy's Flask backend takes one root
component and one head. The root component here follows the location the
client opened its stream for and renders that page's body component; the
head goes into the HTML answer of each page's URL, made by `page_response`.
Pages are read when first asked for and a bounded number are kept.
"""

from __future__ import annotations

import codecs
import contextlib
import os
import re
import threading
from collections import OrderedDict
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import flask
from reactpy import component, html, use_location

from . import reading, vdom_host
from .vdom_host import VeltraVdomHost

EXAMPLE = Path(__file__).resolve().parent / "example"
PAGE_SUFFIXES = (".html", ".htm")
INDEX_NAMES = ("index.html", "index.htm")
# Pages read and kept at once; an open page keeps its own until it closes.
KEPT_PAGES = 32


class SiteError(Exception):
    """Input the site cannot be served from, said in one line."""


# ---- reading a page's text ----

_BOMS = ((codecs.BOM_UTF8, "utf-8"), (codecs.BOM_UTF16_LE, "utf-16-le"), (codecs.BOM_UTF16_BE, "utf-16-be"))
_META_CHARSET = re.compile(rb"<meta\s[^>]*?charset\s*=\s*[\"']?\s*([-\w.:]+)", re.IGNORECASE)
_XML_ENCODING = re.compile(rb"^\s*<\?xml[^>]*?encoding\s*=\s*[\"']([-\w.:]+)", re.IGNORECASE)
# What browsers read for these labels (the WHATWG encoding standard).
_LABELS = {
    "ascii": "cp1252",
    "us-ascii": "cp1252",
    "iso-8859-1": "cp1252",
    "latin1": "cp1252",
    "latin-1": "cp1252",
    "l1": "cp1252",
    "utf-16": "utf-8",
    "utf-16le": "utf-8",
    "utf-16be": "utf-8",
}


def page_encoding(data: bytes) -> tuple[str, str, int]:
    """The encoding a browser would read the page's bytes in, where that was
    found, and the length of its byte order mark."""
    for bom, encoding in _BOMS:
        if data.startswith(bom):
            return encoding, "byte order mark", len(bom)
    start = data[:1024]
    found = _XML_ENCODING.search(start) or _META_CHARSET.search(start)
    if found:
        label = found.group(1).decode("ascii", "replace").lower()
        encoding = _LABELS.get(label, label)
        try:
            codecs.lookup(encoding)
        except LookupError:
            return "utf-8", f"the default, as the page's charset {label!r} is unknown", 0
        return encoding, "the page's charset", 0
    return "utf-8", "the default", 0


def read_page(file: Path, shown: str | None = None) -> str:
    """The page's text, or SiteError saying why it cannot be read."""
    shown = shown or str(file)
    try:
        data = file.read_bytes()
    except OSError as error:
        raise SiteError(f"{shown}: cannot read: {error.strerror or error}") from None
    encoding, source, skip = page_encoding(data)
    try:
        text = data[skip:].decode(encoding)
    except UnicodeDecodeError as error:
        raise SiteError(
            f"{shown}: not text: byte 0x{data[skip + error.start]:02x} at offset {skip + error.start} "
            f"is not {encoding} (tried {encoding}: {source})"
        ) from None
    if "\x00" in text:
        raise SiteError(f"{shown}: not text: it holds NUL characters (tried {encoding}: {source})")
    return text


# ---- one page ----


@dataclass
class Page:
    file: Path
    host: VeltraVdomHost  # the instance that read the page
    head: Any  # the page head that _configure built
    body: Any  # the body's ReactPy component
    response: bytes  # the HTML answer for the page's URLs, in UTF-8


def page_response(app: flask.Flask) -> bytes:
    """The HTML answer for one page: what the app that _configure configured
    answers at /, the page's head and its body painted (ReactPy's client page
    under the head where ReactPy's stream is not the mended one)."""
    with app.test_request_context("/"):
        return app.dispatch_request()


_READING = threading.Lock()


@contextlib.contextmanager
def browser_reading():
    """While pages are read, the class's methods parse them as the browser
    does: they call whatever their module namespace names BeautifulSoup, and
    veltra_reactpy.reading's is the HTML standard's tree builder. The name is
    bound back afterwards: only a script driving the class on another thread
    at that very moment could see it."""
    with _READING:
        saved = vdom_host.BeautifulSoup
        vdom_host.BeautifulSoup = reading.BeautifulSoup
        try:
            yield
        finally:
            vdom_host.BeautifulSoup = saved


def build_page(file: Path, shown: str | None = None) -> Page:
    """Reads the page through the class's methods, as a script does, but as
    the browser reads it."""
    text = read_page(file, shown)
    host = VeltraVdomHost()
    with browser_reading():
        head_list = host._parse_head(text)
        body = host._parse_body(text)
    # _configure builds the page head and its answer; its app serves nothing
    # more and is let go, as one app serves every page (see Site.configure).
    app = flask.Flask(__name__, static_folder=None)
    host._configure(app, body, head_list, None)
    head = host._options.head
    host._app = None
    return Page(file, host, head, body, page_response(app))


# ---- the site ----


def _is_below(path: str, folder: str) -> bool:
    return path.startswith(folder.rstrip(os.sep) + os.sep)


class Site:
    """The pages and files below one folder and the URLs they answer at."""

    def __init__(self, path: str | os.PathLike | None = None, kept_pages: int = KEPT_PAGES, follow_links: bool = False):
        given = Path(path) if path is not None else EXAMPLE
        self.shown = str(path) if path is not None else str(EXAMPLE)
        if not given.exists():
            raise SiteError(f"{self.shown}: no such file or folder")
        absolute = Path(os.path.abspath(given))
        if absolute.is_dir():
            folder, start = absolute, None
        elif absolute.is_file():
            folder, start = absolute.parent, absolute
        else:
            raise SiteError(f"{self.shown}: not a file or a folder")
        if not os.access(folder, os.R_OK | os.X_OK):
            raise SiteError(f"{self.shown}: cannot read the folder (permission denied)")
        self.folder = os.path.realpath(folder)
        self.follow_links = follow_links
        self.pages: dict[str, Path] = {}  # URL path -> page file
        self._find_pages()
        if start is not None:
            self.pages["/"] = start
            self.pages["/" + start.name] = start
        if not self.pages:
            raise SiteError(f"{self.shown}: no HTML page (*.html, *.htm) below this folder")
        self._kept: OrderedDict[Path, Page] = OrderedDict()
        self._kept_pages = kept_pages
        self._lock = threading.Lock()  # guards _kept and _reading
        self._reading: dict[Path, threading.Lock] = {}  # one per page being read
        self._link_refusal_said = False
        # The page at / (else the first found) is read now, so that a page
        # that cannot be read stops the command before it serves.
        first = self.pages.get("/") or next(iter(self.pages.values()))
        self.page(first, self.shown if start is not None else None)

    def _find_pages(self) -> None:
        for top, folders, files in os.walk(self.folder):
            folders[:] = sorted(f for f in folders if not f.startswith("."))
            rel = os.path.relpath(top, self.folder)
            prefix = "/" if rel == "." else "/" + Path(rel).as_posix() + "/"
            for name in sorted(files):
                if name.startswith(".") or not name.lower().endswith(PAGE_SUFFIXES):
                    continue
                file = Path(top) / name
                if not self.follow_links and not _is_below(os.path.realpath(file), self.folder):
                    continue  # a link that leaves the folder
                self.pages[prefix + name] = file
                if name.lower() in INDEX_NAMES and (prefix not in self.pages or name.lower() == INDEX_NAMES[0]):
                    self.pages[prefix] = file

    def page(self, file: Path, shown: str | None = None) -> Page:
        """The page read from `file`, kept for later asks. A page being read
        holds up the asks for that page alone."""
        with self._lock:
            page = self._kept.get(file)
            if page is not None:
                self._kept.move_to_end(file)
                return page
            reading = self._reading.setdefault(file, threading.Lock())
        with reading:
            with self._lock:
                page = self._kept.get(file)
            if page is None:
                try:
                    page = build_page(file, shown or os.path.join(self.shown, os.path.relpath(file, self.folder)))
                except BaseException:
                    with self._lock:
                        self._reading.pop(file, None)
                    raise
                with self._lock:
                    self._kept[file] = page
                    self._reading.pop(file, None)
                    while len(self._kept) > self._kept_pages:
                        self._kept.popitem(last=False)
            return page

    def static_file(self, url: str) -> str | None:
        """The relative path of the file below the folder that `url` names,
        or None: dotfiles, climbing and (unless followed) links that leave the
        folder name nothing."""
        rel = url.lstrip("/")
        segments = rel.split("/")
        if not rel or any(s in ("", ".", "..") or s.startswith(".") or "\\" in s or "\0" in s for s in segments):
            return None
        real = os.path.realpath(os.path.join(self.folder, *segments))
        if not os.path.isfile(real):
            return None
        if not (self.follow_links or _is_below(real, self.folder)):
            self._say_link_refused(rel, real)
            return None
        return "/".join(segments)

    def _say_link_refused(self, rel: str, real: str) -> None:
        # Once: a site whose shared files are links out (as doc packages
        # link theirs) shows up broken, and the reader should learn why.
        with self._lock:
            if self._link_refusal_said:
                return
            self._link_refusal_said = True
        logger = flask.current_app.logger if flask.has_app_context() else None
        if logger is not None:
            logger.warning(
                "%s leads out of the folder (to %s) and is not served; --follow-links serves what such links lead to",
                rel,
                real,
            )

    def answer(self, url: str):
        """The Flask response for a request of `url` (a decoded path)."""
        file = self.pages.get(url)
        if file is not None:
            try:
                page = self.page(file)
            except SiteError as error:
                flask.current_app.logger.error("%s", error)
                return flask.Response(f"{error}\n", status=500, mimetype="text/plain")
            return flask.Response(page.response, mimetype="text/html")
        rel = self.static_file(url)
        if rel is not None:
            return flask.send_from_directory(self.folder, rel)
        if url + "/" in self.pages:
            return flask.redirect(url + "/", code=301)
        flask.abort(404)

    def page_for_location(self, pathname: str) -> Page | None:
        """The page a stream opened at `pathname` shows. ReactPy's client
        drops a trailing slash, so a folder's index answers without one too."""
        file = self.pages.get(pathname) or self.pages.get(pathname.rstrip("/") + "/")
        return self.page(file) if file is not None else None

    def root_component(self):
        site = self

        @component
        def page_at_location():
            page = site.page_for_location(use_location().pathname)
            return page.body() if page is not None else html.div()

        return page_at_location

    def configure(self, app: flask.Flask) -> VeltraVdomHost:
        """Configures `app` through the class, with the site's own answers in
        place of ReactPy's one page for every URL."""
        host = VeltraVdomHost()
        host._configure(app, self.root_component(), [], None)
        # ReactPy answers / and /<path:_> with its one page: those rules now
        # answer with the page, file or 404 that the URL names.
        for rule in list(app.url_map.iter_rules()):
            if rule.rule in ("/", "/<path:_>"):
                app.view_functions[rule.endpoint] = self._view
        app.after_request(_no_sniffing)
        return host

    def _view(self, _: str = ""):
        return self.answer("/" + _)


def _no_sniffing(response):
    response.headers["X-Content-Type-Options"] = "nosniff"
    return response


def build(
    path=None, ping_interval: float | None = None, follow_links: bool = False
) -> tuple[VeltraVdomHost, flask.Flask, Site]:
    """The site, its app and the configured host that serves it."""
    site = Site(path, follow_links=follow_links)
    # No static route of Flask's own: every URL is the site's.
    app = flask.Flask(__name__, static_folder=None)
    if ping_interval is not None:  # seconds between websocket pings; 25 unless given
        app.config["SOCK_SERVER_OPTIONS"] = {"ping_interval": ping_interval}
    host = site.configure(app)
    return host, app, site


def create_app(path=None, ping_interval: float | None = None, follow_links: bool = False) -> flask.Flask:
    """The WSGI app for the site at `path` (a folder or a page; None: the
    bundled example), for a production server that calls it in each worker.
    `follow_links` also serves what symbolic links below the folder lead to
    outside it."""
    return build(path, ping_interval, follow_links)[1]
