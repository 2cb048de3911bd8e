#!/usr/bin/env python3
"""A virtual X server (Xvfb) on a display the server chooses itself (-displayfd), so that runs side
by side never meet on one display, with a cookie of its own for its clients.

As a program: x_server.py [XVFB ARGUMENTS...] -- COMMAND... runs COMMAND with DISPLAY and
XAUTHORITY naming a fresh server, ends the server afterwards and exits with COMMAND's status.
"""
import contextlib
import ctypes
import os
import pathlib
import secrets
import signal
import subprocess
import sys
import tempfile


_libc = ctypes.CDLL(None)


def _end_with_parent():
    # PR_SET_PDEATHSIG: a test process killed at its time limit takes its server with it.
    _libc.prctl(1, signal.SIGTERM)


@contextlib.contextmanager
def x_server(*arguments: str):
    """Starts Xvfb with `arguments` and yields the environment its clients need (DISPLAY,
    XAUTHORITY) once it takes connections; ends it afterwards."""
    with tempfile.TemporaryDirectory(prefix="x-server-") as folder:
        folder = pathlib.Path(folder)
        cookie = secrets.token_hex(16)
        for name in ("server", "client"):
            (folder / name).touch()
        # The server takes every cookie of its file, whichever display an entry names: the number
        # is not known before it starts.
        subprocess.run(["xauth", "-q", "-f", str(folder / "server"), "add", ":0", "MIT-MAGIC-COOKIE-1", cookie],
                       check=True)
        errors = open(folder / "errors", "w+b")
        read, write = os.pipe()
        try:
            # -noreset: by default the server starts over when its last client leaves, and a client
            # that comes meanwhile (a second start of an application) cannot connect.
            server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-auth", str(folder / "server"), "-noreset", *arguments],
                pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=errors, stderr=errors,
                preexec_fn=_end_with_parent)
        finally:
            os.close(write)
        try:
            # The number comes once the server takes connections; the pipe ends if it gives up.
            with os.fdopen(read) as answer:
                number = answer.readline().strip()
            if not number.isdigit():
                errors.seek(0)
                raise RuntimeError("Xvfb did not start: " + errors.read().decode(errors="replace"))
            display = ":" + number
            client = folder / "client"
            subprocess.run(["xauth", "-q", "-f", str(client), "add", display, "MIT-MAGIC-COOKIE-1", cookie],
                           check=True)
            yield {"DISPLAY": display, "XAUTHORITY": str(client)}
        finally:
            server.terminate()
            server.wait()
            errors.close()


def main() -> int:
    if "--" not in sys.argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = sys.argv.index("--")
    arguments, command = sys.argv[1:split], sys.argv[split + 1:]
    with x_server(*arguments) as screen:
        status = subprocess.run(command, env={**os.environ, **screen}).returncode
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
