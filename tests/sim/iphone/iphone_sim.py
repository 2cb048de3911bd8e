#!/usr/bin/env python3
"""A simulated iPhone behind a usbmux socket, for tests that run the real libimobiledevice.

Started as
    iphone_sim.py --socket /short/path.sock --media DIR [--udid U] [--name N] [--device-class C]
                  [--product-type T] [--version V]
with USBMUXD_SOCKET_ADDRESS=UNIX:/short/path.sock in the client. It answers usbmux (ListDevices,
Listen, Connect, ReadPairRecord, ReadBUID, SavePairRecord, DeletePairRecord), lockdownd (QueryType,
GetValue by domain, Pair, ValidatePair, Unpair, StartSession, StopSession, StartService), AFC over
DIR as the media partition, house_arrest (VendDocuments, then AFC over the app's container folder;
a refusal is answered and the connection left to the host to close), installation_proxy
(Browse, Lookup, Install, Uninstall) and notification_proxy (ObserveNotification, PostNotification,
Shutdown; it relays "com.apple.springboard.lockstate" each time the lock switches between locked
and unlocked, as SpringBoard posts it, without the state).

The device is described once, consistently (model, version, UDID, chip, serial number and the
other values a phone gives over lockdown, domains included); its storage figures (lockdown's
disk_usage, AFC's device information) follow the files in the media folder.

Pairing is real: the phone hands out its public key, takes the certificates of the host's Pair
request and keeps them; every session and every service then runs over TLS with the phone's
certificate from that record and its own key (sim_credentials.py), and the host must present its
root certificate. Trust and the lock are states: a Pair from an unknown host opens the Trust
question (PairingDialogResponsePending) until a test taps an answer; a locked phone answers Pair
with PasswordProtected, still opens sessions for hosts it knows (but no app data on iOS 17 and
later, and no camera roll), and one restarted but not yet unlocked opens no session at all.

Control: one JSON object per line on stdin, one JSON reply per line on stdout ({"ok": true, ...}
or {"ok": false, "error": text}). The first line on stdout is {"ready": true} once the socket
listens. The simulator ends when stdin closes. Commands ("cmd"):
  value        key, value         set a lockdown value; a null value removes it
  paired       value              true: usbmux holds the record of a host the phone trusts; false:
                                  neither knows the other (the host pairs, the Trust question opens)
  forget_host                     the phone forgets every host (their records stay in usbmux)
  tap          answer             answers the open Trust question: "trust" or "dont_trust"
  lock         state              "unlocked", "locked" or "restarted" (locked, not unlocked since);
                                  a switch to or from "unlocked" is relayed to its observers
  state                           {"trust": idle|asking|allowed|denied, "lock": ..., "hosts": n,
                                  "usbmux_record": bool}
  tls          session, services  whether sessions and services switch to TLS (both by default)
  tls_fault    where              "session" or "service": that handshake fails (the phone answers
                                  the ClientHello with a fatal alert); null clears it
  pairing      error              lockdownd error name answered to Pair and StartSession whatever
                                  the states; null clears it
  refuse       service, error     StartService of that service answers the error; null error clears
  remove_app   bundle             the app is no longer installed (its container stays)
  afc_error    op, code[, path]   AFC operation op (read_dir, file_info, open, read, write, seek,
                                  tell, set_size, truncate, set_time, close, make_dir, remove,
                                  remove_all, rename, device_info) answers the status code, for
                                  every path or only for `path`; code 0 clears it
  app          bundle, info, container[, vend_error]
                                  an installed app: info is its installation_proxy dictionary,
                                  container the folder served over house_arrest (VendDocuments:
                                  only its Documents folder, and only when UIFileSharingEnabled;
                                  VendContainer: all of it, only with get-task-allow in the info's
                                  Entitlements); vend_error makes both answer that Error
  devices      before, after      extra usbmux entries around the simulated device, each
                                  {"udid": U, "type": "USB" | "Network"}; USB entries answer like it
  install      percents, error[, description][, hang]
                                  scripts what Install reports: PercentComplete steps, then Complete,
                                  or Error with ErrorDescription when given; hang sends neither.
                                  Unscripted, Install checks the package at PackagePath as installd
                                  does (PackageExtractionFailed, PackageInspectionFailed,
                                  ApplicationVerificationFailed without _CodeSignature) and adds the
                                  app, which Browse and Lookup then list
  last_install                    the last Install request: {"path": P, "options": {key: kind}}
  unplug / plug                   device detached (connections cut, Detached pushed) or attached
  counts                          how many requests of each kind arrived: {"counts": {...}}; TLS
                                  handshakes count as "tls:session" and "tls:service"
  disk         capacity, available
                                  the storage's size and what is free now, in bytes; files later
                                  added to or removed from the media folder take from or give back
                                  to it (128 GB with 50 GB free less the media folder's files)
  fault        where[, reply][, times, every]
                                  the answer to `where` is replaced: by `reply` (base64 of the raw
                                  property list sent in its frame) or, without reply, by silence;
                                  where is "lockdown:REQUEST", "lockdown:GetValue:KEY",
                                  "house_arrest:VendDocuments", "installation_proxy:COMMAND"; the
                                  reply is sent `times` times (0: until the host hangs up), `every`
                                  seconds apart
  clear_fault  where              answers `where` normally again
  afc_flood    path               reads of that file always answer as many bytes as asked for
  afc_hangup   value              true: every AFC conversation is closed unanswered at its first
                                  request (a service that accepted the connection but is dead)
  afc_names    path, names        read_dir of that folder also lists these raw names
  afc_answer   op, shape          answers to AFC operation op (an afc_error name) take a hostile shape
                                  until cleared with a null shape: "silent" (none), "claims_more"
                                  (the header counts a GiB more than is sent), "own_past_entire"
                                  (the packet's own length beyond its entire length), "bad_magic",
                                  "wrong_number" (another packet number), "more_than_asked" (a read
                                  answered with a MiB more than asked for)
  afc_raw      op[, unit, times]  answers to AFC operation op (an afc_error name) become a data
                                  answer of `unit` (base64) repeated `times` times, whatever the
                                  request; a null unit clears it
  cut          where[, after]     the next request `where` ("afc:OP" with an afc_error op name,
                                  "house_arrest:COMMAND", "installation_proxy:COMMAND") shuts its
                                  connection down as it arrives, unread: a host still sending it
                                  writes into a closed socket; with after, once its answer is sent.
                                  Once only; null `where` clears every cut
"""

import argparse
import base64
import ctypes
import datetime
import errno
import json
import os
import plistlib
import select
import shutil
import socket
import socketserver
import ssl
import struct
import sys
import tempfile
import threading
import time
import uuid
import warnings
import zipfile

