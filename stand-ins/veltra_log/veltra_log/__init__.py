"""Stand-in for the veltra_log library: loggers from the standard logging module."""

import logging

__all__ = ["VeltraLog"]


def VeltraLog(title="veltra", file=False):
    """Return the standard logger named `title`.

    Configure it the usual way (``logging.basicConfig`` and friends). With
    ``file`` true the lines also go to ``<title>.log`` in the working directory.
    """
    logger = logging.getLogger(title)
    if file and not any(getattr(h, "_veltra_file", False) for h in logger.handlers):
        handler = logging.FileHandler(f"{title}.log", encoding="utf-8")
        handler._veltra_file = True
        logger.addHandler(handler)
    return logger
