"""The future that ``run_async``, ``run_stream_async`` and ``resume_async`` return."""
import asyncio


class RunFuture(asyncio.Future):
    """An ``asyncio.Future`` of one asynchronous run.

    Cancelling it behaves as cancelling an ``asyncio.Task``: ``cancel()`` asks the run to stop (it
    cancels the run's ``CancelToken``; a resumed run has none and goes on to its end) and the
    future becomes cancelled once the run has ended and released its thread. So awaiting a
    cancelled future (``CancelledError``) returns only when a new run may start on that thread. A
    run that has not started yet never starts, and its future is cancelled at once.
    """

    # Set by the engine: the run's id, and the function that stops a run by its id.
    _run_id = 0
    _stop_run = None
    _stop_requested = False
    _stop_message = None

    def cancel(self, msg=None):
        if self.done():
            return False
        if not self._stop_requested:
            self._stop_requested = True
            self._stop_message = msg
            self._stop_run(self._run_id)
        return True

    # The run's outcome: a future whose cancellation was asked for ends cancelled instead.
    def set_result(self, result):
        if self._stop_requested:
            super().cancel(self._stop_message)
        else:
            super().set_result(result)

    # A stopped run whose finished work could not all be kept says so in its error, which then
    # becomes the message of the cancellation (unless cancel() gave one).
    _WORK_NOT_KEPT = " got done was not kept: "

    def set_exception(self, exception):
        if self._stop_requested:
            message = self._stop_message
            if message is None and self._WORK_NOT_KEPT in str(exception):
                message = str(exception)
            super().cancel(message)
        else:
            super().set_exception(exception)