import sim_credentials

# The phone's own time zone, not this computer's.
try:
    import zoneinfo
    ZONE, ZONE_NAME = zoneinfo.ZoneInfo("Europe/Berlin"), "Europe/Berlin"
except Exception:  # no time zone data: the phone keeps UTC
    ZONE, ZONE_NAME = datetime.timezone.utc, "UTC"

LOCKDOWN_PORT = 62078

AFC_MAGIC = b"CFA6LPAA"
AFC_HEADER = struct.Struct("<8sQQQQ")
AFC_OPS = {
    "truncate": 7, "read_dir": 3, "remove": 8, "make_dir": 9, "file_info": 10, "device_info": 11,
    "open": 13, "read": 15, "write": 16, "seek": 17, "tell": 18, "close": 20, "set_size": 21,
    "rename": 24, "set_time": 30, "remove_all": 34,
}
AFC_OBJECT_NOT_FOUND, AFC_OBJECT_IS_DIR, AFC_OBJECT_EXISTS = 8, 9, 16
AFC_UNKNOWN, AFC_READ_ERROR, AFC_PERM_DENIED, AFC_NOT_SUPPORTED = 1, 4, 10, 15
AFC_INVALID_ARG = 7
# File-system errors as a device reports them, not one code for all.
AFC_ERRNO = {
    errno.ENOENT: AFC_OBJECT_NOT_FOUND, errno.ENOTDIR: AFC_OBJECT_NOT_FOUND,
    errno.EISDIR: AFC_OBJECT_IS_DIR, errno.EEXIST: AFC_OBJECT_EXISTS, errno.EACCES: AFC_PERM_DENIED,
    errno.EPERM: AFC_PERM_DENIED, errno.EROFS: AFC_PERM_DENIED, errno.ENOTEMPTY: 33,
    errno.ENOSPC: 18, errno.EDQUOT: 18, errno.EBUSY: 17, errno.EINVAL: AFC_INVALID_ARG, errno.EIO: 20,
    errno.ENAMETOOLONG: AFC_INVALID_ARG,
}
# Operations whose request starts with a path, and those with a number before the path.
PATH_OPS = (3, 8, 9, 10, 24, 34)
PATH_AFTER_NUMBER_OPS = (7, 13, 30)
# AFC open modes: r, r+ (creating the file), w, w+, a, a+.
OPEN_MODES = {
    1: (os.O_RDONLY, "rb"), 2: (os.O_RDWR | os.O_CREAT, "r+b"),
    3: (os.O_WRONLY | os.O_CREAT | os.O_TRUNC, "wb"), 4: (os.O_RDWR | os.O_CREAT | os.O_TRUNC, "w+b"),
    5: (os.O_WRONLY | os.O_CREAT | os.O_APPEND, "ab"), 6: (os.O_RDWR | os.O_CREAT | os.O_APPEND, "a+b"),
}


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


# A fatal handshake_failure alert: what the broken-handshake hook answers to a ClientHello.
TLS_HANDSHAKE_FAILURE = bytes([21, 3, 1, 0, 2, 2, 40])
# What a connection sends at a time (a multiple of TLS's largest record, 16 KiB).
SEND_PIECE = 64 * 1024


class Channel:
    """One connection's bytes, in the clear or through TLS once lockdownd switches it.

    TLS runs on an ssl.SSLObject over memory buffers, so the device decides every byte that
    crosses: it can leave TLS again after StopSession (the host sends close_notify and goes on in
    the clear) and keeps what arrived behind the close_notify."""

    def __init__(self, sock):
        self.sock = sock
        self.tls = None
        self.incoming = self.outgoing = None
        self.pending = b""

    def _fill(self):
        chunk = self.pending or self.sock.recv(65536)
        self.pending = b""
        if not chunk:
            raise Gone()
        return chunk

    def recv_exact(self, n):
        data = bytearray()
        while len(data) < n:
            if self.tls is None:
                chunk = self._fill()
                want = n - len(data)
                data += chunk[:want]
                self.pending = chunk[want:]
                continue
            try:
                chunk = self.tls.read(n - len(data))
            except ssl.SSLWantReadError:
                self.incoming.write(self._fill())
                continue
            except (ssl.SSLZeroReturnError, ssl.SSLError):
                raise Gone()
            if not chunk:  # close_notify: the host left TLS in the middle of a message
                raise Gone()
            data += chunk
        return bytes(data)

    def sendall(self, *parts):
        """Sends `parts` one after another, a piece at a time: a phone streams what it sends, so
        the first bytes of a long answer leave at once and never wait for the last ones to be
        made (through TLS, encrypted), which on a busy machine took longer than the host waits."""
        for part in parts:
            view = memoryview(part)
            while view:
                piece, view = view[:SEND_PIECE], view[SEND_PIECE:]
                if self.tls is None:
                    self.sock.sendall(piece)
                    continue
                while piece:
                    written = self.tls.write(piece)
                    piece = piece[written:]
                self._flush()

    def cut(self):
        """Shuts the connection down as an unplugged phone does."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raise Gone()

    def _flush(self):
        out = self.outgoing.read()
        if out:
            self.sock.sendall(out)

    def start_tls(self, context, broken=False):
        """The device's side of the handshake; Gone when it fails (or is made to fail)."""
        if broken:
            self._fill()  # the ClientHello
            self.sock.sendall(TLS_HANDSHAKE_FAILURE)
            raise Gone()
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self.incoming.write(self._fill())
            except ssl.SSLError:
                self._flush()  # the alert that tells the host why
                raise Gone()
        self._flush()
        self.tls = tls

    def stop_tls(self):
        """Waits for the host's close_notify and goes on in the clear, sending none back: the
        host does not wait for it and reads whatever follows as plain data."""
        while True:
            try:
                if not self.tls.read(65536):  # an empty read is the close_notify
                    break
            except ssl.SSLWantReadError:
                self.incoming.write(self._fill())
            except ssl.SSLZeroReturnError:
                break
            except ssl.SSLError:
                raise Gone()
        self.pending = self.incoming.read()
        self.tls = self.incoming = self.outgoing = None


