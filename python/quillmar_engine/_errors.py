"""Exceptions that Python code raises for the engine to interpret."""


class RateLimitError(Exception):
    """A provider was rate limited; ``retry_after_seconds`` is the server's delay, or None."""

    def __init__(self, message="rate limited", retry_after_seconds=None):
        super().__init__(message)
        self.retry_after_seconds = retry_after_seconds


class NodeInterrupt(Exception):
    """Raised by a node to pause the run for a human; ``resume`` answers it."""

    def __init__(self, reason="", value=None):
        super().__init__(reason)
        self.reason = reason
        self.value = value
