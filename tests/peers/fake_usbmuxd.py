#!/usr/bin/python3
"""A stand-in usbmuxd with scripted iOS devices, for the real libimobiledevice.

The real library reaches it through USBMUXD_SOCKET_ADDRESS=127.0.0.1:PORT. It speaks the
usbmuxd protocol (ListDevices, Listen with Attached/Detached/Paired, Connect, ReadBUID,
Read/Save/DeletePairRecord) and plays devices behind it: lockdownd on port 62078 (QueryType,
GetValue, SetValue, Pair, ValidatePair, StartSession with TLS, StopSession, StartService) and the
services screenshotr, mobile_image_mounter, afc, springboardservices, installation_proxy and
diagnostics_relay (also under com.apple.iosdiagnostics.relay). The TLS key and certificate are
made at start-up in the state folder; TLS 1.0 is accepted, as iOS before 10 needs it.

Usage: fake_usbmuxd.py --port 0 --state-dir DIR [--config devices.json]

The first stdout line is "PORT <n>". After it every JSON line read on stdin is a control command
and gets exactly one JSON line on stdout, {"ok": true, ...} or {"ok": false, "error": ...}.
End of stdin, or {"cmd": "quit"}, stops the daemon.

Control commands ("udid" names a device; a UDID of 24 characters is rewritten by the library):
  add_device     {udid, product_version="12.4.1", name="Fake iPhone", product_type="iPhone8,1",
                  trust="trusted"|"pending"|"denied", attached=true, screen_width=750,
                  screen_height=1334, scale=2.0, color="#e1e4e3", values={KEY: VALUE},
                  picture={as set_picture}, locked=false, mounted=false}
                  (a device with its own AFC folder; attached devices are announced to listeners;
                  --config names a JSON array of these). As on a real device, screenshotr starts
                  only once a developer disk image is mounted (MountImage, or mounted=true), and
                  from iOS 17 on never through lockdown
  remove_device  {udid}           detach and forget the device
  attach, detach {udid, break_connections=false}  plug in / pull out (a new DeviceID on every
                                  attach); with break_connections the device's open connections
                                  close, as a real cable pull does (then mind SIGPIPE: the library
                                  writes TLS records with write())
  replug         {udid, times=1, break_connections=false}  pulled out and plugged in again
                                  `times` times back to back: listeners get the Detached and
                                  Attached messages with nothing in between
  set_lock       {udid, locked}   a locked device answers MountImage with DeviceLocked (its
                                  passcode protects it) until it is unlocked
  set_trust      {udid, trust}    "pending": Pair answers PairingDialogResponsePending;
                                  "denied": UserDeniedPairing; "trusted": Pair succeeds
  forget_pairing {udid}           the device forgets its hosts and the daemon its pair record
  set_value      {udid, key, value, type?, domain?}  type: string, integer, real, bool,
                                  data (value in hex) or delete; without type the JSON type
                                  decides (1 integer, 1.5 real, "x" string); "nested_xml" and
                                  "nested_binary": arrays nested `value` levels deep, answered
                                  as an XML or a binary plist (a hostile device)
  set_picture    {udid, format="png"|"tiff", moving=false, width?, height?, colors?, data_hex?,
                  file?}          what screenshotr sends: data_hex or file verbatim, else four
                                  colour quadrants (colors: four [r,g,b]) of the screen's size,
                                  with a white band that moves 1/20 of the height per picture
                                  when moving
  set_icon_state {udid, state}    the array getIconState answers
  set_icon       {udid, bundle, png_hex? | color=[r,g,b]}  an icon for getIconPNGData
  set_install    {udid, percents=[..], error?, description?, error_after=len(percents),
                  delay=0.01, bundle_status=false}  progress dictionaries, then Complete, or
                                  the error after that many of them; with bundle_status a
                                  dictionary holding only CFBundleIdentifier comes before
                                  Complete, as some iOS versions send
  set_mounter    {udid, mounted=false, mount_error?}  whether a developer disk image is
                                  mounted (LookupImage reports it, screenshotr starts); an error
                                  for MountImage ("image missing" is answered by itself when
                                  nothing was uploaded or staged)
  set_service    {udid, service, ssl?, enabled?}  EnableServiceSSL of a service (only
                                  screenshotr uses TLS by default); a disabled service is
                                  refused by StartService with InvalidService
  set_power      {udid, detach=true}  Shutdown and Restart detach the device (Restart attaches
                                  it again a second later); either unmounts the disk image
  fail           {service, request?, match?, udid?, mode, error?, number?, skip=0, count=-1}
                  a failure for requests of that service ("usbmuxd", "lockdown", "screenshotr",
                  "mobile_image_mounter", "afc", "springboardservices", "installation_proxy",
                  "diagnostics_relay"): request names the request as in the record ("Connect",
                  "StartService", "ScreenShotRequest", "FileOpen", ...), match is a text the
                  recorded arguments contain; the first `skip` matches pass, then `count`
                  (-1: all) fail. mode: "refuse" (the request's usual refusal: Result 3 for
                  Connect, InvalidService for StartService, ...), "error" (an error answer with
                  `error` / `number`), "close" (the connection is closed unanswered), "hang"
                  (never answered)
  clear_rules    {}
  paired         {udid}           a "Paired" message to every listener
  stop_daemon    {}               the daemon goes away: listeners and connections close
  start_daemon   {}               it comes back on the same port
  dump           {}               {"log": {udid: [...]}, "host": [...]}: every request in order,
                                  as "lockdown GetValue com.apple.mobile.iTunes ScreenWidth",
                                  "lockdown StartService com.apple.mobile.screenshotr",
                                  "screenshotr ScreenShotRequest", "afc FileOpen /a/b 3",
                                  "usbmuxd Connect 62078 lockdown", host: "ListDevices", ...
  clear_log      {}
  device         {udid}           its record: dir (the AFC root), attached, device_id, trust,
                                  paired_hosts, uploads, mounts, installs (path, options,
                                  present, sha256 of the package file), installed (bundle
                                  identifiers, as Lookup answers them), uninstalls, power,
                                  screenshots, tls (versions of the TLS sessions), mounted,
                                  locked, connections (the services of its open connections:
                                  "lockdown", "screenshotr", ...)
  reset          {}               every device, rule and log goes; the daemon runs again
  quit           {}
"""

import argparse
import datetime
import hashlib
import json
import os
import plistlib
import posixpath
import shutil
import socket
import ssl
import struct
import sys
import threading
import time
import uuid
import warnings
import zlib

import control_lines

LOCK = threading.RLock()
DEVICES = {}           # udid -> Device
HOST_LOG = []          # usbmuxd requests, in arrival order
RULES = []             # failure rules (dicts)
PAIR_RECORDS = {}      # udid -> pair record bytes kept by the daemon
LISTENERS = []         # Peer objects of Listen connections
OPEN_PEERS = set()     # every open usbmuxd connection, closed when the daemon goes away
STATE_DIR = "."
BUID = ""
PORT = 0
DAEMON = {"server": None, "thread": None, "running": False}
NEXT_DEVICE_ID = [1]
STOPPING = threading.Event()
TLS = {"context": None, "public_key_pem": b""}

LOCKDOWN_PORT = 62078
MEDIA_ROOT = "/private/var/mobile/Media"
SERVICES = {
    "com.apple.mobile.screenshotr": "screenshotr",
    "com.apple.mobile.mobile_image_mounter": "mobile_image_mounter",
    "com.apple.afc": "afc",
    "com.apple.springboardservices": "springboardservices",
    "com.apple.mobile.installation_proxy": "installation_proxy",
    "com.apple.mobile.diagnostics_relay": "diagnostics_relay",
    "com.apple.iosdiagnostics.relay": "diagnostics_relay",
}
INSTALL_STEPS = ["CreatingStagingDirectory", "ExtractingPackage", "InspectingPackage",
                 "PreflightingApplication", "VerifyingApplication", "CreatingContainer",
                 "InstallingApplication", "PostflightingApplication", "SandboxingApplication",
                 "GeneratingApplicationMap"]