class Host:
    """A computer the phone trusts: its pair record's certificates and the TLS context made of them
    (the phone's certificate as issued by that host, its own key, the host's root as the only
    authority a client certificate may come from)."""

    def __init__(self, record, folder):
        self.host_id = record["HostID"]
        self.buid = record.get("SystemBUID")
        self.root = bytes(record["RootCertificate"])
        self.host = bytes(record["HostCertificate"])
        self.device = bytes(record["DeviceCertificate"])
        name = os.path.join(folder, "host-%s" % uuid.uuid4())
        with open(name + ".crt", "wb") as f:
            f.write(self.device)
        with open(name + ".key", "wb") as f:
            f.write(sim_credentials.DEVICE_PRIVATE_KEY)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # The host's certificates are signed with SHA-1 and older systems speak TLS 1.0.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.options |= ssl.OP_NO_TICKET
        # Fails when the certificate is not for this phone's key: such a record is refused.
        context.load_cert_chain(name + ".crt", name + ".key")
        context.load_verify_locations(cadata=self.root.decode("ascii"))
        context.verify_mode = ssl.CERT_REQUIRED
        self.context = context


LOCK_STATES = ("unlocked", "locked", "restarted")
# Keys lockdownd answers before a session: what identifies the device's hardware and pairing needs.
PRE_SESSION_KEYS = {
    "ActivationState", "BoardId", "BuildVersion", "CPUArchitecture", "ChipID", "DeviceClass",
    "DeviceColor", "DevicePublicKey", "DieID", "HardwareModel", "HasSiDP", "PartitionType",
    "ProductName", "ProductType", "ProductVersion", "ProductionSOC", "ProtocolVersion",
    "SupportedDeviceFamilies", "TelephonyCapability", "UniqueChipID", "UniqueDeviceID", "WiFiAddress",
}
# What differs between models: board, SoC, marketing part number; others get the first one's.
MODELS = {
    "iPhone14,2": {"HardwareModel": "D63AP", "HardwarePlatform": "t8110", "ChipID": 0x8110, "BoardId": 12,
                   "ModelNumber": "MLTP3", "DeviceColor": "1"},
    "iPad13,1": {"HardwareModel": "J307AP", "HardwarePlatform": "t8101", "ChipID": 0x8101, "BoardId": 10,
                 "ModelNumber": "MYFM2", "DeviceColor": "2"},
}
# iOS versions and their builds.
BUILDS = {"17.4.1": "21E236", "17.5": "21F79", "16.7.8": "20H343", "18.0": "22A3354"}
# The storage of the simulated phone: what its media partition adds up to. Its data partition
# holds, besides the media folder's files, the system's and the apps' data (`OTHER_DATA`).
CAPACITY, SYSTEM_CAPACITY, OTHER_DATA = 128000000000, 18000000000, 60000000000


def folder_bytes(root):
    """The sizes of every file below root, as the phone counts what it stores."""
    total = 0
    for folder, _dirs, files in os.walk(root):
        for name in files:
            try:
                st = os.lstat(os.path.join(folder, name))
            except OSError:
                continue
            if not os.path.islink(os.path.join(folder, name)):
                total += st.st_size
    return total


def describe(args):
    """The lockdown values of one device, consistent with its model, version and UDID."""
    model = MODELS.get(args.product_type, MODELS["iPhone14,2"])
    udid = args.udid or ""
    # A newer UDID is the chip's number and the ECID: 0000XXXX-YYYYYYYYYYYYYYYY.
    chip, _, ecid = udid.partition("-")
    try:
        chip_id, ecid = int(chip, 16), int(ecid, 16)
    except ValueError:
        chip_id, ecid = model["ChipID"], 0x000A11C21E38801E
    phone = args.device_class == "iPhone"
    values = {
        "ActivationState": "Activated", "ActivationStateAcknowledged": True,
        "BluetoothAddress": "a4:83:e7:00:00:02", "BoardId": model["BoardId"], "BootSessionID": str(uuid.uuid4()).upper(),
        "BrickState": False, "BuildVersion": BUILDS.get(args.version, "21E236"), "CPUArchitecture": "arm64e",
        "CertID": 524245983, "ChipID": chip_id, "ChipSerialNo": b"\x1fSIMCHIP", "DeviceClass": args.device_class,
        "DeviceColor": model["DeviceColor"], "DeviceName": args.name, "DevicePublicKey": sim_credentials.DEVICE_PUBLIC_KEY,
        "DieID": 0x0A11C21E38801E00, "EthernetAddress": "a4:83:e7:00:00:03", "FirmwareVersion": "iBoot-10151.102.2",
        "FusingStatus": 3, "HardwareModel": model["HardwareModel"], "HardwarePlatform": model["HardwarePlatform"],
        "HasSiDP": True, "HostAttached": True, "HumanReadableProductVersionString": args.version,
        "MLBSerialNumber": "C0721340SIM1QPD1", "ModelNumber": model["ModelNumber"],
        "NonVolatileRAM": {"auto-boot": b"true", "backlight-level": b"1254", "boot-args": b""},
        "PairRecordProtectionClass": 4, "PartitionType": "GUID_partition_scheme", "PasswordProtected": True,
        "PkHash": b"\x5a" * 32, "ProductName": "iPhone OS", "ProductType": args.product_type,
        "ProductVersion": args.version, "ProductionSOC": True, "ProtocolVersion": "2",
        "ProximitySensorCalibration": b"\x00" * 16, "RegionInfo": "LL/A", "SerialNumber": "DNQXK0SIM1P4",
        "SoftwareBehavior": b"\x00" * 16, "SoftwareBundleVersion": "", "SupportedDeviceFamilies": [1] if phone else [1, 2],
        "TelephonyCapability": phone, "TrustedHostAttached": True, "UniqueChipID": ecid, "UniqueDeviceID": udid,
        "UseRaptorCerts": True, "Uses24HourClock": True, "WiFiAddress": "a4:83:e7:00:00:01",
        "WirelessBoardSerialNumber": "A4B3C2D1E0F9",
    }
    if phone:
        values.update({
            "BasebandActivationTicketVersion": "V2", "BasebandCertId": 524245983, "BasebandChipID": 1,
            "BasebandKeyHashInformation": {"AKeyStatus": 2, "SKeyHash": b"\x11" * 20, "SKeyStatus": 0},
            "BasebandMasterKeyHash": "8CB15EE4C8002199070D9500BB8FB183B02713A5CA2A6B92DB5E75CE15536182",
            "BasebandRegionSKU": b"\x03\x00\x00\x00", "BasebandSerialNumber": b"\x53\x49\x4d\x31",
            "BasebandStatus": "BBInfoAvailable", "BasebandVersion": "3.50.04",
            "CarrierBundleInfoArray": [{"CFBundleIdentifier": "com.apple.Carrier", "CFBundleVersion": "55.0",
                                        "GID1": "", "GID2": "", "IntegratedCircuitCardIdentity": "8901260000000000019",
                                        "InternationalMobileSubscriberIdentity": "310260000000019",
                                        "MCC": "310", "MNC": "260", "SIMGID1": b"\xff\xff", "SIMGID2": b"\xff\xff",
                                        "Slot": "kOne"}],
            "GID1": "", "GID2": "", "IntegratedCircuitCardIdentity": "8901260000000000019",
            "InternationalMobileEquipmentIdentity": "356789110000019",
            "InternationalMobileEquipmentIdentity2": "356789110000027",
            "InternationalMobileSubscriberIdentity": "310260000000019",
            "InternationalMobileSubscriberIdentityOverride": False, "MobileEquipmentIdentifier": "35678911000001",
            "MobileSubscriberCountryCode": "310", "MobileSubscriberNetworkCode": "260",
            "PhoneNumber": "+1 (555) 010-0199", "SIMGID1": b"\xff\xff", "SIMGID2": b"\xff\xff",
            "SIMStatus": "kCTSIMSupportSIMStatusReady", "SIMTrayStatus": "kCTSIMSupportSIMTrayInsertedSIM",
            "kCTPostponementInfoPRIVersion": "0.1.160", "kCTPostponementInfoPRLName": 0,
            "kCTPostponementInfoServiceProvisioningState": False,
            "kCTPostponementStatus": "kCTPostponementStatusActivated",
        })
    return {k: v for k, v in values.items() if v is not None}


