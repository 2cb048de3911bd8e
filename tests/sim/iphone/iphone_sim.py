#!/usr/bin/env python3
"""A simulated iPhone behind a usbmux socket, for tests that run the real libimobiledevice.

Started as
    iphone_sim.py --socket /short/path.sock --media DIR [--udid U] [--name N] [--device-class C]
                  [--product-type T] [--version V]
with USBMUXD_SOCKET_ADDRESS=UNIX:/short/path.sock in the client. It answers usbmux (ListDevices,
Listen, Connect, ReadPairRecord, ReadBUID, SavePairRecord), lockdownd (QueryType, GetValue, Pair,
ValidatePair, StartSession and StartService, both without TLS), AFC over DIR as the media
partition, house_arrest (VendDocuments, then AFC over the app's container folder) and
installation_proxy (Browse, Install).

Control: one JSON object per line on stdin, one JSON reply per line on stdout ({"ok": true, ...}
or {"ok": false, "error": text}). The first line on stdout is {"ready": true} once the socket
listens. The simulator ends when stdin closes. Commands ("cmd"):
  value        key, value         set a lockdown value; a null value removes it
  paired       value              whether usbmux holds a pair record (false makes the host pair)
  pairing      error              lockdownd error name answered to Pair (unpaired) or StartSession
                                  (paired): PasswordProtected, UserDeniedPairing,
                                  PairingDialogResponsePending, InvalidHostID; null clears it
  refuse       service, error     StartService of that service answers the error; null error clears
  remove_app   bundle             the app is no longer installed (its container stays)
  afc_error    op, code[, path]   AFC operation op (read_dir, file_info, open, read, write, close,
                                  make_dir, remove, rename, device_info) answers the status code,
                                  for every path or only for `path`; code 0 clears it
  app          bundle, info, container[, vend_error]
                                  an installed app: info is its installation_proxy dictionary,
                                  container the folder served over house_arrest; vend_error makes
                                  VendDocuments answer that Error
  devices      before, after      extra usbmux entries around the simulated device, each
                                  {"udid": U, "type": "USB" | "Network"}; USB entries answer like it
  install      percents, error[, description][, hang]
                                  what Install reports: PercentComplete steps, then Complete, or
                                  Error with ErrorDescription when given; hang sends neither
  last_install                    the last Install request: {"path": P, "options": {key: kind}}
  unplug / plug                   device detached (connections cut, Detached pushed) or attached
  counts                          how many requests of each kind arrived: {"counts": {...}}
  fault        where[, reply]     the answer to `where` is replaced: by `reply` (base64 of the raw
                                  property list sent in its frame) or, without reply, by silence;
                                  where is "lockdown:REQUEST", "lockdown:GetValue:KEY",
                                  "house_arrest:VendDocuments", "installation_proxy:COMMAND"
  clear_fault  where              answers `where` normally again
  afc_flood    path               reads of that file always answer as many bytes as asked for
  afc_names    path, names        read_dir of that folder also lists these raw names
"""

import argparse
import base64
import json
import os
import plistlib
import socket
import socketserver
import struct
import sys
import threading
import uuid

LOCKDOWN_PORT = 62078

# A public key for the pairing handshake; libimobiledevice signs its host certificate with it.
DEVICE_PUBLIC_KEY = b"""-----BEGIN RSA PUBLIC KEY-----
MIIBCgKCAQEA3MCKU1pK8FRSXaCENrZz1Vv3H5m6nTWicY+eqpSBXlu/rg2A7v3J
DubGlu961x9PLe+e7IshcxBeXA+MktomkuUI0ILBasYsuKx8JzSQFraus3QfienS
X5FHxbR0xf/H9BG5N2q3gjrTI9RjmrK7OClpmdIzIU/PU65d4RPj1fWNn56JkJdl
4F6XJVElgH4HBtZCj5T+kvfoRem3/sFu8UloCD7I0ZhZE17h3+ErFFPJD42X/f3p
2eSQwSu2ICV8p1xtMCdKbPg2So6Iw/+UEIGjz1QtF8APXIo+dIzoc1uxd9Sv3Ap5
29MnXZw/0z7aHHmnDgbx2KWQaqdLeBvYCwIDAQAB
-----END RSA PUBLIC KEY-----
"""