QUADRANTS = [(220, 40, 40), (40, 180, 60), (40, 80, 220), (230, 200, 40)]


def log_err(text):
    sys.stderr.write("fake_usbmuxd: %s\n" % text)
    sys.stderr.flush()


class Closed(Exception):
    """The other end went away, or a rule closed the connection."""


# ----------------------------------------------------------------------------------------------
# Pictures

def png_bytes(width, height, rows):
    """rows: list of raw RGB rows (bytes of width*3)."""
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def tiff_bytes(width, height, rows):
    """An uncompressed RGB TIFF, little-endian, one strip."""
    pixels = b"".join(rows)
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 3, None), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 1, None), (277, 3, 1, 3), (278, 4, 1, height),
               (279, 4, 1, len(pixels))]
    ifd_offset = 8
    ifd_size = 2 + 12 * len(entries) + 4
    bits_offset = ifd_offset + ifd_size
    data_offset = bits_offset + 6
    out = b"II*\x00" + struct.pack("<I", ifd_offset) + struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 258:
            value = bits_offset
        elif tag == 273:
            value = data_offset
        if kind == 3 and count == 1:
            out += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0) + struct.pack("<HHH", 8, 8, 8) + pixels
    return out


def quadrant_rows(width, height, colors, band=None):
    left, right = width // 2, width - width // 2
    top = bytes(colors[0]) * left + bytes(colors[1]) * right
    bottom = bytes(colors[2]) * left + bytes(colors[3]) * right
    rows = [top] * (height // 2) + [bottom] * (height - height // 2)
    if band is not None:
        white = b"\xff" * (width * 3)
        thickness = max(2, height // 40)
        for y in range(band, min(height, band + thickness)):
            rows[y] = white
    return rows


# ----------------------------------------------------------------------------------------------
# Devices

class Device:
    def __init__(self, settings):
        self.udid = settings["udid"]
        self.device_id = None
        self.attached = False
        self.trust = settings.get("trust", "trusted" if settings.get("trusted", True) else "pending")
        self.paired_hosts = set()
        self.log = []
        self.dir = os.path.join(STATE_DIR, "devices", safe_name(self.udid))
        self.afc_root = os.path.join(self.dir, "Media")
        os.makedirs(self.afc_root, exist_ok=True)
        self.services = {}         # port -> service name
        self.peers = set()         # open connections to the device, broken when it goes
        self.next_port = 49152
        self.service_ssl = {"com.apple.mobile.screenshotr": True}
        self.disabled_services = set()
        self.picture = {"format": "png", "moving": False}
        self.picture_count = 0
        self.icon_state = None
        self.icon_bundles = None  # (layout, its bundle identifiers)
        self.icons = {}
        self.install = {"percents": [10, 30, 50, 70, 90], "error": None, "description": "",
                        "error_after": None, "delay": 0.01, "bundle_status": False}
        self.mounter = {"mounted": bool(settings.get("mounted", False)), "mount_error": None}
        self.locked = bool(settings.get("locked", False))
        self.staged = False
        self.uploads = []
        self.mounts = []
        self.installs = []
        self.uninstalls = []
        self.installed = set()     # bundle identifiers of the apps installed through the fake
        self.power = []
        self.tls = []
        self.power_detach = True
        pv = str(settings.get("product_version", "12.4.1"))
        self.values = {
            "": {
                "DeviceName": settings.get("name", "Fake iPhone"),
                "ProductType": settings.get("product_type", "iPhone8,1"),
                "ProductVersion": pv,
                "BuildVersion": "16G102",
                "ProductName": "iPhone OS",
                "DeviceClass": "iPhone",
                "DeviceColor": "1",
                "DeviceEnclosureColor": settings.get("color", "#e1e4e3"),
                "HardwareModel": "N71AP",
                "CPUArchitecture": "arm64",
                "UniqueDeviceID": self.udid,
                "SerialNumber": "F" + hashlib.sha1(self.udid.encode()).hexdigest()[:11].upper(),
                "WiFiAddress": "a8:5b:78:00:00:%02x" % (sum(self.udid.encode()) % 256),
                "BluetoothAddress": "a8:5b:78:00:01:%02x" % (sum(self.udid.encode()) % 256),
                "ActivationState": "Activated",
                "PasswordProtected": False,
                "TimeZone": "Europe/Berlin",
                "DevicePublicKey": TLS["public_key_pem"],
            },
            "com.apple.mobile.iTunes": {
                "ScreenWidth": int(settings.get("screen_width", 750)),
                "ScreenHeight": int(settings.get("screen_height", 1334)),
                "ScreenScaleFactor": float(settings.get("scale", 2.0)),
            },
            "com.apple.mobile.battery": {"BatteryCurrentCapacity": 87, "BatteryIsCharging": True},
            "com.apple.disk_usage": {"TotalDiskCapacity": 64000000000, "AmountDataAvailable": 21000000000},
        }
        for key, value in settings.get("values", {}).items():
            self.values[""][key] = value

    def product_version(self):
        return str(self.values[""].get("ProductVersion", ""))

    def major_version(self):
        try:
            return int(self.product_version().split(".")[0])
        except ValueError:
            return 0

    def screenshots_available(self):
        """screenshotr needs a mounted developer disk image, and is gone from iOS 17 on."""
        return self.mounter["mounted"] and self.major_version() < 17

    def screen(self):
        itunes = self.values["com.apple.mobile.iTunes"]
        width = itunes.get("ScreenWidth", 750)
        height = itunes.get("ScreenHeight", 1334)
        try:
            return max(8, min(4096, int(width))), max(8, min(4096, int(height)))
        except (TypeError, ValueError):
            return 750, 1334

    def properties(self):
        return {"ConnectionSpeed": 480000000, "ConnectionType": "USB", "DeviceID": self.device_id,
                "LocationID": 0x14100000 + (self.device_id or 0), "ProductID": 0x12A8,
                "SerialNumber": self.udid, "USBSerialNumber": self.udid.replace("-", "")}

    def next_picture(self):
        picture = self.picture
        with LOCK:
            self.picture_count += 1
            n = self.picture_count
        if picture.get("data") is not None:
            return picture["data"]
        width, height = picture.get("width") or self.screen()[0], picture.get("height") or self.screen()[1]
        colors = [tuple(c) for c in picture.get("colors", QUADRANTS)]
        band = ((n - 1) * max(1, height // 20)) % height if picture.get("moving") else None
        rows = quadrant_rows(width, height, colors, band)
        return tiff_bytes(width, height, rows) if picture.get("format") == "tiff" else png_bytes(width, height, rows)

    def record(self):
        return {"udid": self.udid, "dir": self.afc_root, "attached": self.attached,
                "device_id": self.device_id, "trust": self.trust,
                "paired_hosts": sorted(self.paired_hosts), "uploads": self.uploads,
                "mounted": self.mounter["mounted"], "locked": self.locked,
                "installed": sorted(self.installed),
                "connections": sorted(getattr(p, "service", "?") for p in self.peers),
                "mounts": self.mounts, "installs": self.installs, "uninstalls": self.uninstalls,
                "power": self.power, "screenshots": self.picture_count, "tls": self.tls,
                "pair_record": self.udid in PAIR_RECORDS}


def safe_name(text):
    name = "".join(c if c.isalnum() or c in "-_." else "_" for c in text)[:100]
    return name.lstrip(".") or "device"


def find_device(udid):
    d = DEVICES.get(udid)
    if not d:
        raise KeyError("no device %s" % udid)
    return d


def device_by_id(device_id):
    for d in DEVICES.values():
        if d.attached and d.device_id == device_id:
            return d
    return None


def record(device, text):
    with LOCK:
        if device is None:
            HOST_LOG.append(text)
        else:
            device.log.append(text)


def find_rule(device, service, request, args):
    """The failure rule that takes this request, with its counters advanced, or None."""
    with LOCK:
        for rule in RULES:
            if rule.get("udid") and (device is None or rule["udid"] != device.udid):
                continue
            if rule["service"] != service:
                continue
            if rule.get("request") and rule["request"] != request:
                continue
            if rule.get("match") and rule["match"] not in args:
                continue
            if rule.get("count", -1) == 0:
                continue
            if rule.get("skip", 0) > 0:
                rule["skip"] -= 1
                return None
            if rule.get("count", -1) > 0:
                rule["count"] -= 1
            return rule
    return None


def request_seen(device, service, request, args=""):
    """Records a request and answers the rule that fails it (None: serve it)."""
    record(device, " ".join(x for x in (service if device else "", request, args) if x))
    rule = find_rule(device, service, request, args)
    return rule


# ----------------------------------------------------------------------------------------------
# Connections

class Peer:
    """A socket with exact reads, optionally wrapped in TLS and back."""

    def __init__(self, sock):
        self.sock = sock
        self.raw = sock
        self.send_lock = threading.Lock()

    def recv_exact(self, n):
        chunks = []
        while n > 0:
            try:
                data = self.sock.recv(min(n, 1 << 20))
            except (OSError, ssl.SSLError):
                raise Closed()
            if not data:
                raise Closed()
            chunks.append(data)
            n -= len(data)
        return b"".join(chunks)

    def send(self, data):
        with self.send_lock:
            try:
                self.sock.sendall(data)
            except (OSError, ssl.SSLError):
                raise Closed()

    def start_tls(self, device):
        try:
            self.sock = TLS["context"].wrap_socket(self.raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            log_err("TLS handshake with the library failed: %s" % e)
            raise Closed()
        with LOCK:
            device.tls.append(self.sock.version())

    def stop_tls(self):
        """Back to plain text after the client's close_notify, without sending one of ours."""
        tls = self.sock
        try:
            tls.settimeout(5)
            while tls.recv(4096):
                pass
        except ssl.SSLZeroReturnError:
            pass
        except (OSError, ssl.SSLError):
            raise Closed()
        fd = os.dup(tls.fileno())
        tls.close()
        self.raw = socket.socket(fileno=fd)
        self.raw.settimeout(None)
        self.sock = self.raw

    def hang(self):
        """Never answers: waits until the other end goes or the daemon stops."""
        self.raw.settimeout(0.2)
        while not STOPPING.is_set() and DAEMON["running"]:
            try:
                data = self.sock.recv(65536)
                if not data:
                    return
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return

    def close(self):
        for s in (self.sock, self.raw):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except (OSError, ssl.SSLError, ValueError):
                pass
            try:
                s.close()
            except (OSError, ssl.SSLError):
                pass


class Nested:
    """Arrays nested `depth` levels deep, an innermost empty one included; plistlib cannot
    write them (it recurses), so the message holding one is written here."""

    def __init__(self, depth, binary):
        self.depth = depth
        self.binary = binary


def nested_message(obj):
    """The plist bytes of a dictionary one of whose values is Nested."""
    key = next(k for k, v in obj.items() if isinstance(v, Nested))
    nested = obj[key]
    rest = {k: v for k, v in obj.items() if k != key}
    if not nested.binary:
        text = plistlib.dumps(rest, fmt=plistlib.FMT_XML, sort_keys=False)
        end = text.rindex(b"</dict>")
        value = b"<key>%s</key>" % key.encode() + b"<array>" * nested.depth + b"</array>" * nested.depth
        return text[:end] + value + text[end:]
    # Objects: 0 the dictionary, then its keys and their texts, then the arrays, each holding
    # the next; references and offsets of four bytes.
    items = [(k, v) for k, v in rest.items() if isinstance(v, str)] + [(key, None)]
    strings = []
    for k, v in items:
        strings.append(k)
        if v is not None:
            strings.append(v)
    first_array = 1 + len(strings)
    count = first_array + nested.depth
    objects = []
    refs_keys, refs_values = [], []
    index = 1
    for k, v in items:
        refs_keys.append(index)
        index += 1
        if v is not None:
            refs_values.append(index)
            index += 1
        else:
            refs_values.append(first_array)

    def header(kind, n):
        if n < 15:
            return bytes([kind | n])
        return bytes([kind | 0x0F, 0x12]) + struct.pack(">I", n)

    objects.append(header(0xD0, len(items)) + b"".join(struct.pack(">I", r) for r in refs_keys + refs_values))
    for text in strings:
        raw = text.encode("ascii")
        objects.append(header(0x50, len(raw)) + raw)
    for level in range(nested.depth):
        last = level == nested.depth - 1
        objects.append(b"\xa0" if last else b"\xa1" + struct.pack(">I", first_array + level + 1))
    body = bytearray(b"bplist00")
    offsets = []
    for o in objects:
        offsets.append(len(body))
        body += o
    table = len(body)
    body += b"".join(struct.pack(">I", off) for off in offsets)
    body += bytes(6) + bytes([4, 4]) + struct.pack(">QQQ", count, 0, table)
    return bytes(body)


def plist_send(peer, obj, binary=False):
    if isinstance(obj, dict) and any(isinstance(v, Nested) for v in obj.values()):
        data = nested_message(obj)
    else:
        data = plistlib.dumps(obj, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML, sort_keys=False)
    peer.send(struct.pack(">I", len(data)) + data)


def plist_recv(peer):
    (length,) = struct.unpack(">I", peer.recv_exact(4))
    if length > 64 << 20:
        raise Closed()
    data = peer.recv_exact(length)
    try:
        return plistlib.loads(data)
    except Exception as e:  # a broken plist ends the connection, as on a device
        log_err("unreadable plist from the library: %s" % e)
        raise Closed()


def apply_common(peer, rule):
    """Handles the close and hang modes; True when the request is over."""
    if rule["mode"] == "close":
        raise Closed()
    if rule["mode"] == "hang":
        peer.hang()
        raise Closed()
    return False


# ----------------------------------------------------------------------------------------------
# usbmuxd

def mux_send(peer, tag, obj):
    data = plistlib.dumps(obj, fmt=plistlib.FMT_XML)
    peer.send(struct.pack("<IIII", 16 + len(data), 1, 8, tag) + data)


def mux_result(peer, tag, number):
    mux_send(peer, tag, {"MessageType": "Result", "Number": number})


def broadcast(message):
    with LOCK:
        listeners = list(LISTENERS)
    for peer in listeners:
        try:
            mux_send(peer, 0, message)
        except Closed:
            pass


def announce_attached(device):
    broadcast({"DeviceID": device.device_id, "MessageType": "Attached", "Properties": device.properties()})


def serve_mux(sock):
    peer = Peer(sock)
    with LOCK:
        OPEN_PEERS.add(peer)
    try:
        while True:
            length, version, message, tag = struct.unpack("<IIII", peer.recv_exact(16))
            if length < 16 or length > (16 << 20):
                return
            payload = peer.recv_exact(length - 16)
            if message != 8:
                mux_result(peer, tag, 6)
                continue
            try:
                msg = plistlib.loads(payload)
            except Exception:
                mux_result(peer, tag, 1)
                continue
            if not isinstance(msg, dict):
                mux_result(peer, tag, 1)
                continue
            kind = msg.get("MessageType", "")
            if kind == "Connect":
                serve_connect(peer, tag, msg)
                return
            if kind == "Listen":
                serve_listen(peer, tag)
                return
            serve_mux_request(peer, tag, kind, msg)
    except Closed:
        pass
    except Exception as e:  # a request the fake cannot read ends its connection, not the fake
        log_err("connection ended on %s: %s" % (type(e).__name__, e))
    finally:
        with LOCK:
            OPEN_PEERS.discard(peer)
            if peer in LISTENERS:
                LISTENERS.remove(peer)
        peer.close()


def mux_rule_answer(peer, tag, rule, refusal):
    apply_common(peer, rule)
    mux_result(peer, tag, refusal if rule["mode"] == "refuse" else int(rule.get("number", 1)))


def serve_mux_request(peer, tag, kind, msg):
    record_id = str(msg.get("PairRecordID", ""))
    args = record_id
    rule = request_seen(None, "usbmuxd", kind, args)
    if rule:
        mux_rule_answer(peer, tag, rule, 2)
        return
    if kind == "ListDevices":
        with LOCK:
            devices = [{"DeviceID": d.device_id, "MessageType": "Attached", "Properties": d.properties()}
                       for d in sorted(DEVICES.values(), key=lambda d: d.device_id or 0) if d.attached]
        mux_send(peer, tag, {"DeviceList": devices})
    elif kind == "ReadBUID":
        mux_send(peer, tag, {"BUID": BUID})
    elif kind == "ReadPairRecord":
        with LOCK:
            data = PAIR_RECORDS.get(record_id)
        if data is None:
            mux_result(peer, tag, 2)
        else:
            mux_send(peer, tag, {"PairRecordData": data})
    elif kind == "SavePairRecord":
        data = msg.get("PairRecordData")
        if not record_id or not isinstance(data, bytes):
            mux_result(peer, tag, 1)
            return
        with LOCK:
            PAIR_RECORDS[record_id] = data
            device = DEVICES.get(record_id)
        mux_result(peer, tag, 0)
        if device and device.attached:
            broadcast({"DeviceID": device.device_id, "MessageType": "Paired"})
    elif kind == "DeletePairRecord":
        with LOCK:
            PAIR_RECORDS.pop(record_id, None)
        mux_result(peer, tag, 0)
    else:
        mux_result(peer, tag, 1)


def serve_listen(peer, tag):
    rule = request_seen(None, "usbmuxd", "Listen")
    if rule:
        mux_rule_answer(peer, tag, rule, 1)
        return
    with LOCK:
        mux_result(peer, tag, 0)
        for d in sorted(DEVICES.values(), key=lambda d: d.device_id or 0):
            if d.attached:
                mux_send(peer, 0, {"DeviceID": d.device_id, "MessageType": "Attached", "Properties": d.properties()})
        LISTENERS.append(peer)
    # The library sends nothing more; the connection lasts until one side goes.
    while True:
        try:
            data = peer.sock.recv(4096)
        except OSError:
            return
        if not data:
            return


def serve_connect(peer, tag, msg):
    device_id = msg.get("DeviceID")
    port = msg.get("PortNumber", 0)
    if isinstance(port, int):
        port = ((port & 0xFF) << 8) | ((port >> 8) & 0xFF)
    with LOCK:
        device = device_by_id(device_id)
    if device is None:
        record(None, "Connect %s %s" % (device_id, port))
        mux_result(peer, tag, 2)
        return
    service = "lockdown" if port == LOCKDOWN_PORT else device.services.get(port)
    record(None, "Connect %s %s" % (device.udid, port))
    rule = request_seen(device, "usbmuxd", "Connect", "%s %s" % (port, SERVICES.get(service, service or "")))
    if rule:
        mux_rule_answer(peer, tag, rule, 3)
        return
    if service is None:
        mux_result(peer, tag, 3)
        return
    with LOCK:
        if not device.attached:
            mux_result(peer, tag, 2)
            return
        peer.service = SERVICES.get(service, service)
        device.peers.add(peer)
    try:
        mux_result(peer, tag, 0)
        if service == "lockdown":
            serve_lockdown(peer, device)
        else:
            SERVICE_HANDLERS[SERVICES[service]](peer, device, service)
    finally:
        with LOCK:
            device.peers.discard(peer)


# ----------------------------------------------------------------------------------------------
# lockdownd

def lockdown_refusal(request):
    return {"StartService": "InvalidService", "Pair": "UserDeniedPairing", "ValidatePair": "InvalidHostID",
            "StartSession": "InvalidHostID", "GetValue": "MissingValue"}.get(request, "InvalidRequest")


def lockdown_args(request, msg):
    if request == "GetValue" or request == "SetValue" or request == "RemoveValue":
        return " ".join(str(msg[k]) for k in ("Domain", "Key") if msg.get(k) is not None)
    if request == "StartService":
        return str(msg.get("Service", ""))
    return ""


def serve_lockdown(peer, device):
    session = None
    while True:
        msg = plist_recv(peer)
        if not isinstance(msg, dict):
            raise Closed()
        request = str(msg.get("Request", ""))
        rule = request_seen(device, "lockdown", request, lockdown_args(request, msg))
        reply = {"Request": request}
        if rule:
            apply_common(peer, rule)
            reply["Error"] = lockdown_refusal(request) if rule["mode"] == "refuse" else rule.get("error", "InjectedError")
            plist_send(peer, reply)
            continue
        if request == "QueryType":
            reply["Type"] = "com.apple.mobile.lockdown"
        elif request == "GetValue":
            lockdown_get_value(device, msg, reply)
        elif request == "SetValue":
            with LOCK:
                device.values.setdefault(msg.get("Domain") or "", {})[msg.get("Key")] = msg.get("Value")
        elif request == "RemoveValue":
            with LOCK:
                device.values.get(msg.get("Domain") or "", {}).pop(msg.get("Key"), None)
        elif request in ("Pair", "ValidatePair", "Unpair"):
            lockdown_pair(device, request, msg, reply)
        elif request == "StartSession":
            host = msg.get("HostID")
            with LOCK:
                known = host in device.paired_hosts and device.trust == "trusted"
            if not known:
                reply["Error"] = "InvalidHostID"
            else:
                session = str(uuid.uuid4()).upper()
                reply["SessionID"] = session
                reply["EnableSessionSSL"] = True
                plist_send(peer, reply)
                peer.start_tls(device)
                continue
        elif request == "StopSession":
            if session is None:
                reply["Error"] = "SessionInactive"
            else:
                plist_send(peer, reply)
                session = None
                peer.stop_tls()
                continue
        elif request == "StartService":
            lockdown_start_service(device, session, msg, reply)
        elif request == "Goodbye":
            plist_send(peer, reply)
            raise Closed()
        else:
            reply["Error"] = "InvalidRequest"
        plist_send(peer, reply)


def lockdown_get_value(device, msg, reply):
    domain, key = msg.get("Domain"), msg.get("Key")
    if domain is not None:
        reply["Domain"] = domain
    if key is not None:
        reply["Key"] = key
    with LOCK:
        values = device.values.get(domain or "")
        if values is None:
            reply["Error"] = "MissingValue"
        elif key is None:
            reply["Value"] = {k: v for k, v in values.items() if not isinstance(v, Nested)}
        elif key in values:
            reply["Value"] = values[key]
        else:
            reply["Error"] = "MissingValue"


def lockdown_pair(device, request, msg, reply):
    record_ = msg.get("PairRecord") if isinstance(msg.get("PairRecord"), dict) else {}
    host = record_.get("HostID")
    with LOCK:
        if request == "Unpair":
            device.paired_hosts.discard(host)
        elif request == "ValidatePair":
            if host not in device.paired_hosts or device.trust != "trusted":
                reply["Error"] = "InvalidHostID"
        elif device.trust == "pending":
            reply["Error"] = "PairingDialogResponsePending"
        elif device.trust == "denied":
            reply["Error"] = "UserDeniedPairing"
        elif not host or not record_.get("DeviceCertificate"):
            reply["Error"] = "InvalidPairRecord"
        else:
            device.paired_hosts.add(host)
            reply["EscrowBag"] = hashlib.sha256(host.encode()).digest()


def lockdown_start_service(device, session, msg, reply):
    name = str(msg.get("Service", ""))
    reply["Service"] = name
    if session is None:
        reply["Error"] = "SessionInactive"
        return
    with LOCK:
        if name not in SERVICES or name in device.disabled_services:
            reply["Error"] = "InvalidService"
            return
        if SERVICES[name] == "screenshotr" and not device.screenshots_available():
            reply["Error"] = "InvalidService"
            return
        port = device.next_port
        device.next_port += 1
        device.services[port] = name
    reply["Port"] = port
    reply["EnableServiceSSL"] = bool(device.service_ssl.get(name, False))


def begin_service(peer, device, name):
    if device.service_ssl.get(name, False):
        peer.start_tls(device)


# ----------------------------------------------------------------------------------------------
# Services

def serve_screenshotr(peer, device, name):
    begin_service(peer, device, name)
    plist_send(peer, ["DLMessageVersionExchange", 300, 0], binary=True)
    answer = plist_recv(peer)
    if not (isinstance(answer, list) and answer[:2] == ["DLMessageVersionExchange", "DLVersionsOk"]):
        raise Closed()
    plist_send(peer, ["DLMessageDeviceReady"], binary=True)
    while True:
        msg = plist_recv(peer)
        if not isinstance(msg, list) or not msg:
            raise Closed()
        if msg[0] == "DLMessageDisconnect":
            raise Closed()
        if msg[0] != "DLMessageProcessMessage" or len(msg) < 2 or not isinstance(msg[1], dict):
            raise Closed()
        kind = str(msg[1].get("MessageType", ""))
        rule = request_seen(device, "screenshotr", kind)
        if rule:
            apply_common(peer, rule)
            plist_send(peer, ["DLMessageProcessMessage", {"MessageType": "Error",
                                                           "Error": rule.get("error", "InjectedError")}], binary=True)
            continue
        if kind != "ScreenShotRequest":
            plist_send(peer, ["DLMessageProcessMessage", {"MessageType": "Error"}], binary=True)
            continue
        data = device.next_picture()
        plist_send(peer, ["DLMessageProcessMessage", {"MessageType": "ScreenShotReply", "ScreenShotData": data}],
                   binary=True)


def afc_local(device, path):
    """Where a device path lives in the device's folder; never outside it."""
    if path.startswith(MEDIA_ROOT + "/") or path == MEDIA_ROOT:
        path = path[len(MEDIA_ROOT):]
    clean = posixpath.normpath("/" + path).lstrip("/")
    return os.path.join(device.afc_root, clean) if clean and clean != "." else device.afc_root


def serve_image_mounter(peer, device, name):
    begin_service(peer, device, name)
    while True:
        msg = plist_recv(peer)
        if not isinstance(msg, dict):
            raise Closed()
        command = str(msg.get("Command", ""))
        image_type = str(msg.get("ImageType", ""))
        if command == "ReceiveBytes":
            args = "%s %s" % (image_type, msg.get("ImageSize", 0))
        elif command == "MountImage":
            args = "%s %s" % (msg.get("ImagePath", ""), image_type)
        else:
            args = image_type
        rule = request_seen(device, "mobile_image_mounter", command, args)
        if rule:
            apply_common(peer, rule)
            plist_send(peer, {"Error": rule.get("error", "InjectedError")})
            continue
        signature = msg.get("ImageSignature", b"")
        signature = signature if isinstance(signature, bytes) else b""
        if command == "LookupImage":
            with LOCK:
                signatures = [bytes.fromhex(m["signature"]) for m in device.mounts if m["type"] == image_type]
                present = bool(device.mounter["mounted"] or signatures)
            reply = {"Status": "Complete", "ImagePresent": present}
            if signatures:
                reply["ImageSignature"] = signatures
            plist_send(peer, reply)
        elif command == "ReceiveBytes":
            size = msg.get("ImageSize", 0)
            if not isinstance(size, int) or size <= 0 or size > (4 << 30):
                plist_send(peer, {"Error": "InvalidImageSize"})
                continue
            plist_send(peer, {"Status": "ReceiveBytesAck"})
            digest = hashlib.sha256()
            left = size
            while left > 0:
                chunk = peer.recv_exact(min(left, 1 << 20))
                digest.update(chunk)
                left -= len(chunk)
            with LOCK:
                device.uploads.append({"type": image_type, "size": size, "signature": signature.hex(),
                                       "sha256": digest.hexdigest()})
                device.staged = True
            plist_send(peer, {"Status": "Complete"})
        elif command == "MountImage":
            path = str(msg.get("ImagePath", ""))
            with LOCK:
                staged = device.staged or os.path.isfile(afc_local(device, path))
                error = device.mounter["mount_error"]
                locked = device.locked
            if locked:
                plist_send(peer, {"Error": "DeviceLocked", "DetailedError": "The device is locked."})
            elif error:
                plist_send(peer, {"Error": error})
            elif not staged:
                plist_send(peer, {"Error": "ImageMountFailed",
                                  "DetailedError": "The image at %s is missing" % path})
            else:
                with LOCK:
                    device.mounts.append({"path": path, "type": image_type, "signature": signature.hex()})
                    device.staged = False
                    device.mounter["mounted"] = True
                plist_send(peer, {"Status": "Complete"})
        elif command == "Hangup":
            plist_send(peer, {"Status": "Complete"})
            raise Closed()
        else:
            plist_send(peer, {"Error": "UnknownCommand"})


AFC_OPS = {0x03: "ReadDir", 0x08: "RemovePath", 0x09: "MakeDir", 0x0A: "GetFileInfo", 0x0B: "GetDeviceInfo",
           0x0D: "FileOpen", 0x0F: "FileRead", 0x10: "FileWrite", 0x11: "FileSeek", 0x12: "FileTell",
           0x14: "FileClose", 0x15: "FileSetSize", 0x18: "RenamePath", 0x22: "RemovePathAndContents"}
AFC_HEADER = struct.Struct("<8sQQQQ")


def afc_send(peer, packet_num, op, header_data=b"", payload=b""):
    this_len = AFC_HEADER.size + len(header_data)
    peer.send(AFC_HEADER.pack(b"CFA6LPAA", this_len + len(payload), this_len, packet_num, op) + header_data + payload)


def afc_status(peer, packet_num, code):
    afc_send(peer, packet_num, 0x01, struct.pack("<Q", code))


def afc_text(data):
    return data.split(b"\0", 1)[0].decode("utf-8", "replace")


def serve_afc(peer, device, name):
    begin_service(peer, device, name)
    handles = {}
    next_handle = [1]
    try:
        while True:
            magic, entire, this, packet_num, op = AFC_HEADER.unpack(peer.recv_exact(AFC_HEADER.size))
            if magic != b"CFA6LPAA" or this < AFC_HEADER.size or entire < this or entire > (64 << 20):
                raise Closed()
            header_data = peer.recv_exact(this - AFC_HEADER.size)
            payload = peer.recv_exact(entire - this)
            afc_request(peer, device, handles, next_handle, packet_num, op, header_data, payload)
    finally:
        for f, _ in handles.values():
            f.close()


def afc_request(peer, device, handles, next_handle, packet_num, op, header_data, payload):
    op_name = AFC_OPS.get(op, "Op%d" % op)
    if op in (0x03, 0x08, 0x09, 0x0A, 0x22):
        args = afc_text(header_data)
    elif op == 0x0D:
        args = "%s %d" % (afc_text(header_data[8:]), struct.unpack("<Q", header_data[:8])[0] if len(header_data) >= 8 else 0)
    elif op == 0x18:
        parts = header_data.split(b"\0")
        args = " ".join(p.decode("utf-8", "replace") for p in parts[:2])
    elif op == 0x10:
        args = str(len(payload))
    elif op == 0x0F:
        args = str(struct.unpack("<Q", header_data[8:16])[0]) if len(header_data) >= 16 else ""
    else:
        args = ""
    rule = request_seen(device, "afc", op_name, args)
    if rule:
        apply_common(peer, rule)
        afc_status(peer, packet_num, 10 if rule["mode"] == "refuse" else int(rule.get("number", 1)))
        return
    try:
        if op == 0x0A:
            path = afc_local(device, args)
            if not os.path.exists(path):
                afc_status(peer, packet_num, 8)
                return
            st = os.stat(path)
            info = {"st_size": st.st_size, "st_blocks": st.st_blocks, "st_nlink": st.st_nlink,
                    "st_ifmt": "S_IFDIR" if os.path.isdir(path) else "S_IFREG",
                    "st_mtime": int(st.st_mtime * 1e9), "st_birthtime": int(st.st_mtime * 1e9)}
            afc_send(peer, packet_num, 0x02, payload=b"".join(b"%s\0%s\0" % (k.encode(), str(v).encode())
                                                               for k, v in info.items()))
        elif op == 0x0B:
            info = {"Model": device.values[""].get("ProductType", ""), "FSTotalBytes": 64000000000,
                    "FSFreeBytes": 21000000000, "FSBlockSize": 4096}
            afc_send(peer, packet_num, 0x02, payload=b"".join(b"%s\0%s\0" % (k.encode(), str(v).encode())
                                                               for k, v in info.items()))
        elif op == 0x03:
            path = afc_local(device, args)
            if not os.path.isdir(path):
                afc_status(peer, packet_num, 8)
                return
            names = [".", ".."] + sorted(os.listdir(path))
            afc_send(peer, packet_num, 0x02, payload=b"".join(n.encode() + b"\0" for n in names))
        elif op == 0x09:
            os.makedirs(afc_local(device, args), exist_ok=True)
            afc_status(peer, packet_num, 0)
        elif op in (0x08, 0x22):
            path = afc_local(device, args)
            if path == device.afc_root or not os.path.lexists(path):
                afc_status(peer, packet_num, 8)
                return
            if os.path.isdir(path):
                if op == 0x08 and os.listdir(path):
                    afc_status(peer, packet_num, 33)
                    return
                shutil.rmtree(path)
            else:
                os.remove(path)
            afc_status(peer, packet_num, 0)
        elif op == 0x18:
            parts = header_data.split(b"\0")
            src = afc_local(device, parts[0].decode("utf-8", "replace"))
            dst = afc_local(device, parts[1].decode("utf-8", "replace") if len(parts) > 1 else "")
            if not os.path.lexists(src):
                afc_status(peer, packet_num, 8)
                return
            os.replace(src, dst)
            afc_status(peer, packet_num, 0)
        elif op == 0x0D:
            mode = struct.unpack("<Q", header_data[:8])[0] if len(header_data) >= 8 else 0
            path = afc_local(device, afc_text(header_data[8:]))
            pymode = {1: "rb", 2: "r+b", 3: "wb", 4: "w+b", 5: "ab", 6: "a+b"}.get(mode)
            if pymode is None:
                afc_status(peer, packet_num, 7)
                return
            if os.path.isdir(path):
                afc_status(peer, packet_num, 9)
                return
            if mode == 2 and not os.path.exists(path):
                open(path, "wb").close()
            try:
                f = open(path, pymode)
            except FileNotFoundError:
                afc_status(peer, packet_num, 8)
                return
            handle = next_handle[0]
            next_handle[0] += 1
            handles[handle] = (f, path)
            afc_send(peer, packet_num, 0x0E, struct.pack("<Q", handle))
        elif op in (0x0F, 0x10, 0x11, 0x12, 0x14, 0x15):
            handle = struct.unpack("<Q", header_data[:8])[0] if len(header_data) >= 8 else 0
            if handle not in handles:
                afc_status(peer, packet_num, 7)
                return
            f, _ = handles[handle]
            if op == 0x0F:
                length = struct.unpack("<Q", header_data[8:16])[0] if len(header_data) >= 16 else 0
                afc_send(peer, packet_num, 0x02, payload=f.read(min(length, 16 << 20)))
            elif op == 0x10:
                f.write(payload)
                afc_status(peer, packet_num, 0)
            elif op == 0x11:
                whence, offset = struct.unpack("<Qq", header_data[8:24]) if len(header_data) >= 24 else (0, 0)
                f.seek(offset, whence if whence in (0, 1, 2) else 0)
                afc_status(peer, packet_num, 0)
            elif op == 0x12:
                afc_send(peer, packet_num, 0x13, struct.pack("<Q", f.tell()))
            elif op == 0x15:
                size = struct.unpack("<Q", header_data[8:16])[0] if len(header_data) >= 16 else 0
                f.truncate(size)
                afc_status(peer, packet_num, 0)
            else:
                f.close()
                del handles[handle]
                afc_status(peer, packet_num, 0)
        else:
            afc_status(peer, packet_num, 15)
    except OSError as e:
        log_err("afc %s %s: %s" % (op_name, args, e))
        afc_status(peer, packet_num, 4)


def default_icon_state():
    def app(name, bundle):
        return {"displayName": name, "displayIdentifier": bundle, "bundleIdentifier": bundle,
                "bundleVersion": "1.0", "iconModDate": datetime.datetime(2020, 1, 1)}
    dock = [app("Phone", "com.apple.mobilephone"), app("Safari", "com.apple.mobilesafari")]
    page = [app("Notes Plus", "com.example.notesplus"),
            {"displayName": "Games", "listType": "folder",
             "iconLists": [[app("Puzzle", "com.example.puzzle"), app("Chess", "com.example.chess")]]},
            app("Settings", "com.apple.Preferences"), app("Weather Now", "com.example.weather")]
    return [dock, page]


def plist_service_loop(peer, device, service, handle):
    while True:
        msg = plist_recv(peer)
        if not isinstance(msg, dict):
            raise Closed()
        handle(msg)


def serve_springboard(peer, device, name):
    begin_service(peer, device, name)

    def handle(msg):
        command = str(msg.get("command", ""))
        if command == "getIconState":
            args = str(msg.get("formatVersion", ""))
        elif command == "getIconPNGData":
            args = str(msg.get("bundleId", ""))
        else:
            args = ""
        rule = request_seen(device, "springboardservices", command, args)
        if rule:
            apply_common(peer, rule)
            plist_send(peer, {"Error": rule.get("error", "InjectedError")})
            return
        if command == "getIconState":
            with LOCK:
                state = device.icon_state if device.icon_state is not None else default_icon_state()
            plist_send(peer, state, binary=True)
        elif command == "getIconPNGData":
            with LOCK:
                data = device.icons.get(args)
                known = data is not None or bundle_in_state(device, args)
            if data is None and known:
                shade = hashlib.sha1(args.encode()).digest()
                data = png_bytes(60, 60, quadrant_rows(60, 60, [shade[0:3], shade[3:6], shade[6:9], shade[9:12]]))
            plist_send(peer, {"pngData": data or b""}, binary=True)
        elif command == "getInterfaceOrientation":
            plist_send(peer, {"interfaceOrientation": 1}, binary=True)
        elif command == "getHomeScreenWallpaperPNGData":
            plist_send(peer, {"pngData": png_bytes(8, 8, quadrant_rows(8, 8, QUADRANTS))}, binary=True)
        else:
            plist_send(peer, {"Error": "UnknownCommand"}, binary=True)

    plist_service_loop(peer, device, name, handle)


def bundles_of_state(state):
    found = set()

    def walk(node):
        if isinstance(node, list):
            for n in node:
                walk(n)
        elif isinstance(node, dict):
            found.add(node.get("bundleIdentifier"))
            walk(node.get("iconLists", []))
    walk(state)
    return found


def bundle_in_state(device, bundle):
    # Worked out once per layout: a layout of thousands of apps is asked for each app's icon.
    state = device.icon_state if device.icon_state is not None else default_icon_state()
    if device.icon_bundles is None or device.icon_bundles[0] is not state:
        device.icon_bundles = (state, bundles_of_state(state))
    return bundle in device.icon_bundles[1]


def json_safe(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {str(k): json_safe(v) for k, v in value.items()}
    if isinstance(value, list):
        return [json_safe(v) for v in value]
    if isinstance(value, (datetime.datetime, datetime.date)):
        return value.isoformat()
    return value


def serve_installation_proxy(peer, device, name):
    begin_service(peer, device, name)

    def handle(msg):
        command = str(msg.get("Command", ""))
        if command == "Install" or command == "Upgrade":
            args = str(msg.get("PackagePath", ""))
        elif command == "Uninstall":
            args = str(msg.get("ApplicationIdentifier", ""))
        else:
            args = ""
        rule = request_seen(device, "installation_proxy", command, args)
        if rule:
            apply_common(peer, rule)
            plist_send(peer, {"Error": rule.get("error", "InjectedError"),
                              "ErrorDescription": "refused by the test", "Status": "Error"})
            return
        options = msg.get("ClientOptions") if isinstance(msg.get("ClientOptions"), dict) else {}
        if command in ("Install", "Upgrade"):
            package = afc_local(device, args)
            with LOCK:
                device.installs.append({"path": args, "options": json_safe(options),
                                        "present": os.path.exists(package),
                                        "sha256": file_digest(package)})
                install = dict(device.install)
            if not os.path.exists(package):
                plist_send(peer, {"Error": "PackageInspectionFailed",
                                  "ErrorDescription": "Failed to find the package at %s" % args})
                return
            bundle = options.get("CFBundleIdentifier")
            run_install_steps(peer, install, INSTALL_STEPS, bundle,
                              lambda: device.installed.add(bundle) if bundle else None)
        elif command == "Uninstall":
            with LOCK:
                device.uninstalls.append(args)
                install = dict(device.install)
            run_install_steps(peer, install, ["RemovingApplication"], None,
                              lambda: device.installed.discard(args))
        elif command == "Lookup":
            wanted = options.get("BundleIDs") if isinstance(options.get("BundleIDs"), list) else []
            with LOCK:
                found = {b: {"CFBundleIdentifier": b} for b in wanted if b in device.installed}
            plist_send(peer, {"LookupResult": found, "Status": "Complete"})
        elif command == "Browse":
            plist_send(peer, {"Status": "Complete", "CurrentList": [], "CurrentAmount": 0})
        else:
            plist_send(peer, {"Error": "UnknownCommand", "ErrorDescription": command})

    plist_service_loop(peer, device, name, handle)


def file_digest(path):
    """The SHA-256 of an uploaded package file, as the installation found it; "" otherwise."""
    if not os.path.isfile(path):
        return ""
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_install_steps(peer, install, names, bundle=None, done=None):
    percents = install.get("percents") or []
    error_after = install.get("error_after")
    if error_after is None:
        error_after = len(percents)
    for i, percent in enumerate(percents):
        if install.get("error") and i >= error_after:
            break
        time.sleep(install.get("delay", 0.01))
        plist_send(peer, {"PercentComplete": percent, "Status": names[min(i, len(names) - 1)]})
    time.sleep(install.get("delay", 0.01))
    if done and not install.get("error"):
        with LOCK:
            done()
    if install.get("bundle_status") and not install.get("error"):
        plist_send(peer, {"CFBundleIdentifier": bundle or "com.example.app"})
    if install.get("error"):
        plist_send(peer, {"Error": install["error"], "ErrorDescription": install.get("description", ""),
                          "ErrorDetail": 0xE8008001})
    else:
        plist_send(peer, {"Status": "Complete"})


def serve_diagnostics(peer, device, name):
    begin_service(peer, device, name)

    def handle(msg):
        request = str(msg.get("Request", ""))
        rule = request_seen(device, "diagnostics_relay", request)
        if rule:
            apply_common(peer, rule)
            plist_send(peer, {"Status": "UnknownRequest" if rule["mode"] == "refuse" else "Failure"})
            return
        if request == "Goodbye":
            plist_send(peer, {"Status": "Success"})
            raise Closed()
        if request in ("Shutdown", "Restart", "Sleep"):
            with LOCK:
                device.power.append({"request": request, "service": name,
                                     "wait_for_disconnect": bool(msg.get("WaitForDisconnect", False))})
                detach = device.power_detach and request != "Sleep"
                if request != "Sleep":
                    device.mounter["mounted"] = False
            plist_send(peer, {"Status": "Success"})
            if detach:
                threading.Thread(target=power_cycle, args=(device, request == "Restart"), daemon=True).start()
        else:
            plist_send(peer, {"Status": "UnknownRequest"})

    plist_service_loop(peer, device, name, handle)


def power_cycle(device, comes_back):
    time.sleep(0.2)
    with LOCK:
        if DEVICES.get(device.udid) is device:
            detach(device)
    if comes_back:
        time.sleep(1.0)
        with LOCK:
            if DEVICES.get(device.udid) is device and not device.attached:
                attach(device)


SERVICE_HANDLERS = {
    "screenshotr": serve_screenshotr,
    "mobile_image_mounter": serve_image_mounter,
    "afc": serve_afc,
    "springboardservices": serve_springboard,
    "installation_proxy": serve_installation_proxy,
    "diagnostics_relay": serve_diagnostics,
}


# ----------------------------------------------------------------------------------------------
# Daemon life

def attach(device):
    with LOCK:
        if device.attached:
            return
        device.device_id = NEXT_DEVICE_ID[0]
        NEXT_DEVICE_ID[0] += 1
        device.attached = True
        device.services.clear()
    announce_attached(device)


def detach(device, break_connections=False):
    """Pulls the device out: listeners hear of it; its open connections break when asked."""
    with LOCK:
        if not device.attached:
            return
        device.attached = False
        device_id = device.device_id
        peers = list(device.peers) if break_connections else []
    broadcast({"DeviceID": device_id, "MessageType": "Detached"})
    for peer in peers:
        peer.close()


def accept_loop(server):
    while DAEMON["running"] and not STOPPING.is_set():
        try:
            sock, _ = server.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        sock.settimeout(None)
        threading.Thread(target=serve_mux, args=(sock,), daemon=True).start()


def start_daemon():
    global PORT
    with LOCK:
        if DAEMON["running"]:
            return
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", PORT))  # the same port when the daemon comes back
        PORT = server.getsockname()[1]
        server.listen(64)
        server.settimeout(0.1)
        DAEMON["server"] = server
        DAEMON["running"] = True
        DAEMON["thread"] = threading.Thread(target=accept_loop, args=(server,), daemon=True)
        DAEMON["thread"].start()


def stop_daemon():
    with LOCK:
        if not DAEMON["running"]:
            return
        DAEMON["running"] = False
        server, thread = DAEMON["server"], DAEMON["thread"]
        peers = list(OPEN_PEERS)
    thread.join(2)
    server.close()
    for peer in peers:
        peer.close()


def make_tls_material():
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Fake iOS Device")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650)).sign(key, hashes.SHA256()))
    tls_dir = os.path.join(STATE_DIR, "tls")
    os.makedirs(tls_dir, mode=0o700, exist_ok=True)
    key_path, cert_path = os.path.join(tls_dir, "device.key"), os.path.join(tls_dir, "device.crt")
    with open(os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # iOS before 10 speaks TLS 1.0 only, which OpenSSL 3 refuses above security level 0.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        context.minimum_version = ssl.TLSVersion.TLSv1
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.load_cert_chain(cert_path, key_path)
    TLS["context"] = context
    TLS["public_key_pem"] = key.public_key().public_bytes(serialization.Encoding.PEM,
                                                          serialization.PublicFormat.PKCS1)


# ----------------------------------------------------------------------------------------------
# Control

def typed_value(msg):
    kind = msg.get("type")
    value = msg.get("value")
    if kind is None:
        return value
    if kind == "string":
        return str(value)
    if kind == "integer":
        return int(value)
    if kind == "real":
        return float(value)
    if kind == "bool":
        return bool(value)
    if kind == "data":
        return bytes.fromhex(value)
    if kind in ("nested_xml", "nested_binary"):
        return Nested(max(1, int(value)), kind == "nested_binary")
    raise ValueError("unknown type %s" % kind)


def picture_spec(msg):
    picture = {"format": msg.get("format", "png"), "moving": bool(msg.get("moving", False)),
               "width": msg.get("width"), "height": msg.get("height")}
    if msg.get("colors"):
        picture["colors"] = msg["colors"]
    if msg.get("data_hex") is not None:
        picture["data"] = bytes.fromhex(msg["data_hex"])
    elif msg.get("file"):
        with open(msg["file"], "rb") as f:
            picture["data"] = f.read()
    return picture


def add_device(msg):
    udid = msg.get("udid")
    if not udid or not isinstance(udid, str):
        raise ValueError("a device needs a udid")
    with LOCK:
        if udid in DEVICES:
            raise ValueError("device %s exists" % udid)
        device = Device(msg)
        if isinstance(msg.get("picture"), dict):
            device.picture = picture_spec(msg["picture"])
        DEVICES[udid] = device
    if msg.get("attached", True):
        attach(device)
    return device


def handle_control(msg):
    cmd = msg.get("cmd")
    if cmd == "ping":
        return {}
    if cmd == "add_device":
        d = add_device(msg)
        return {"device_id": d.device_id}
    if cmd == "reset":
        with LOCK:
            devices = list(DEVICES.values())
        for d in devices:
            detach(d)
        with LOCK:
            DEVICES.clear()
            RULES.clear()
            HOST_LOG.clear()
            PAIR_RECORDS.clear()
        shutil.rmtree(os.path.join(STATE_DIR, "devices"), ignore_errors=True)
        start_daemon()
        return {}
    if cmd == "clear_rules":
        with LOCK:
            RULES.clear()
        return {}
    if cmd == "fail":
        mode = msg.get("mode", "error")
        if mode not in ("refuse", "error", "close", "hang"):
            raise ValueError("unknown mode %s" % mode)
        if not msg.get("service"):
            raise ValueError("a rule needs a service")
        rule = {k: msg[k] for k in ("udid", "service", "request", "match", "error", "number", "skip", "count")
                if k in msg and msg[k] not in (None, "")}
        rule["mode"] = mode
        with LOCK:
            RULES.append(rule)
        return {}
    if cmd == "dump":
        with LOCK:
            return {"log": {u: list(d.log) for u, d in DEVICES.items()}, "host": list(HOST_LOG)}
    if cmd == "clear_log":
        with LOCK:
            HOST_LOG.clear()
            for d in DEVICES.values():
                d.log.clear()
        return {}
    if cmd == "stop_daemon":
        stop_daemon()
        return {}
    if cmd == "start_daemon":
        start_daemon()
        return {}
    device = find_device(msg.get("udid"))
    if cmd == "device":
        with LOCK:
            return {"device": json.loads(json.dumps(device.record()))}
    if cmd == "remove_device":
        detach(device)
        with LOCK:
            DEVICES.pop(device.udid, None)
        return {}
    if cmd == "attach":
        attach(device)
        return {"device_id": device.device_id}
    if cmd == "detach":
        detach(device, bool(msg.get("break_connections", False)))
        return {}
    if cmd == "replug":
        for _ in range(int(msg.get("times", 1))):
            detach(device, bool(msg.get("break_connections", False)))
            attach(device)
        return {"device_id": device.device_id}
    if cmd == "paired":
        broadcast({"DeviceID": device.device_id, "MessageType": "Paired"})
        return {}
    with LOCK:
        if cmd == "set_trust":
            trust = msg.get("trust")
            if trust not in ("trusted", "pending", "denied"):
                raise ValueError("trust is trusted, pending or denied")
            device.trust = trust
        elif cmd == "forget_pairing":
            device.paired_hosts.clear()
            PAIR_RECORDS.pop(device.udid, None)
        elif cmd == "set_value":
            domain = msg.get("domain") or ""
            if msg.get("type") == "delete":
                device.values.get(domain, {}).pop(msg["key"], None)
            else:
                device.values.setdefault(domain, {})[msg["key"]] = typed_value(msg)
        elif cmd == "set_picture":
            device.picture = picture_spec(msg)
        elif cmd == "set_icon_state":
            device.icon_state = msg.get("state")
        elif cmd == "set_icon":
            if msg.get("png_hex") is not None:
                device.icons[msg["bundle"]] = bytes.fromhex(msg["png_hex"])
            else:
                c = msg.get("color", [128, 128, 128])
                device.icons[msg["bundle"]] = png_bytes(60, 60, quadrant_rows(60, 60, [c, c, c, c]))
        elif cmd == "set_install":
            device.install = {"percents": [int(p) for p in msg.get("percents", [10, 30, 50, 70, 90])],
                              "error": msg.get("error"), "description": msg.get("description", ""),
                              "error_after": msg.get("error_after"), "delay": float(msg.get("delay", 0.01)),
                              "bundle_status": bool(msg.get("bundle_status", False))}
        elif cmd == "set_mounter":
            device.mounter = {"mounted": bool(msg.get("mounted", False)), "mount_error": msg.get("mount_error")}
        elif cmd == "set_lock":
            device.locked = bool(msg.get("locked", True))
        elif cmd == "set_service":
            service = msg["service"]
            if "ssl" in msg:
                device.service_ssl[service] = bool(msg["ssl"])
            if "enabled" in msg:
                (device.disabled_services.discard if msg["enabled"] else device.disabled_services.add)(service)
        elif cmd == "set_power":
            device.power_detach = bool(msg.get("detach", True))
        else:
            raise ValueError("unknown command %s" % cmd)
    return {}


def main():
    global STATE_DIR, BUID, PORT
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--config")
    args = parser.parse_args()
    STATE_DIR = os.path.abspath(args.state_dir)
    os.makedirs(STATE_DIR, exist_ok=True)
    BUID = str(uuid.uuid4()).upper()
    make_tls_material()

    PORT = args.port
    start_daemon()
    if args.config:
        with open(args.config) as f:
            for settings in json.load(f):
                add_device(settings)
    control_lines.serve(PORT, handle_control)
    STOPPING.set()
    stop_daemon()


if __name__ == "__main__":
    main()