class Device:
    """Everything the simulated phone knows; guarded by `lock`."""

    def __init__(self, args, folder):
        self.lock = threading.Lock()
        self.folder = folder
        self.udid = args.udid
        self.media = os.path.realpath(args.media)
        self.values = describe(args)
        self.capacity, self.other_data = CAPACITY, OTHER_DATA
        self.domains = {
            "com.apple.mobile.battery": {"BatteryCurrentCapacity": 80, "BatteryIsCharging": True,
                                         "ExternalChargeCapable": True, "ExternalConnected": True,
                                         "FullyCharged": False, "GasGaugeCapability": True, "HasBattery": True},
            "com.apple.international": {"Language": "en", "Locale": "en_US", "Keyboard": "en_US",
                                        "SupportedLanguages": ["en", "de", "fr", "es", "ja"],
                                        "SupportedLocales": ["en_US", "en_GB", "de_DE", "fr_FR", "ja_JP"]},
            "com.apple.PurpleBuddy": {"SetupDone": True, "SetupFinishedAllSteps": True},
            "com.apple.mobile.backup": {"RequiresEncrypt": False, "WillEncrypt": False},
            "com.apple.mobile.chaperone": {"Chaperoned": False},
            "com.apple.mobile.restriction": {"ProhibitAppInstall": False, "ProhibitAppDelete": False},
            "com.apple.mobile.user_preferences": {"DiagnosticsAllowed": False},
            "com.apple.mobile.wireless_lockdown": {"EnableWifiConnections": False},
            "com.apple.xcode.developerdomain": {"DeveloperStatus": "Disabled"},
        }
        self.hosts = {}
        self.pair_record = None
        self.set_paired(True)
        # The Trust question: idle (not shown), asking, allowed (Trust tapped; the next Pair is
        # taken), denied (Don't Trust tapped; until the phone is plugged in again).
        self.trust = "idle"
        self.lock_state = "unlocked"
        self.tls = {"session": True, "services": True}
        self.tls_fault = None
        self.pairing_error = None
        self.refused = {}
        self.afc_errors = {}
        self.apps = {}
        self.before, self.after = [], []
        # Checks the package and installs it, unless a test scripts the answer.
        self.install = {"percents": [40, 80], "error": None, "verify": True}
        self.attached = True
        self.listeners = []
        self.observers = []  # notification_proxy clients
        self.live = set()
        self.services = {}
        self.next_port = 49152
        self.counts = {}
        self.faults = {}
        self.fault_repeats = {}
        self.afc_flood = set()
        self.afc_names = {}
        self.afc_hangup = False
        self.cuts = {}  # where -> True to cut after the answer, False before it
        self.afc_shapes = {}  # AFC operation name -> shape of its answers
        self.afc_raw = {}  # AFC operation name -> the data every answer to it holds

    def take_cut(self, where):
        """None when `where` has no cut, else whether it falls after the answer; used up."""
        with self.lock:
            return self.cuts.pop(where, None)

    def set_paired(self, paired):
        """Paired: usbmux holds the record of a host the phone trusts; else neither side knows."""
        if paired:
            self.pair_record = plistlib.dumps(sim_credentials.HOST_RECORD)
            self.hosts = {sim_credentials.HOST_RECORD["HostID"]: Host(sim_credentials.HOST_RECORD,
                                                                       self.folder)}
        else:
            self.pair_record = None
            self.hosts = {}

    def disk(self):
        """The storage as every service reports it: the media folder's files and the rest."""
        system = min(SYSTEM_CAPACITY, self.capacity)
        data = self.capacity - system
        media = folder_bytes(self.media)
        return {
            "TotalDiskCapacity": self.capacity, "TotalSystemCapacity": system,
            "TotalSystemAvailable": system // 10, "TotalDataCapacity": data,
            "TotalDataAvailable": max(0, data - self.other_data - media),
            "AmountDataAvailable": max(0, data - self.other_data - media), "AmountDataReserved": 0,
            "CameraUsage": folder_bytes(os.path.join(self.media, "DCIM")),
            "PhotoUsage": folder_bytes(os.path.join(self.media, "PhotoData")),
            "CalculateDiskUsage": "OkilyDokily",
        }

    def values_of(self, domain):
        """The values of a lockdown domain (None: the global one), as read now."""
        if domain is None:
            now = time.time()
            offset = datetime.datetime.now(ZONE).utcoffset()
            return dict(self.values, TimeZone=ZONE_NAME, TimeIntervalSince1970=now,
                        TimeZoneOffsetFromUTC=offset.total_seconds() if offset else 0.0)
        if domain in ("com.apple.disk_usage", "com.apple.disk_usage.factory"):
            return self.disk()
        return self.domains.get(domain)

    def major_version(self):
        try:
            return int(str(self.values.get("ProductVersion", "0")).split(".")[0])
        except ValueError:
            return 0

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
                elif kind == "DeletePairRecord":
                    with dev.lock:
                        dev.pair_record = None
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
            service, host = ("lockdown", None) if port == LOCKDOWN_PORT else dev.services.pop(port, (None, None))
            broken = dev.tls_fault == "service"
        if mux_id not in usb:
            sock.sendall(mux_packet(tag, {"MessageType": "Result", "Number": 2}))
            return
        if service is None:
            sock.sendall(mux_packet(tag, {"MessageType": "Result", "Number": 3}))
            return
        sock.sendall(mux_packet(tag, {"MessageType": "Result", "Number": 0}))
        with dev.lock:
            dev.live.add(sock)
        channel = Channel(sock)
        try:
            if host is not None:  # the service was started with TLS: the host begins at once
                channel.start_tls(host.context, broken)
                dev.count("tls:service")
            if service == "lockdown":
                Lockdown(dev, channel).run()
            elif service == "com.apple.afc":
                AFC(dev, channel, dev.media).run()
            elif service == "com.apple.mobile.house_arrest":
                HouseArrest(dev, channel).run()
            elif service == "com.apple.mobile.installation_proxy":
                InstallationProxy(dev, channel).run()
            elif service == "com.apple.mobile.notification_proxy":
                NotificationProxy(dev, channel).run()
        finally:
            with dev.lock:
                dev.live.discard(sock)


