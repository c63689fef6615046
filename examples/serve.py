"""Serve an HTML page as a live ReactPy page.

    python examples/serve.py [PAGE [HOST [PORT]]]

PAGE defaults to the example site's index.html beside this script, HOST to
127.0.0.1, PORT to the first free port from 8000 up. The page's files
(stylesheets, scripts, images) are served from the folder "assets" beside the
page: /css/site.css is assets/css/site.css. Ctrl-C stops the server.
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


def main(argv=None):
    parser = argparse.ArgumentParser(description="Serve an HTML page as a live ReactPy page.")
    parser.add_argument("page", nargs="?", type=Path, default=EXAMPLE_PAGE, help="the page (default: the example)")
    parser.add_argument("host", nargs="?", default="127.0.0.1", help="the address to serve on (default: 127.0.0.1)")
    parser.add_argument("port", nargs="?", type=int, default=0, help="the port (default: the first free from 8000)")
    args = parser.parse_args(argv)

    page = args.page.resolve()
    html_text = page.read_text(encoding="utf-8")
    os.chdir(page.parent)  # the asset folder is "assets" in the working directory
    serve(html_text, page.name, ASSET_FOLDERS, args.host, args.port)
    return 0


def serve(html_text, name, folders, host, port):
    """Serves the page text with one asset rule per folder below ./assets, on
    `host` and `port` (0: the first free one from 8000), until Ctrl-C."""
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    veltra = VeltraVdomHost()
    app = veltra._create_app(folders)
    head_list = veltra._parse_head(html_text)
    body = veltra._parse_body(html_text)
    veltra._configure(app, body, head_list, None)

    port = port or veltra._find_available_port(host)
    print(f"Serving {name} at http://{host}:{port}/ (Ctrl-C stops)", flush=True)
    try:
        veltra._run(host, port, False)
    except KeyboardInterrupt:
        print("Stopped.", flush=True)

if __name__ == "__main__":
    sys.exit(main())
