#!/usr/bin/env python3
"""The real application under a real X server on the demo phone: it starts, connects, writes a
window snapshot through the snapshot settings, deletes an item through the real confirmation, and
quits cleanly when the window manager closes the window while a copy runs (the copy's partial file
is gone). A second start quits cleanly when the session ends it (SIGTERM).

Usage: window_on_demo_phone.py TOVARINDO MAKE_DEMO_FOLDER
"""
import os
import pathlib
import signal
import struct
import subprocess
import sys
import tempfile
import ctypes
import time
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from x_server import x_server  # noqa: E402

DEVICE_NAME = "Demo Phone"
# The demo phone has one storage, which the window opens at once and names in its title.
STORAGE_NAME = "Internal shared storage"


def png_pixels(path: pathlib.Path):
    """Width, height and the set of distinct rows of an 8-bit RGB or RGBA PNG."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour = header[:4]
    raw = zlib.decompress(idat)
    return width, height, depth, colour, raw


def window_names(display: str):
    result = subprocess.run(["xwininfo", "-root", "-tree"], env={**os.environ, "DISPLAY": display},
                            capture_output=True, text=True)
    return result.stdout


def x(display: str, *args: str) -> str:
    return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display}, capture_output=True,
                          text=True, check=True).stdout


def press(display: str, *keys: str):
    for key in keys:
        x(display, "key", "--clearmodifiers", key)
        time.sleep(0.3)


def ask_to_close(display: str, window: int):
    """What a window manager sends when the user closes a window: WM_PROTOCOLS / WM_DELETE_WINDOW."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = xlib.XOpenDisplay(display.encode())
    assert connection, "no X connection"
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window
    event.message_type = xlib.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = xlib.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    event.data[1] = 0  # CurrentTime
    xlib.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
    xlib.XFlush(connection)
    xlib.XCloseDisplay(connection)


def writing_into(pid, folder):
    """Whether the process holds a file open in folder: a copy's unnamed file has no name there
    until it is complete, and a part file has one."""
    fds = pathlib.Path(f"/proc/{pid}/fd")
    for fd in fds.iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith(str(folder) + "/"):
            return True
    return any(folder.iterdir())