class PlistService:
    """The property-list framing of lockdownd and its services: big-endian u32 length, plist."""

    def __init__(self, dev, channel):
        self.dev, self.channel = dev, channel

    def receive(self):
        (length,) = struct.unpack(">I", self.channel.recv_exact(4))
        return plistlib.loads(self.channel.recv_exact(length))

    def send(self, body, *where):
        """Sends `body`, unless a fault is set for one of `where`: then its raw reply, or nothing."""
        faults = dict(self.dev.faults)  # a copy without the lock: Goodbye answers while holding it
        for w in where:
            if w in faults:
                if faults[w] is not None:
                    times, every = self.dev.fault_repeats.get(w, (1, 0))
                    frame = struct.pack(">I", len(faults[w])) + faults[w]
                    sent = 0
                    while times == 0 or sent < times:
                        if sent and every:
                            time.sleep(every)
                        try:
                            self.channel.sendall(frame)
                        except OSError:
                            break
                        sent += 1
                return False
        payload = plistlib.dumps(body, fmt=plistlib.FMT_BINARY)
        self.channel.sendall(struct.pack(">I", len(payload)) + payload)
        return True

    def linger(self):
        """After a refusal, waits for the host to close the connection, as a device's service does:
        what the host still sends (its TLS close_notify) meets an open socket, not a hang-up."""
        self.channel.sock.settimeout(LINGER_SECONDS)
        try:
            while True:
                self.channel.recv_exact(1)
        except (Gone, OSError):
            pass


# How long a service waits for the host to close a connection it has nothing more to say on.
LINGER_SECONDS = 10

SERVICES = ("com.apple.afc", "com.apple.mobile.house_arrest", "com.apple.mobile.installation_proxy",
            "com.apple.mobile.notification_proxy")

# What SpringBoard posts when the passcode lock switches either way; it carries no state.
LOCK_STATE_NOTIFICATION = "com.apple.springboard.lockstate"


class Lockdown(PlistService):
    """lockdownd: pairing against the Trust question and the lock, sessions over TLS with the
    certificates of the host's pair record, values by domain, services started in a session."""

    def run(self):
        dev = self.dev
        self.host = None  # the host of the running session
        self.session = None
        while True:
            req = self.receive()
            name = req.get("Request")
            dev.count("lockdown:" + str(name))
            answer = {"Request": name}
            start_tls = stop_tls = None
            with dev.lock:
                if name == "QueryType":
                    answer["Type"] = "com.apple.mobile.lockdown"
                elif name == "GetValue":
                    self.get_value(req, answer)
                elif name in ("Pair", "ValidatePair", "Unpair"):
                    self.pairing(name, req, answer)
                elif name == "StartSession":
                    start_tls = self.start_session(req, answer)
                elif name == "StopSession":
                    if self.session is None or req.get("SessionID") != self.session:
                        answer["Error"] = "InvalidSessionID" if self.session else "SessionInactive"
                    else:
                        stop_tls = self.channel.tls is not None
                        self.session = self.host = None
                elif name == "StartService":
                    self.start_service(req, answer)
                elif name == "Goodbye":
                    self.send(answer)
                    return
                else:
                    answer["Error"] = "InvalidRequest"
                broken = dev.tls_fault == "session"
            answered = self.send(answer, "lockdown:%s:%s" % (name, req.get("Key")), "lockdown:" + str(name))
            if not answered:  # a replaced answer switches nothing
                start_tls = stop_tls = None
            if start_tls:
                self.channel.start_tls(self.host.context, broken)
                dev.count("tls:session")
            if stop_tls:
                self.channel.stop_tls()

    def get_value(self, req, answer):
        dev = self.dev
        domain, key = req.get("Domain"), req.get("Key")
        values = dev.values_of(domain)
        if values is None:
            answer["Error"] = "MissingValue"
            return
        if self.session is None:
            values = {k: v for k, v in values.items() if domain is None and k in PRE_SESSION_KEYS}
        if domain is not None:
            answer["Domain"] = domain
        if key is None:
            answer["Value"] = dict(values)
        elif key in values:
            answer.update({"Key": key, "Value": values[key]})
        else:
            answer["Key"] = key
            answer["Error"] = "MissingValue"

    def pairing(self, name, req, answer):
        dev = self.dev
        record = req.get("PairRecord")
        if not isinstance(record, dict) or not isinstance(record.get("HostID"), str):
            answer["Error"] = "InvalidPairRecord"
            return
        known = dev.hosts.get(record["HostID"])
        if name == "ValidatePair":
            if known is None:
                answer["Error"] = "InvalidHostID"
            return
        if name == "Unpair":
            if known is None:
                answer["Error"] = "InvalidHostID"
            else:
                del dev.hosts[record["HostID"]]
            return
        if dev.pairing_error:
            answer["Error"] = dev.pairing_error
            return
        if known is None:
            if dev.lock_state != "unlocked":
                answer["Error"] = "PasswordProtected"  # the Trust question waits for the passcode
                return
            if dev.trust == "denied":
                answer["Error"] = "UserDeniedPairing"
                return
            if dev.trust != "allowed":
                dev.trust = "asking"
                answer["Error"] = "PairingDialogResponsePending"
                return
        try:
            host = Host(record, dev.folder)
        except (KeyError, TypeError, ValueError, ssl.SSLError, UnicodeDecodeError):
            answer["Error"] = "InvalidPairRecord"
            return
        dev.hosts[host.host_id] = host
        dev.trust = "idle"
        answer["EscrowBag"] = b"sim-escrow"

    def start_session(self, req, answer):
        dev = self.dev
        if dev.pairing_error:
            answer["Error"] = dev.pairing_error
            return False
        host_id = req.get("HostID")
        if not isinstance(host_id, str):
            answer["Error"] = "MissingHostID"
            return False
        host = dev.hosts.get(host_id)
        if host is None:
            answer["Error"] = "InvalidHostID"
            return False
        if dev.lock_state == "restarted":
            # Pairings are kept encrypted until the first unlock after a restart.
            answer["Error"] = "PasswordProtected"
            return False
        if self.session is not None:
            answer["Error"] = "SessionActive"
            return False
        self.session, self.host = str(uuid.uuid4()), host
        answer.update({"SessionID": self.session, "EnableSessionSSL": dev.tls["session"]})
        return dev.tls["session"]

    def start_service(self, req, answer):
        dev = self.dev
        service = req.get("Service")
        answer["Service"] = service
        if self.session is None:
            answer["Error"] = "SessionInactive"
        elif dev.refused.get(service):
            answer["Error"] = dev.refused[service]
        elif service not in SERVICES:
            answer["Error"] = "InvalidService"
        elif (service == "com.apple.mobile.house_arrest" and dev.lock_state != "unlocked"
              and dev.major_version() >= 17):
            answer["Error"] = "PasswordProtected"  # app data stays closed while locked
        else:
            port = dev.next_port
            dev.next_port += 1
            tls = dev.tls["services"]
            dev.services[port] = (service, self.host if tls else None)
            answer.update({"Port": port, "EnableServiceSSL": tls})


