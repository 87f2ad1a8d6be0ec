"""The loggers of the server: "velmor.error" for application failures, "velmor" for what
the server itself does (a graceful stop starting and ending, requests cut at its deadline, a
reload starting, succeeding or failing).

Each request whose application fails (an exception before or after the response started,
an application that cannot be called, a malformed message, a return without a response) is
logged once on it, at ERROR, with the exception's type, message and traceback. With no
logging configured the record prints on standard error; once the host or the application
gives the record somewhere to go (a handler on this logger or, while it propagates, on an
ancestor), that handler alone gets it. The "velmor" logger's own lines (at INFO and above,
unless its level was set) go the same way.
"""

from __future__ import annotations

import logging
import sys

ERROR_LOGGER = "velmor.error"
SERVER_LOGGER = "velmor"


class _FallbackHandler(logging.Handler):
    """Prints records on standard error unless another handler will take them."""

    def __init__(self, only: str | None = None) -> None:
        super().__init__()
        # On an ancestor logger: only its own records, the others have a fallback of theirs.
        self.only = only
        self.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))

    def _taken_elsewhere(self, record: logging.LogRecord) -> bool:
        logger: logging.Logger | None = logging.getLogger(record.name)
        while logger is not None:
            if any(not isinstance(h, _FallbackHandler) and record.levelno >= h.level
                   for h in logger.handlers):
                return True
            if not logger.propagate:
                return False
            logger = logger.parent
        return False

    def emit(self, record: logging.LogRecord) -> None:
        if self.only is not None and record.name != self.only:
            return
        if self._taken_elsewhere(record):
            return
        stream = sys.stderr  # looked up now: it may have been replaced since start-up
        if stream is None:
            return
        try:
            # One write per record, so a traceback is not split by other output.
            stream.write(self.format(record) + "\n")
            stream.flush()
        except Exception:
            self.handleError(record)


error_logger = logging.getLogger(ERROR_LOGGER)
if not any(isinstance(h, _FallbackHandler) for h in error_logger.handlers):
    error_logger.addHandler(_FallbackHandler())

server_logger = logging.getLogger(SERVER_LOGGER)
if server_logger.level == logging.NOTSET:
    server_logger.setLevel(logging.INFO)
if not any(isinstance(h, _FallbackHandler) for h in server_logger.handlers):
    server_logger.addHandler(_FallbackHandler(only=SERVER_LOGGER))
