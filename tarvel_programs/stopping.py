"""SIGTERM as a stop as clean as Ctrl-C: what a program does before it ends (writing the air-quality state,
saying "offline" to the broker) is done, and then the process ends by SIGTERM as it always has, so that
whoever sent it (a shell, systemd, a container's runtime) sees the end it asked for."""
import contextlib
import os
import signal


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where the program is, so that it takes the way out of Ctrl-C."""


@contextlib.contextmanager
def sigterm_as_interrupt():
    """Runs the program with SIGTERM raising Terminated; once the program has ended after one (its finally
    blocks run, its status returned), the process ends by the signal."""
    terminated = []

    def handler(signal_number, frame):
        terminated.append(signal_number)
        raise Terminated()

    signal.signal(signal.SIGTERM, handler)
    try:
        yield
    finally:
        if terminated:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGTERM)