class AFC:
    """AFC over a folder of this computer; device paths never leave it."""

    def __init__(self, dev, channel, root, only=None):
        self.dev, self.channel, self.root = dev, channel, os.path.realpath(root)
        self.only = only  # the one top-level folder this client may reach (VendDocuments)
        self.files = {}
        self.next_handle = 1  # handle 0 means "no file" to libimobiledevice
        self.flooding = set()
        self.current = None  # the name of the operation being answered

    @staticmethod
    def confined(root, path):
        parts = [p for p in path.split("/") if p not in ("", ".")]
        if ".." in parts:
            return None
        return os.path.join(root, *parts)

    def local(self, path):
        parts = [p for p in path.split("/") if p not in ("", ".")]
        if self.only and parts and parts[0] != self.only:
            return None
        return self.confined(self.root, path)

    def reply(self, number, op, data=b""):
        # Data answers carry their bytes as payload after the header (this length 40): the
        # library reads a packet's own part with a single recv, and only the payload in a loop.
        with self.dev.lock:
            shape = self.dev.afc_shapes.get(self.current)
        if shape == "silent":
            return
        if shape == "more_than_asked":
            data += bytes(1 << 20)
        this = 40 if op == 2 else 40 + len(data)
        entire = 40 + len(data)
        magic = b"XXXXXXXX" if shape == "bad_magic" else AFC_MAGIC
        if shape == "claims_more":
            entire += 1 << 30
        elif shape == "own_past_entire":
            this = entire + 4096
        elif shape == "wrong_number":
            number += 1
        header = AFC_HEADER.pack(magic, entire, this, number, op)
        if this > 40:
            self.channel.sendall(header + data)  # the packet's own part in one piece
        else:
            self.channel.sendall(header, data)

    def status(self, number, code):
        self.reply(number, 1, struct.pack("<Q", code))

    def run(self):
        while True:
            magic, entire, this, number, op = AFC_HEADER.unpack(self.channel.recv_exact(40))
            if magic != AFC_MAGIC:
                return
            names = [name for name, value in AFC_OPS.items() if value == op]
            self.current = names[0] if names else None
            cut = self.dev.take_cut("afc:" + names[0]) if names else None
            if cut is False:
                self.channel.cut()
            body = self.channel.recv_exact(entire - 40)
            data, payload = body[: this - 40], body[this - 40:]
            self.dev.count("afc:%d" % op)
            with self.dev.lock:
                if self.dev.afc_hangup:
                    return
            try:
                self.dispatch(number, op, data, payload)
            except OSError as error:
                self.status(number, AFC_ERRNO.get(error.errno, AFC_UNKNOWN))
            if cut:
                self.channel.cut()

    def fault(self, op, path):
        with self.dev.lock:
            for name, number in AFC_OPS.items():
                if number == op and name in self.dev.afc_errors:
                    code, only = self.dev.afc_errors[name]
                    if only is None or only == path:
                        return code
        return 0

    def protected(self, path):
        """The camera roll is closed while the phone is locked."""
        parts = [p for p in (path or "").split("/") if p not in ("", ".")]
        with self.dev.lock:
            locked = self.dev.lock_state != "unlocked"
        return (locked and self.only is None and self.root == self.dev.media and bool(parts)
                and parts[0] in ("DCIM", "PhotoData"))

    @staticmethod
    def cstrings(data):
        return [s.decode("utf-8", "surrogateescape") for s in data.split(b"\0")[:-1]]

    def dispatch(self, number, op, data, payload):
        with self.dev.lock:
            raw = self.dev.afc_raw.get(self.current)
        if raw is not None:
            self.reply(number, 2, raw)
            return
        path = None
        if op in PATH_OPS:
            path = self.cstrings(data)[0]
        elif op in PATH_AFTER_NUMBER_OPS:
            path = self.cstrings(data[8:])[0]
        code = self.fault(op, path)
        if code:
            self.status(number, code)
            return
        if path is not None and self.protected(path):
            self.status(number, AFC_PERM_DENIED)
            return
        if path is not None:
            target = self.local(path)
            if target is None:
                self.status(number, AFC_PERM_DENIED)
                return
        if op in (17, 18, 21):  # seek, tell, set size: by handle
            (handle,) = struct.unpack("<Q", data[:8])
            f = self.files.get(handle)
            if f is None:
                self.status(number, AFC_INVALID_ARG)
            elif op == 17:
                whence, offset = struct.unpack("<Qq", data[8:24])
                if whence not in (0, 1, 2) or (whence == 0 and offset < 0):
                    self.status(number, AFC_INVALID_ARG)
                    return
                f.seek(offset, whence)
                self.status(number, 0)
            elif op == 18:
                self.reply(number, 19, struct.pack("<Q", f.tell()))
            else:
                (size,) = struct.unpack("<Q", data[8:16])
                f.flush()
                os.ftruncate(f.fileno(), size)
                self.status(number, 0)
            return
        if op == 7:  # truncate by path
            (size,) = struct.unpack("<Q", data[:8])
            os.truncate(target, size)
            self.status(number, 0)
            return
        if op == 30:  # set the modification time, in nanoseconds
            (mtime,) = struct.unpack("<Q", data[:8])
            os.utime(target, ns=(mtime, mtime), follow_symlinks=False)
            self.status(number, 0)
            return
        if op == 34:  # remove with contents
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            else:
                os.unlink(target)
            self.status(number, 0)
            return
        if op == 3:  # read directory
            if not os.path.isdir(target):
                self.status(number, AFC_OBJECT_NOT_FOUND if not os.path.exists(target) else AFC_READ_ERROR)
                return
            names = sorted(os.listdir(target))
            if self.only and target == self.root:
                names = [n for n in names if n == self.only]
            names = [".", ".."] + names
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
        elif op == 11:  # device info: the data partition, which the media folder is on
            with self.dev.lock:
                model = str(self.dev.values.get("ProductType", ""))
                disk = self.dev.disk()
            info = ["Model", model, "FSTotalBytes", str(disk["TotalDataCapacity"]),
                    "FSFreeBytes", str(disk["TotalDataAvailable"]), "FSBlockSize", "4096"]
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
            if mode not in OPEN_MODES:
                self.status(number, AFC_INVALID_ARG)
                return
            flags, text = OPEN_MODES[mode]
            handle = self.next_handle
            self.next_handle += 1
            # "r+" creates a missing file on a device, unlike C's fopen.
            self.files[handle] = os.fdopen(os.open(target, flags, 0o644), text)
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


