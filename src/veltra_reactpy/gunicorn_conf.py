"""gunicorn settings for serving pages: `gunicorn -c python:veltra_reactpy.gunicorn_conf ...`.

Every open page holds one of its worker's threads for as long as it is open,
and a worker whose threads are all held answers nothing more, not even the
page: its new connections wait for a thread that never comes. So each worker
refuses a new stream at once (websocket close 1013, which ReactPy's client
retries later) while fewer than a few of its threads would be left for page
and asset requests.

A worker's page answers wait for every full pass of the cyclic collector,
which stops all its threads, so each worker also sets its interpreter up for
serving (see serving_interpreter).
"""

import gc

worker_class = "gthread"


def serving_interpreter():
    """Sets up this process's interpreter for serving, once its app is built:
    what is alive now (the app, its pages) is left out of the cyclic
    collector's passes, each of which stops every thread for as long as it
    walks what it tracks."""
    gc.collect()
    gc.freeze()


def http_threads(threads):
    """Threads of a worker kept for page and asset requests."""
    return max(1, min(16, threads // 4))


def post_worker_init(worker):
    serving_interpreter()
    config = getattr(worker.wsgi, "config", None)  # the Flask app, unless wrapped
    if config is not None:
        limit = max(1, worker.cfg.threads - http_threads(worker.cfg.threads))
        config["VELTRA_MAX_STREAMS"] = min(limit, config.get("VELTRA_MAX_STREAMS") or limit)
