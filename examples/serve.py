"""Drive the class step by step, as a script of your own would.

    python examples/serve.py PAGE [HOST [PORT]] [--ping-interval SECONDS]

Serves the one page PAGE, with one asset rule per folder below "assets" in
the working directory: /css/site.css is ./assets/css/site.css. To serve a
page or a whole folder of pages with the files beside them, use the command
instead: veltra-reactpy serve PATH.
"""

import argparse
import logging
import sys
from pathlib import Path

from veltra_reactpy.vdom_host import VeltraVdomHost


def build(html_text, folders, ping_interval=None):
    """The host and its configured app for the page text."""
    host = VeltraVdomHost()
    app = host._create_app(folders)
    if ping_interval is not None:  # seconds between websocket pings; 25 unless given
        app.config["SOCK_SERVER_OPTIONS"] = {"ping_interval": ping_interval}
    head_list = host._parse_head(html_text)
    body = host._parse_body(html_text)
    host._configure(app, body, head_list, None)
    return host, app


def run(host, name, address, port):
    """Serves the configured host until Ctrl-C (port 0: the first free from 8000)."""
    port = port or host._find_available_port(address)
    print(f"Serving {name} at http://{address}:{port}/ (Ctrl-C stops)", flush=True)
    try:
        host._run(address, port, False)
    except KeyboardInterrupt:
        print("Stopped.", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Serve one HTML page through the class's methods.")
    parser.add_argument("page", type=Path)
    parser.add_argument("host", nargs="?", default="127.0.0.1")
    parser.add_argument("port", nargs="?", type=int, default=0)
    parser.add_argument("--ping-interval", type=float, default=None)
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    assets = Path("assets")
    folders = sorted(p.name for p in assets.iterdir() if p.is_dir()) if assets.is_dir() else []
    host, _ = build(args.page.read_text(encoding="utf-8"), folders, args.ping_interval)
    run(host, args.page.name, args.host, args.port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