def truthy(value):
    """An Info.plist Boolean as apps write them: true, or "YES"/"true"/"1"."""
    if isinstance(value, str):
        return value.strip().lower() in ("yes", "true", "1")
    return value is True


class HouseArrest(PlistService):
    """VendDocuments: the Documents folder of an app that shares files (UIFileSharingEnabled);
    VendContainer: the whole container, only of apps built for development (get-task-allow)."""

    def run(self):
        dev = self.dev
        req = self.receive()
        command, bundle = req.get("Command"), req.get("Identifier")
        dev.count("house_arrest:" + str(command))
        cut = dev.take_cut("house_arrest:" + str(command))
        if cut is False:
            self.channel.cut()
        with dev.lock:
            app = dev.apps.get(bundle)
        if command not in ("VendDocuments", "VendContainer"):
            self.send({"Error": "UnknownCommand"})
            self.linger()
            return
        info = app["info"] if app else {}
        if command == "VendDocuments":
            allowed = truthy(info.get("UIFileSharingEnabled"))
        else:
            entitlements = info.get("Entitlements")
            allowed = isinstance(entitlements, dict) and entitlements.get("get-task-allow") is True
        if app is None or not allowed:
            self.send({"Error": "InstallationLookupFailed"}, "house_arrest:" + str(command))
            if cut:
                self.channel.cut()
            self.linger()
            return
        if app.get("vend_error"):
            self.send({"Error": app["vend_error"]})
            if cut:
                self.channel.cut()
            self.linger()
            return
        self.send({"Status": "Complete"}, "house_arrest:" + str(command))
        if cut:
            self.channel.cut()
        only = "Documents" if command == "VendDocuments" else None
        AFC(dev, self.channel, app["container"], only).run()


class NotificationProxy(PlistService):
    """ObserveNotification names what the device relays ({"Command": "RelayNotification", "Name"});
    PostNotification is taken; Shutdown is answered with ProxyDeath, and the connection ends."""

    def __init__(self, dev, channel):
        super().__init__(dev, channel)
        self.observed = set()
        self.outbox = []  # names to relay, queued under dev.lock by whoever posts them

    def has_input(self):
        channel = self.channel
        if channel.pending or (channel.tls is not None and (channel.tls.pending() or channel.incoming.pending)):
            return True
        return bool(select.select([channel.sock], [], [], 0.05)[0])

    def run(self):
        dev = self.dev
        with dev.lock:
            dev.observers.append(self)
        try:
            while True:
                with dev.lock:
                    relay, self.outbox = self.outbox, []
                for name in relay:  # this thread alone writes to the channel
                    self.send({"Command": "RelayNotification", "Name": name})
                if not self.has_input():
                    continue
                req = self.receive()
                command = req.get("Command")
                dev.count("notification_proxy:" + str(command))
                if command == "ObserveNotification" and isinstance(req.get("Name"), str):
                    with dev.lock:
                        self.observed.add(req["Name"])
                elif command == "Shutdown":
                    self.send({"Command": "ProxyDeath"})
                    return
        finally:
            with dev.lock:
                dev.observers.remove(self)

    def post(self, name):
        """Under dev.lock: relays `name` when this client observes it."""
        if name in self.observed:
            self.outbox.append(name)


def inspect_package(path):
    """(info, None) for an .ipa installd would take, else (None, (error, description))."""
    try:
        archive = zipfile.ZipFile(path)
        names = archive.namelist()
    except (OSError, zipfile.BadZipFile):
        return None, ("PackageExtractionFailed", "Could not extract the package.")
    with archive:
        plists = [n for n in names if n.count("/") == 2 and n.startswith("Payload/")
                  and n.endswith(".app/Info.plist")]
        if len(plists) != 1:
            return None, ("PackageInspectionFailed", "Failed to get the app's Info.plist.")
        bundle = plists[0][: -len("Info.plist")]
        try:
            info = plistlib.loads(archive.read(plists[0]))
        except Exception:
            return None, ("PackageInspectionFailed", "Failed to read the app's Info.plist.")
        if not isinstance(info, dict) or not isinstance(info.get("CFBundleIdentifier"), str):
            return None, ("PackageInspectionFailed", "The app's Info.plist names no bundle.")
        if bundle + "_CodeSignature/CodeResources" not in names:
            return None, ("ApplicationVerificationFailed",
                          "Failed to verify code signature of %s : 0xe800801c (No code signature found.)"
                          % bundle.rstrip("/"))
    info = {k: v for k, v in info.items() if isinstance(k, str)}
    info["ApplicationType"] = "User"
    return info, None


