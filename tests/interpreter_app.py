"""A WSGI app that answers how its process's interpreter is set up: how
many objects the cyclic collector leaves alone."""

import gc


def app(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [str(gc.get_freeze_count()).encode()]
