"""Serve an HTML page as a live ReactPy page.

    python examples/serve.py [PAGE [HOST [PORT]]] [--ping-interval SECONDS]

PAGE defaults to the example site's index.html beside this script, HOST to
127.0.0.1, PORT to the first free port from 8000 up. The page's files
(stylesheets, scripts, images) are served from the folder "assets" beside the
page: /css/site.css is assets/css/site.css. Ctrl-C stops the server.

The same page under gunicorn's gthread worker, which builds the app in each
worker through create_app:

    gunicorn --pythonpath examples -k gthread -w 8 --threads 128 -b 127.0.0.1:8000 'serve:create_app()'

create_app takes the same PAGE and ping interval: 'serve:create_app("pages/x.html", ping_interval=10)'.
"""

import argparse
import logging
import os
import sys
from pathlib import Path

from veltra_reactpy.vdom_host import VeltraVdomHost

EXAMPLE_PAGE = Path(__file__).resolve().parent / "site" / "index.html"

# Folders below "assets" that get a URL rule; any file below "assets" is served
# through them, and missing ones are created.
ASSET_FOLDERS = ["css", "js", "img"]


def build(html_text, folders=ASSET_FOLDERS, ping_interval=None):
    """The host and its configured app for the page text, with one asset rule
    per folder below "assets" in the working directory."""
    host = VeltraVdomHost()
    app = host._create_app(folders)
    head_list = host._parse_head(html_text)
    body = host._parse_body(html_text)
    host._configure(app, body, head_list, None)
    if ping_interval is not None:  # seconds between websocket pings; 25 unless given
        app.config["SOCK_SERVER_OPTIONS"]["ping_interval"] = ping_interval
    return host, app


def build_page(page, ping_interval=None):
    """build() for the page file; the working directory becomes the page's
    folder, where the app finds "assets"."""
    html_text = page.read_text(encoding="utf-8")
    os.chdir(page.parent)
    return build(html_text, ASSET_FOLDERS, ping_interval)


def create_app(page=EXAMPLE_PAGE, ping_interval=None):
    """The WSGI app for a production server, made in each of its workers."""
    _, app = build_page(Path(page).resolve(), ping_interval)
    return app


def run(host, name, address, port):
    """Serves the configured host on `address` and `port` (0: the first free
    one from 8000) until Ctrl-C."""
    port = port or host._find_available_port(address)
    print(f"Serving {name} at http://{address}:{port}/ (Ctrl-C stops)", flush=True)
    try:
        host._run(address, port, False)
    except KeyboardInterrupt:
        print("Stopped.", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Serve an HTML page as a live ReactPy page.")
    parser.add_argument("page", nargs="?", type=Path, default=EXAMPLE_PAGE, help="the page (default: the example)")
    parser.add_argument("host", nargs="?", default="127.0.0.1", help="the address to serve on (default: 127.0.0.1)")
    parser.add_argument("port", nargs="?", type=int, default=0, help="the port (default: the first free from 8000)")
    parser.add_argument("--ping-interval", type=float, default=None,
                        help="seconds between websocket pings; a peer that misses one is closed (default: 25)")
    args = parser.parse_args(argv)

    page = args.page.resolve()
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    host, _ = build_page(page, args.ping_interval)
    run(host, page.name, args.host, args.port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