class InstallationProxy(PlistService):
    """Browse and Lookup honour ApplicationType and BundleIDs; Install checks the package as installd
    does (unless a test scripted the answer) and the app then appears; Uninstall removes it."""

    def selected(self, options):
        kind = options.get("ApplicationType", "Any")
        ids = options.get("BundleIDs")
        with self.dev.lock:
            apps = [(b, dict(a["info"])) for b, a in self.dev.apps.items()]
        return [(b, i) for b, i in apps
                if (kind == "Any" or i.get("ApplicationType", "User") == kind)
                and (not isinstance(ids, list) or b in ids)]

    @staticmethod
    def shown(info, options):
        wanted = options.get("ReturnAttributes")
        return {k: v for k, v in info.items() if k in wanted} if wanted else info

    def run(self):
        dev = self.dev
        while True:
            req = self.receive()
            command = req.get("Command")
            dev.count("installation_proxy:" + str(command))
            fault = "installation_proxy:" + str(command)
            cut = dev.take_cut(fault)
            if cut is False:
                self.channel.cut()
            if fault in dict(dev.faults):
                self.send({}, fault)
            else:
                self.answer(command, req)
            if cut:
                self.channel.cut()

    def answer(self, command, req):
        dev = self.dev
        options = req.get("ClientOptions") or {}
        if not isinstance(options, dict):
            options = {}
        if command == "Browse":
            infos = [self.shown(i, options) for _, i in self.selected(options)]
            total = len(infos)
            for start in range(0, total, 2):  # several CurrentList messages, as a device sends
                chunk = infos[start:start + 2]
                self.send({"CurrentAmount": len(chunk), "CurrentIndex": start, "CurrentList": chunk,
                           "Status": "BrowsingApplications", "Total": total})
            self.send({"Status": "Complete"})
        elif command == "Lookup":
            found = {b: self.shown(i, options) for b, i in self.selected(options)}
            self.send({"LookupResult": found, "Status": "Complete"})
        elif command == "Uninstall":
            bundle = req.get("ApplicationIdentifier")
            with dev.lock:
                known = dev.apps.pop(bundle, None) is not None
            if known:
                self.send({"PercentComplete": 50, "Status": "RemovingApplication"})
            self.send({"Status": "Complete"})
        elif command == "Install":
            self.install(req, options)
        else:
            self.send({"Error": "UnknownCommand"})

    def install(self, req, options):
        dev = self.dev
        path = req.get("PackagePath")
        with dev.lock:
            plan = dict(dev.install)
            dev.last_install = {"path": path,
                                "options": {k: type(v).__name__ for k, v in options.items()}}
        if plan.get("verify"):
            target = AFC.confined(dev.media, str(path))
            info, refusal = inspect_package(target) if target else (None, (
                "PackageExtractionFailed", "No package at that path."))
            if refusal:
                plan["error"], plan["description"] = refusal
        for percent in plan["percents"]:
            self.send({"PercentComplete": percent, "Status": "InstallingApplication"})
        if plan.get("hang"):
            return
        if plan["error"] is not None:
            answer = {"Error": plan["error"], "ErrorDetail": 1}
            if plan.get("description"):
                answer["ErrorDescription"] = plan["description"]
            self.send(answer)
            return
        if plan.get("verify"):
            container = tempfile.mkdtemp(prefix="app-", dir=dev.folder)
            os.makedirs(os.path.join(container, "Documents"))
            with dev.lock:
                dev.apps[info["CFBundleIdentifier"]] = {"info": info, "container": container,
                                                        "vend_error": None}
        self.send({"Status": "Complete"})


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
            dev.set_paired(bool(command["value"]))
        elif cmd == "forget_host":
            dev.hosts = {}
        elif cmd == "tap":
            if dev.trust != "asking":
                return {"ok": False, "error": "no Trust question is open"}
            dev.trust = {"trust": "allowed", "dont_trust": "denied"}[command["answer"]]
        elif cmd == "lock":
            if command["state"] not in LOCK_STATES:
                return {"ok": False, "error": "no lock state %r" % command["state"]}
            was_locked = dev.lock_state != "unlocked"
            dev.lock_state = command["state"]
            if was_locked != (dev.lock_state != "unlocked"):
                for observer in dev.observers:
                    observer.post(LOCK_STATE_NOTIFICATION)
        elif cmd == "state":
            return {"ok": True, "trust": dev.trust, "lock": dev.lock_state, "hosts": len(dev.hosts),
                    "usbmux_record": dev.pair_record is not None}
        elif cmd == "tls":
            dev.tls = {"session": bool(command.get("session", True)),
                       "services": bool(command.get("services", True))}
        elif cmd == "tls_fault":
            if command.get("where") not in (None, "session", "service"):
                return {"ok": False, "error": "no handshake %r" % command.get("where")}
            dev.tls_fault = command.get("where")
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
            if dev.trust != "idle":  # the Trust question closes; Don't Trust lasts until then
                dev.trust = "idle"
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
        elif cmd == "disk":
            dev.capacity = int(command["capacity"])
            data = dev.capacity - min(SYSTEM_CAPACITY, dev.capacity)
            dev.other_data = max(0, data - int(command["available"]) - folder_bytes(dev.media))
        elif cmd == "fault":
            reply = command.get("reply")
            dev.faults[command["where"]] = None if reply is None else base64.b64decode(reply)
            dev.fault_repeats[command["where"]] = (int(command.get("times", 1)), float(command.get("every", 0)))
        elif cmd == "clear_fault":
            dev.faults.pop(command["where"], None)
            dev.fault_repeats.pop(command["where"], None)
        elif cmd == "afc_hangup":
            dev.afc_hangup = bool(command["value"])
        elif cmd == "afc_flood":
            dev.afc_flood.add(command["path"])
        elif cmd == "afc_names":
            dev.afc_names[command["path"]] = list(command["names"])
        elif cmd == "afc_answer":
            if command.get("shape") is None:
                dev.afc_shapes.pop(command["op"], None)
            else:
                dev.afc_shapes[command["op"]] = command["shape"]
        elif cmd == "afc_raw":
            if command.get("unit") is None:
                dev.afc_raw.pop(command["op"], None)
            else:
                dev.afc_raw[command["op"]] = base64.b64decode(command["unit"]) * int(command.get("times", 1))
        elif cmd == "cut":
            if command.get("where") is None:
                dev.cuts = {}
            else:
                dev.cuts[command["where"]] = bool(command.get("after", False))
        else:
            return {"ok": False, "error": "unknown command %r" % cmd}
    return {"ok": True}


def keep_heap():
    """Serves at a phone's pace, not the allocator's. Each read answer is made of fresh objects of
    half a MiB (the file's bytes, the packet, the TLS records), and glibc gave their pages back to
    the system after each answer (mapped blocks unmapped, the heap's top trimmed): faulting them
    in again made the simulator the bottleneck of a large copy. Blocks up to 32 MiB now come from
    the heap, which keeps up to 64 MiB free for the next answer."""
    mallopt = getattr(ctypes.CDLL(None), "mallopt", None)
    if mallopt is None:  # not glibc
        return
    m_trim_threshold, m_mmap_threshold = -1, -3
    mallopt(m_mmap_threshold, 32 << 20)
    mallopt(m_trim_threshold, 64 << 20)


def main():
    keep_heap()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--media", required=True)
    parser.add_argument("--udid", default="00008110-000A11C21E38801E")
    parser.add_argument("--name", default="Simulated iPhone")
    parser.add_argument("--device-class", default="iPhone")
    parser.add_argument("--product-type", default="iPhone14,2")
    parser.add_argument("--version", default="17.4.1")
    args = parser.parse_args()

    folder = tempfile.TemporaryDirectory(prefix="iphone-sim-")
    dev = Device(args, folder.name)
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
        folder.cleanup()


if __name__ == "__main__":
    main()