AFC_MAGIC = b"CFA6LPAA"
AFC_HEADER = struct.Struct("<8sQQQQ")
AFC_OPS = {
    "read_dir": 3, "remove": 8, "make_dir": 9, "file_info": 10, "device_info": 11,
    "open": 13, "read": 15, "write": 16, "close": 20, "rename": 24,
}
AFC_OBJECT_NOT_FOUND, AFC_OBJECT_IS_DIR, AFC_OBJECT_EXISTS = 8, 9, 16
AFC_UNKNOWN, AFC_READ_ERROR, AFC_PERM_DENIED, AFC_NOT_SUPPORTED = 1, 4, 10, 15


class Gone(Exception):
    """The connection was cut (unplug) or closed by the client."""


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise Gone()
        data += chunk
    return bytes(data)


class Device:
    """Everything the simulated phone knows; guarded by `lock`."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.udid = args.udid
        self.media = os.path.realpath(args.media)
        self.values = {
            "DeviceName": args.name, "DeviceClass": args.device_class,
            "ProductType": args.product_type, "ProductVersion": args.version,
            "UniqueDeviceID": args.udid, "DevicePublicKey": DEVICE_PUBLIC_KEY,
        }
        self.values = {k: v for k, v in self.values.items() if v is not None}
        self.pair_record = plistlib.dumps({"HostID": "SIM-HOST-ID", "SystemBUID": "SIM-BUID"})
        self.pairing_error = None
        self.refused = {}
        self.afc_errors = {}
        self.apps = {}
        self.before, self.after = [], []
        self.install = {"percents": [40, 80], "error": None}
        self.attached = True
        self.listeners = []
        self.live = set()
        self.services = {}
        self.next_port = 49152
        self.counts = {}
        self.faults = {}
        self.afc_flood = set()
        self.afc_names = {}

    def count(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def entries(self):
        """(mux id, udid, connection type) of every listed device, in list order."""
        rows = [(e["udid"], e.get("type", "USB")) for e in self.before]
        if self.attached:
            rows.append((self.udid, "USB"))
        rows += [(e["udid"], e.get("type", "USB")) for e in self.after]
        return [(i + 1, udid, kind) for i, (udid, kind) in enumerate(rows)]


def mux_packet(tag, body):
    payload = plistlib.dumps(body, fmt=plistlib.FMT_XML)
    # libusbmuxd reads each header with one recv: header and body go out in one send.
    return struct.pack("<IIII", 16 + len(payload), 1, 8, tag) + payload


def device_properties(mux_id, udid, kind):
    props = {"DeviceID": mux_id, "SerialNumber": udid, "ConnectionType": kind}
    if kind == "USB":
        props.update({"LocationID": 0x14100000, "ProductID": 0x12A8, "ConnectionSpeed": 480000000})
    else:
        props["NetworkAddress"] = bytes([16, 2, 0, 0, 192, 168, 1, 20]) + bytes(8)
        props["EscapedFullServiceName"] = udid + "._apple-mobdev2._tcp.local."
    return {"DeviceID": mux_id, "MessageType": "Attached", "Properties": props}


class Handler(socketserver.BaseRequestHandler):
    """One client connection: usbmux requests until a Connect turns it into a service stream."""

    def handle(self):
        dev = self.server.device
        sock = self.request
        try:
            while True:
                length, _version, _message, tag = struct.unpack("<IIII", recv_exact(sock, 16))
                request = plistlib.loads(recv_exact(sock, length - 16))
                kind = request.get("MessageType")
                dev.count("usbmux:" + str(kind))
                if kind == "ListDevices":
                    with dev.lock:
                        rows = [device_properties(*e) for e in dev.entries()]
                    sock.sendall(mux_packet(tag, {"DeviceList": rows}))
                elif kind == "Listen":
                    self.listen(dev, sock, tag)
                    return
                elif kind == "Connect":
                    self.connect(dev, sock, tag, request)
                    return
                elif kind == "ReadPairRecord":
                    with dev.lock:
                        record = dev.pair_record
                    if record is None:
                        sock.sendall(mux_packet(tag, {"MessageType": "Result", "Number": 2}))
                    else:
                        sock.sendall(mux_packet(tag, {"PairRecordData": record}))
                elif kind == "SavePairRecord":
                    with dev.lock:
                        dev.pair_record = bytes(request.get("PairRecordData", b""))
                    sock.sendall(mux_packet(tag, {"MessageType": "Result", "Number": 0}))
                elif kind == "ReadBUID":
                    sock.sendall(mux_packet(tag, {"BUID": "SIM-BUID"}))
                else:
                    sock.sendall(mux_packet(tag, {"MessageType": "Result", "Number": 1}))
        except (Gone, OSError, struct.error, plistlib.InvalidFileException):
            pass

    def listen(self, dev, sock, tag):
        sock.sendall(mux_packet(tag, {"MessageType": "Result", "Number": 0}))
        with dev.lock:
            for e in dev.entries():
                sock.sendall(mux_packet(0, device_properties(*e)))
            dev.listeners.append(sock)
        try:
            while sock.recv(1024):
                pass
        finally:
            with dev.lock:
                if sock in dev.listeners:
                    dev.listeners.remove(sock)

    def connect(self, dev, sock, tag, request):
        port = socket.ntohs(request.get("PortNumber", 0))
        mux_id = request.get("DeviceID")
        with dev.lock:
            usb = {e[0] for e in dev.entries() if e[2] == "USB"}
            service = "lockdown" if port == LOCKDOWN_PORT else dev.services.pop(port, None)
        if mux_id not in usb:
            sock.sendall(mux_packet(tag, {"MessageType": "Result", "Number": 2}))
            return
        if service is None:
            sock.sendall(mux_packet(tag, {"MessageType": "Result", "Number": 3}))
            return
        sock.sendall(mux_packet(tag, {"MessageType": "Result", "Number": 0}))
        with dev.lock:
            dev.live.add(sock)
        try:
            if service == "lockdown":
                Lockdown(dev, sock).run()
            elif service == "com.apple.afc":
                AFC(dev, sock, dev.media).run()
            elif service == "com.apple.mobile.house_arrest":
                HouseArrest(dev, sock).run()
            elif service == "com.apple.mobile.installation_proxy":
                InstallationProxy(dev, sock).run()
        finally:
            with dev.lock:
                dev.live.discard(sock)


class PlistService:
    """The property-list framing of lockdownd and its services: big-endian u32 length, plist."""

    def __init__(self, dev, sock):
        self.dev, self.sock = dev, sock

    def receive(self):
        (length,) = struct.unpack(">I", recv_exact(self.sock, 4))
        return plistlib.loads(recv_exact(self.sock, length))

    def send(self, body, *where):
        """Sends `body`, unless a fault is set for one of `where`: then its raw reply, or nothing."""
        faults = dict(self.dev.faults)  # a copy without the lock: Goodbye answers while holding it
        for w in where:
            if w in faults:
                if faults[w] is not None:
                    self.sock.sendall(struct.pack(">I", len(faults[w])) + faults[w])
                return
        payload = plistlib.dumps(body, fmt=plistlib.FMT_BINARY)
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)


class Lockdown(PlistService):
    def run(self):
        dev = self.dev
        while True:
            req = self.receive()
            name = req.get("Request")
            dev.count("lockdown:" + str(name))
            answer = {"Request": name}
            with dev.lock:
                if name == "QueryType":
                    answer["Type"] = "com.apple.mobile.lockdown"
                elif name == "GetValue":
                    key = req.get("Key")
                    if key in dev.values:
                        answer.update({"Key": key, "Value": dev.values[key]})
                    else:
                        answer["Error"] = "MissingValue"
                elif name == "Pair":
                    if dev.pairing_error:
                        answer["Error"] = dev.pairing_error
                    else:
                        answer["EscrowBag"] = b"sim-escrow"
                elif name == "ValidatePair":
                    pass
                elif name == "StartSession":
                    if dev.pairing_error:
                        answer["Error"] = dev.pairing_error
                    else:
                        answer.update({"SessionID": str(uuid.uuid4()), "EnableSessionSSL": False})
                elif name == "StopSession":
                    pass
                elif name == "StartService":
                    service = req.get("Service")
                    answer["Service"] = service
                    if dev.refused.get(service):
                        answer["Error"] = dev.refused[service]
                    elif service in ("com.apple.afc", "com.apple.mobile.house_arrest",
                                     "com.apple.mobile.installation_proxy"):
                        port = dev.next_port
                        dev.next_port += 1
                        dev.services[port] = service
                        answer.update({"Port": port, "EnableServiceSSL": False})
                    else:
                        answer["Error"] = "InvalidService"
                elif name == "Goodbye":
                    self.send(answer)
                    return
                else:
                    answer["Error"] = "InvalidRequest"
            self.send(answer, "lockdown:%s:%s" % (name, req.get("Key")), "lockdown:" + str(name))


class AFC:
    """AFC over a folder of this computer; device paths never leave it."""

    def __init__(self, dev, sock, root):
        self.dev, self.sock, self.root = dev, sock, os.path.realpath(root)
        self.files = {}
        self.next_handle = 1  # handle 0 means "no file" to libimobiledevice
        self.flooding = set()

    def local(self, path):
        parts = [p for p in path.split("/") if p not in ("", ".")]
        if ".." in parts:
            return None
        return os.path.join(self.root, *parts)

    def reply(self, number, op, data=b""):
        # Data answers carry their bytes as payload after the header (this length 40): the
        # library reads a packet's own part with a single recv, and only the payload in a loop.
        this = 40 if op == 2 else 40 + len(data)
        header = AFC_HEADER.pack(AFC_MAGIC, 40 + len(data), this, number, op)
        self.sock.sendall(header + data)

    def status(self, number, code):
        self.reply(number, 1, struct.pack("<Q", code))

    def run(self):
        while True:
            magic, entire, this, number, op = AFC_HEADER.unpack(recv_exact(self.sock, 40))
            if magic != AFC_MAGIC:
                return
            body = recv_exact(self.sock, entire - 40)
            data, payload = body[: this - 40], body[this - 40:]
            self.dev.count("afc:%d" % op)
            try:
                self.dispatch(number, op, data, payload)
            except OSError:
                self.status(number, AFC_UNKNOWN)

    def fault(self, op, path):
        with self.dev.lock:
            for name, number in AFC_OPS.items():
                if number == op and name in self.dev.afc_errors:
                    code, only = self.dev.afc_errors[name]
                    if only is None or only == path:
                        return code
        return 0

    @staticmethod
    def cstrings(data):
        return [s.decode("utf-8", "surrogateescape") for s in data.split(b"\0")[:-1]]

    def dispatch(self, number, op, data, payload):
        path = None
        if op in (3, 8, 9, 10):
            path = self.cstrings(data)[0]
        elif op == 13:
            path = self.cstrings(data[8:])[0]
        elif op == 24:
            path = self.cstrings(data)[0]
        code = self.fault(op, path)
        if code:
            self.status(number, code)
            return
        if op in (3, 8, 9, 10, 13, 24):
            target = self.local(path)
            if target is None:
                self.status(number, AFC_PERM_DENIED)
                return
        if op == 3:  # read directory
            if not os.path.isdir(target):
                self.status(number, AFC_OBJECT_NOT_FOUND if not os.path.exists(target) else AFC_READ_ERROR)
                return
            names = [".", ".."] + sorted(os.listdir(target))
            with self.dev.lock:
                names += self.dev.afc_names.get(path, [])
            self.reply(number, 2, b"".join(n.encode("utf-8", "surrogateescape") + b"\0" for n in names))
        elif op == 10:  # file info
            if not os.path.lexists(target):
                self.status(number, AFC_OBJECT_NOT_FOUND)
                return
            st = os.lstat(target)
            kind = "S_IFDIR" if os.path.isdir(target) and not os.path.islink(target) else (
                "S_IFLNK" if os.path.islink(target) else "S_IFREG")
            size = 0 if kind == "S_IFDIR" else st.st_size
            info = ["st_size", str(size), "st_blocks", str((size + 511) // 512), "st_nlink", "1",
                    "st_ifmt", kind, "st_mtime", str(st.st_mtime_ns), "st_birthtime", str(st.st_mtime_ns)]
            self.reply(number, 2, b"".join(s.encode() + b"\0" for s in info))
        elif op == 11:  # device info
            vfs = os.statvfs(self.root)
            info = ["Model", "iPhone10,3", "FSTotalBytes", str(vfs.f_blocks * vfs.f_frsize),
                    "FSFreeBytes", str(vfs.f_bavail * vfs.f_frsize), "FSBlockSize", "4096"]
            self.reply(number, 2, b"".join(s.encode() + b"\0" for s in info))
        elif op == 13:  # open
            (mode,) = struct.unpack("<Q", data[:8])
            if os.path.isdir(target):
                self.status(number, AFC_OBJECT_IS_DIR)
                return
            if mode == 1 and not os.path.exists(target):
                self.status(number, AFC_OBJECT_NOT_FOUND)
                return
            if not os.path.isdir(os.path.dirname(target)):
                self.status(number, AFC_OBJECT_NOT_FOUND)
                return
            flags = {1: "rb", 2: "r+b", 3: "wb", 4: "w+b", 5: "ab", 6: "a+b"}.get(mode, "rb")
            handle = self.next_handle
            self.next_handle += 1
            self.files[handle] = open(target, flags)
            with self.dev.lock:
                if path in self.dev.afc_flood:
                    self.flooding.add(handle)
            self.reply(number, 14, struct.pack("<Q", handle))
        elif op == 15:  # read
            handle, size = struct.unpack("<QQ", data[:16])
            f = self.files.get(handle)
            if f is None:
                self.status(number, 7)
                return
            self.reply(number, 2, bytes(size) if handle in self.flooding else f.read(size))
        elif op == 16:  # write
            (handle,) = struct.unpack("<Q", data[:8])
            f = self.files.get(handle)
            if f is None:
                self.status(number, 7)
                return
            f.write(payload)
            self.status(number, 0)
        elif op == 20:  # close
            (handle,) = struct.unpack("<Q", data[:8])
            f = self.files.pop(handle, None)
            if f is None:
                self.status(number, 7)
                return
            f.close()
            self.status(number, 0)
        elif op == 9:  # make directory
            if os.path.exists(target) and not os.path.isdir(target):
                self.status(number, AFC_OBJECT_EXISTS)
                return
            os.makedirs(target, exist_ok=True)
            self.status(number, 0)
        elif op == 8:  # remove
            if not os.path.lexists(target):
                self.status(number, AFC_OBJECT_NOT_FOUND)
            elif os.path.isdir(target) and not os.path.islink(target):
                if os.listdir(target):
                    self.status(number, AFC_UNKNOWN)  # what a device answers for a full folder
                else:
                    os.rmdir(target)
                    self.status(number, 0)
            else:
                os.unlink(target)
                self.status(number, 0)
        elif op == 24:  # rename
            names = self.cstrings(data)
            destination = self.local(names[1]) if len(names) > 1 else None
            if destination is None:
                self.status(number, AFC_PERM_DENIED)
            elif not os.path.lexists(target):
                self.status(number, AFC_OBJECT_NOT_FOUND)
            else:
                os.rename(target, destination)
                self.status(number, 0)
        else:
            self.status(number, AFC_NOT_SUPPORTED)


class HouseArrest(PlistService):
    def run(self):
        dev = self.dev
        req = self.receive()
        command, bundle = req.get("Command"), req.get("Identifier")
        dev.count("house_arrest:" + str(command))
        with dev.lock:
            app = dev.apps.get(bundle)
        if command not in ("VendDocuments", "VendContainer") or app is None:
            self.send({"Error": "ApplicationLookupFailed"}, "house_arrest:" + str(command))
            return
        if app.get("vend_error"):
            self.send({"Error": app["vend_error"]})
            return
        self.send({"Status": "Complete"}, "house_arrest:" + str(command))
        AFC(dev, self.sock, app["container"]).run()


class InstallationProxy(PlistService):
    def run(self):
        dev = self.dev
        while True:
            req = self.receive()
            command = req.get("Command")
            dev.count("installation_proxy:" + str(command))
            fault = "installation_proxy:" + str(command)
            if fault in dict(dev.faults):
                self.send({}, fault)
                continue
            if command == "Browse":
                options = req.get("ClientOptions", {})
                wanted = options.get("ReturnAttributes")
                with dev.lock:
                    infos = [dict(a["info"]) for a in dev.apps.values()]
                if wanted:
                    infos = [{k: v for k, v in i.items() if k in wanted} for i in infos]
                total = len(infos)
                for start in range(0, total, 2):  # several CurrentList messages, as a device sends
                    chunk = infos[start:start + 2]
                    self.send({"CurrentAmount": len(chunk), "CurrentIndex": start, "CurrentList": chunk,
                               "Status": "BrowsingApplications", "Total": total})
                self.send({"Status": "Complete"})
            elif command == "Install":
                options = req.get("ClientOptions") or {}
                with dev.lock:
                    plan = dict(dev.install)
                    dev.last_install = {"path": req.get("PackagePath"),
                                        "options": {k: type(v).__name__ for k, v in options.items()}}
                for percent in plan["percents"]:
                    self.send({"PercentComplete": percent, "Status": "InstallingApplication"})
                if plan.get("hang"):
                    continue
                if plan["error"] is not None:
                    answer = {"Error": plan["error"], "ErrorDetail": 1}
                    if plan.get("description"):
                        answer["ErrorDescription"] = plan["description"]
                    self.send(answer)
                else:
                    self.send({"Status": "Complete"})
            else:
                self.send({"Error": "UnknownCommand"})


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    allow_reuse_address = True


def control(dev, server, command):
    cmd = command.get("cmd")
    with dev.lock:
        if cmd == "value":
            if command.get("value") is None:
                dev.values.pop(command["key"], None)
            else:
                dev.values[command["key"]] = command["value"]
        elif cmd == "paired":
            dev.pair_record = (plistlib.dumps({"HostID": "SIM-HOST-ID", "SystemBUID": "SIM-BUID"})
                               if command["value"] else None)
        elif cmd == "pairing":
            dev.pairing_error = command.get("error")
        elif cmd == "refuse":
            dev.refused[command["service"]] = command.get("error")
        elif cmd == "remove_app":
            dev.apps.pop(command["bundle"], None)
        elif cmd == "afc_error":
            if command.get("code"):
                dev.afc_errors[command["op"]] = (command["code"], command.get("path"))
            else:
                dev.afc_errors.pop(command["op"], None)
        elif cmd == "app":
            dev.apps[command["bundle"]] = {"info": command["info"], "container": command["container"],
                                           "vend_error": command.get("vend_error")}
        elif cmd == "devices":
            dev.before, dev.after = command.get("before", []), command.get("after", [])
        elif cmd == "install":
            dev.install = {"percents": command.get("percents", []), "error": command.get("error"),
                           "description": command.get("description"), "hang": command.get("hang", False)}
        elif cmd == "last_install":
            return {"ok": True, "install": getattr(dev, "last_install", None)}
        elif cmd == "unplug":
            mux_id = [e[0] for e in dev.entries() if e[1] == dev.udid][0]
            dev.attached = False
            for sock in list(dev.live):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            for sock in dev.listeners:
                sock.sendall(mux_packet(0, {"MessageType": "Detached", "DeviceID": mux_id}))
        elif cmd == "plug":
            dev.attached = True
            for e in dev.entries():
                if e[1] == dev.udid:
                    for sock in dev.listeners:
                        sock.sendall(mux_packet(0, device_properties(*e)))
        elif cmd == "counts":
            return {"ok": True, "counts": dict(dev.counts)}
        elif cmd == "fault":
            reply = command.get("reply")
            dev.faults[command["where"]] = None if reply is None else base64.b64decode(reply)
        elif cmd == "clear_fault":
            dev.faults.pop(command["where"], None)
        elif cmd == "afc_flood":
            dev.afc_flood.add(command["path"])
        elif cmd == "afc_names":
            dev.afc_names[command["path"]] = list(command["names"])
        else:
            return {"ok": False, "error": "unknown command %r" % cmd}
    return {"ok": True}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--media", required=True)
    parser.add_argument("--udid", default="00008030-001A2B3C4D5E6F70")
    parser.add_argument("--name", default="Simulated iPhone")
    parser.add_argument("--device-class", default="iPhone")
    parser.add_argument("--product-type", default="iPhone14,2")
    parser.add_argument("--version", default="17.4.1")
    args = parser.parse_args()

    dev = Device(args)
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = Server(args.socket, Handler)
    server.device = dev
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print(json.dumps({"ready": True}), flush=True)
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                answer = control(dev, server, json.loads(line))
            except Exception as error:  # a bad command must not take the device down
                answer = {"ok": False, "error": repr(error)}
            print(json.dumps(answer), flush=True)
    finally:
        server.shutdown()
        try:
            os.unlink(args.socket)
        except OSError:
            pass


if __name__ == "__main__":
    main()
