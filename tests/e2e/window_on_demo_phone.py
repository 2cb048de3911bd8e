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


def titled(display: str, title: str):
    """The application's shown window of that title, if there is one."""
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                            env={**os.environ, "DISPLAY": display}, capture_output=True, text=True)
    found = result.stdout.split()
    return int(found[0]) if found else None


def x(display: str, *args: str) -> str:
    return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display}, capture_output=True,
                          text=True, check=True).stdout


def press(display: str, *keys: str):
    for key in keys:
        x(display, "key", "--clearmodifiers", key)


def focused(display: str):
    """The application's shown window that has the keyboard, if one has it (there is no window
    manager: the application gives it to a window it shows, and it falls back to the root window
    when that window goes)."""
    env = {**os.environ, "DISPLAY": display}
    focus = subprocess.run(["xdotool", "getwindowfocus"], env=env, capture_output=True, text=True).stdout.strip()
    shown = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "tovarindo"], env=env,
                           capture_output=True, text=True).stdout.split()
    return int(focus) if focus in shown else None


def runnable_seconds():
    """The monotonic clock less what this thread waited for a processor (the kernel's schedstat):
    on a busy machine the waiting is no time the application took."""
    try:
        with open("/proc/thread-self/schedstat") as stat:
            waited = int(stat.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        waited = 0.0
    return time.monotonic() - waited


def until(condition, failure: str, limit: float = 60):
    """Waits until `condition` gives something true and returns it; fails with `failure` after
    `limit` seconds of runnable time."""
    start = runnable_seconds()
    while True:
        value = condition()
        if value:
            return value
        assert runnable_seconds() - start < limit, failure
        time.sleep(0.1)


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


class XImage(ctypes.Structure):
    """The leading fields of Xlib's XImage."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def listed_rows(display: str, window: int) -> list:
    """The rows the file list shows, as the X server has it, as the height in the window of each
    one's middle: the lines of text in the first 150 pixels of its Name column (left of where an
    alert opens), each row's name one run of lines with a dark pixel."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XGetImage.restype = ctypes.POINTER(XImage)
    xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                               ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    xlib.XFree.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = xlib.XOpenDisplay(display.encode())
    assert connection, "no X connection"
    left, top, width, height = 250, 160, 150, 520
    image = xlib.XGetImage(connection, window, left, top, width, height, 0xFFFFFFFF, 2)  # ZPixmap
    darkest = []
    if image:
        pitch = image.contents.bytes_per_line
        data = ctypes.string_at(image.contents.data, pitch * image.contents.height)
        # 32 bits a pixel: blue, green, red and a byte left unused.
        for y in range(image.contents.height):
            line = data[y * pitch:y * pitch + width * 4]
            darkest.append(min(min(line[0::4]), min(line[1::4]), min(line[2::4])))
        xlib.XFree(image.contents.data)
        xlib.XFree(image)
    xlib.XCloseDisplay(connection)
    rows, start = [], None
    for y, level in enumerate(darkest + [0xFF]):
        if level < 0x80 and start is None:
            start = y
        elif level >= 0x80 and start is not None:
            rows.append(top + (start + y) // 2)
            start = None
    return rows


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
        # The only name that begins with its letter, so that one key selects it; the big file's comes
        # last in the list.
        (phone / "x delete me.txt").write_text("to be deleted")
        # A copy of it runs for many seconds (a hole takes no room).
        with open(phone / "y big.bin", "wb") as big:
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
                # The window title names the shown place once the phone is open.
                window = until(lambda: proc.poll() is not None or titled(display, STORAGE_NAME),
                               "the window never showed the demo phone")
                assert proc.poll() is None, "the application ended before it showed the demo phone"
                # Keys typed into the list act on the rows it shows: five folders and two files.
                until(lambda: len(listed_rows(display, window)) == 7, "the list never showed the phone's items")
                # A snapshot taken after connecting, whole once the log names it.
                seen = set(snaps.glob("*.png")) if snaps.exists() else set()
                log = home / "state" / "Tovarindo" / "Tovarindo.log"

                def saved():
                    fresh = set(snaps.glob("*.png")) - seen if snaps.exists() else set()
                    text = log.read_text() if log.exists() else ""
                    return next((p for p in sorted(fresh) if "Saved " + p.name in text), None)

                picture = until(saved, "no snapshot was written")

                x(display, "windowfocus", "--sync", str(window))
                geometry = x(display, "getwindowgeometry", "--shell", str(window))
                place = dict(line.split("=") for line in geometry.split())
                left, top = int(place["X"]), int(place["Y"])
                # Into the file list, below its rows: the list takes the keys, nothing is selected.
                x(display, "mousemove", str(left + 700), str(top + 640), "click", "1")
                until(lambda: focused(display) == window, "the window did not take the keyboard")

                # Delete: the list's type-ahead selects the row by its first letter, Delete asks, Tab
                # moves from Cancel to Delete, Space presses it; each key goes where the keyboard is
                # once the window that takes it has it.
                before = sorted(p.name for p in phone.iterdir())
                press(display, "x", "Delete")
                until(lambda: focused(display) not in (window, None), "Delete asked nothing")
                press(display, "Tab", "space")
                gone = phone / "x delete me.txt"
                until(lambda: not gone.exists(), "choosing Delete in the confirmation deleted nothing")
                after = sorted(p.name for p in phone.iterdir())
                assert after == [n for n in before if n != gone.name], "something else changed on the phone"
                # The list is read again after a deletion, and shows nothing meanwhile.
                rows = until(lambda: found if len(found := listed_rows(display, window)) == 6 else None,
                             "the list never showed the items left")

                # A copy to the computer through the real dialog, then the window manager closes the window
                # while the copy's sheet is open.
                # A click selects the last row, the big file: a letter would join the x typed before it
                # when it comes within the type-ahead's interval (400 ms), and then select nothing.
                x(display, "mousemove", str(left + 300), str(top + rows[-1]), "click", "1")
                until(lambda: focused(display) == window, "the window did not take the keyboard again")
                press(display, "ctrl+shift+d")
                dialog = until(lambda: (f := focused(display)) not in (window, None) and f, "no folder was asked for")
                x(display, "type", "--delay", "30", str(destination))
                press(display, "Return")
                until(lambda: writing_into(proc.pid, destination), "the copy never started")
                # The sheet shows and blocks the window: it has the keyboard.
                until(lambda: focused(display) not in (window, dialog, None), "the copy's sheet never showed")
                assert proc.poll() is None, "the application ended before it was closed"
                ask_to_close(display, window)
                until(lambda: proc.poll() is not None, "closing the window during a copy did not quit", 30)
                assert proc.returncode == 0, f"closing the window during a copy ended with status {proc.returncode}"
                left_over = sorted(p.name for p in destination.iterdir())
                assert left_over == [], f"the cancelled copy left {left_over}"
                assert (phone / "y big.bin").stat().st_size == 3_000_000_000

                # The session's end (SIGTERM) quits cleanly too.
                proc = subprocess.Popen([app], env={**env, "DISPLAY": display})
                until(lambda: titled(display, STORAGE_NAME), "the second start never showed the demo phone")
                proc.send_signal(signal.SIGTERM)
                until(lambda: proc.poll() is not None, "SIGTERM did not quit", 20)
                assert proc.returncode == 0, f"quitting ended with status {proc.returncode}"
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
        assert "App started" in (home / "state" / "Tovarindo" / "Tovarindo.log").read_text()
    print("window end to end: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
