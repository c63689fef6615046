"""A WSGI app that answers how its process's interpreter is set up: the
switch interval and how many objects the cyclic collector leaves alone."""

import gc
import sys


def app(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [f"{sys.getswitchinterval()} {gc.get_freeze_count()}".encode()]