def main() -> int:
    app, make_demo = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as home:
        home = pathlib.Path(home)
        phone, snaps = home / "Phone", home / "snaps"
        subprocess.run([make_demo, str(phone)], check=True)
        (phone / "zz delete me.txt").write_text("to be deleted")
        # A copy of it runs for many seconds (a hole takes no room).
        with open(phone / "zz big.bin", "wb") as big:
            big.truncate(3_000_000_000)
        destination = home / "Copies"
        destination.mkdir()
        config = home / "config" / "Tovarindo"
        config.mkdir(parents=True)
        (config / "Tovarindo.conf").write_text(
            f"[General]\nDemoFolder={phone}\nDemoName={DEVICE_NAME}\nSnapshotFolder={snaps}\nSnapshotEvery=1\n")
        env = {**os.environ, "HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"),
               "XDG_CACHE_HOME": str(home / "cache"), "XDG_STATE_HOME": str(home / "state"),
               "XDG_DATA_HOME": str(home / "data"), "XDG_RUNTIME_DIR": str(home / "run"), "QT_QPA_PLATFORM": "xcb"}
        (home / "run").mkdir(mode=0o700)
        proc = None
        with x_server("-screen", "0", "1600x1000x24", "-nolisten", "tcp") as screen:
            # Every X client here, this script's own included, reaches the server with its cookie.
            os.environ.update(screen)
            env.update(screen)
            display = screen["DISPLAY"]
            try:
                proc = subprocess.Popen([app], env={**env, "DISPLAY": display})
                deadline = time.monotonic() + 60
                connected = False
                while time.monotonic() < deadline and proc.poll() is None:
                    # The window title names the shown place once the phone is open.
                    if f'"{STORAGE_NAME}": ("tovarindo"' in window_names(display):
                        connected = True
                        break
                    time.sleep(0.2)
                assert connected, "the window never showed the demo phone"
                # A snapshot taken after connecting.
                seen = set(snaps.glob("*.png")) if snaps.exists() else set()
                picture = None
                while time.monotonic() < deadline:
                    fresh = set(snaps.glob("*.png")) - seen if snaps.exists() else set()
                    if fresh:
                        time.sleep(0.3)  # let the writer finish
                        picture = max(fresh)
                        break
                    time.sleep(0.2)
                assert picture, "no snapshot was written"

                window = int(x(display, "search", "--name", f"^{STORAGE_NAME}$").split()[0])
                x(display, "windowfocus", "--sync", str(window))
                geometry = x(display, "getwindowgeometry", "--shell", str(window))
                place = dict(line.split("=") for line in geometry.split())
                left, top = int(place["X"]), int(place["Y"])
                # Into the file list, below its rows: the list takes the keys, nothing is selected.
                x(display, "mousemove", str(left + 700), str(top + 640), "click", "1")
                time.sleep(0.5)

                # Delete: the list's type-ahead selects the row, Delete asks, Tab moves from Cancel to
                # Delete, Space presses it.
                before = sorted(p.name for p in phone.iterdir())
                x(display, "type", "--delay", "120", "zz d")
                time.sleep(0.5)
                press(display, "Delete")
                time.sleep(1)
                press(display, "Tab", "space")
                gone = phone / "zz delete me.txt"
                for _ in range(50):
                    if not gone.exists():
                        break
                    time.sleep(0.2)
                assert not gone.exists(), "choosing Delete in the confirmation deleted nothing"
                after = sorted(p.name for p in phone.iterdir())
                assert after == [n for n in before if n != gone.name], "something else changed on the phone"

                # A copy to the computer through the real dialog, then the window manager closes the window
                # while the copy's sheet is open.
                x(display, "mousemove", str(left + 700), str(top + 640), "click", "1")
                time.sleep(0.3)
                x(display, "type", "--delay", "120", "zz b")
                time.sleep(0.5)
                press(display, "ctrl+shift+d")
                time.sleep(1.5)
                x(display, "type", "--delay", "30", str(destination))
                time.sleep(0.5)
                press(display, "Return")
                for _ in range(100):
                    if writing_into(proc.pid, destination):
                        break
                    time.sleep(0.1)
                assert writing_into(proc.pid, destination), "the copy never started"
                time.sleep(1.5)  # the sheet shows and blocks the window
                assert proc.poll() is None, "the application ended before it was closed"
                ask_to_close(display, window)
                status = proc.wait(timeout=30)
                assert status == 0, f"closing the window during a copy ended with status {status}"
                left_over = sorted(p.name for p in destination.iterdir())
                assert left_over == [], f"the cancelled copy left {left_over}"
                assert (phone / "zz big.bin").stat().st_size == 3_000_000_000

                # The session's end (SIGTERM) quits cleanly too.
                proc = subprocess.Popen([app], env={**env, "DISPLAY": display})
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and f'"{STORAGE_NAME}": ("tovarindo"' not in window_names(display):
                    time.sleep(0.2)
                proc.send_signal(signal.SIGTERM)
                status = proc.wait(timeout=20)
                assert status == 0, f"quitting ended with status {status}"
            finally:
                if proc and proc.poll() is None:
                    proc.kill()
                    proc.wait()

        width, height, depth, colour, raw = png_pixels(picture)
        assert (width, height) == (1120, 720), f"the snapshot is {width}x{height}, not the window's 1120x720"
        assert depth == 8 and colour in (2, 6), "unexpected PNG format"
        stride = 1 + width * (3 if colour == 2 else 4)
        rows = {raw[y * stride + 1:(y + 1) * stride] for y in range(0, height, 8)}
        assert len(rows) > 10, "the snapshot is blank"
        log = (home / "state" / "Tovarindo" / "Tovarindo.log").read_text()
        assert "App started" in log and "Saved " + picture.name in log
    print("window end to end: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
