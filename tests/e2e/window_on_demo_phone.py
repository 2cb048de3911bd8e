#!/usr/bin/env python3
"""The real application under a real X server on the demo phone: it starts, connects, writes a
window snapshot through the snapshot settings and quits cleanly when the session ends it.

Usage: window_on_demo_phone.py TOVARINDO MAKE_DEMO_FOLDER
"""
import os
import pathlib
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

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


def main() -> int:
    app, make_demo = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as home:
        home = pathlib.Path(home)
        phone, snaps = home / "Phone", home / "snaps"
        subprocess.run([make_demo, str(phone)], check=True)
        config = home / "config" / "Tovarindo"
        config.mkdir(parents=True)
        (config / "Tovarindo.conf").write_text(
            f"[General]\nDemoFolder={phone}\nDemoName={DEVICE_NAME}\nSnapshotFolder={snaps}\nSnapshotEvery=1\n")
        env = {**os.environ, "HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"),
               "XDG_CACHE_HOME": str(home / "cache"), "XDG_STATE_HOME": str(home / "state"),
               "XDG_DATA_HOME": str(home / "data"), "XDG_RUNTIME_DIR": str(home / "run"), "QT_QPA_PLATFORM": "xcb"}
        (home / "run").mkdir(mode=0o700)
        display = ":%d" % (90 + os.getpid() % 500)
        xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if subprocess.run(["xwininfo", "-root"], env={**env, "DISPLAY": display},
                                  capture_output=True).returncode == 0:
                    break
                time.sleep(0.1)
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
            proc.send_signal(signal.SIGTERM)
            status = proc.wait(timeout=20)
            assert status == 0, f"quitting ended with status {status}"
        finally:
            xvfb.terminate()
            xvfb.wait()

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
