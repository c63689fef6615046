"""gunicorn settings for serving pages: `gunicorn -c python:veltra_reactpy.gunicorn_conf ...`.

Every open page holds one of its worker's threads for as long as it is open,
and a worker whose threads are all held answers nothing more, not even the
page: its new connections wait for a thread that never comes. So each worker
refuses a new stream at once (websocket close 1013, which ReactPy's client
retries later) while fewer than a few of its threads would be left for page
and asset requests.
"""

worker_class = "gthread"


def http_threads(threads):
    """Threads of a worker kept for page and asset requests."""
    return max(1, min(16, threads // 4))


def post_worker_init(worker):
    config = getattr(worker.wsgi, "config", None)  # the Flask app, unless wrapped
    if config is not None:
        limit = max(1, worker.cfg.threads - http_threads(worker.cfg.threads))
        config["VELTRA_MAX_STREAMS"] = min(limit, config.get("VELTRA_MAX_STREAMS") or limit)
