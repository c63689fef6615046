"""A script as a user writes it, run by the serving tests as a process of its
own: one paragraph served by _run until Ctrl-C, from the folder it runs in.

    python served_page.py HOST PORT TITLE    (PORT 0: the first free one from 8000)
"""

import logging
import sys

from reactpy import component, html

from veltra_reactpy.vdom_host import VeltraVdomHost

logging.basicConfig(level=logging.INFO, format="%(message)s")


@component
def Body():
    return html.p("hello")


host_name, port, title = sys.argv[1], int(sys.argv[2]), sys.argv[3]
host = VeltraVdomHost()
app = host._create_app(["css", "js", "img"])
host._configure(app, Body, None, [("title", title)])
try:
    host._run(host_name, port, False)
except KeyboardInterrupt:
    print("stopped", flush=True)
