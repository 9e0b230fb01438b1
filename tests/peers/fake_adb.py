#!/usr/bin/python3
"""A stand-in adb server with scripted phones, for the real adb client.

The real client reaches it through ADB_SERVER_SOCKET=tcp:127.0.0.1:PORT. It speaks the
server's smart-socket protocol (host services, transports, legacy shell, sync push, port
forwards) and plays one or more phones whose files live under a folder of their own.

Usage: fake_adb.py --port 0 --state-dir DIR [--tools DIR] [--config phones.json]

--tools names the folder of the fake phone's own tools (fakephone/README.md): the phone's shell
finds them first on its PATH when it runs the pushed agent launcher.

The first stdout line is "PORT <n>". After it, each JSON line read on stdin is a control
command and gets exactly one JSON line on stdout (see handle_control). End of stdin, or
{"cmd": "quit"}, stops the server and every agent it started.
"""

import argparse
import errno
import json
import os
import posixpath
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import control_lines

LOCK = threading.RLock()
PHONES = {}          # serial -> Phone
HOST_LOG = []        # host requests that name no phone, in arrival order
RULES = []           # dicts: {"kind": "fail"|"output"|"delay"|"listing", "match", "serial", ...}
FORWARDS = {}        # local port -> Forward
STATE_DIR = "."
TOOLS_DIR = ""
VERSION = 41
NEXT_PID = [4100]
NEXT_TRANSPORT = [1]
STOPPING = threading.Event()

PS_HEADER = "USER     PID   PPID  VSIZE  RSS     WCHAN    PC         NAME"
PROP_KEYS = {
    "sdk": "ro.build.version.sdk",
    "release": "ro.build.version.release",
    "model": "ro.product.model",
    "abi": "ro.product.cpu.abi",
}
PHONE_TMP = "/data/local/tmp"
ABI_LISTS = {
    "arm64-v8a": "arm64-v8a,armeabi-v7a,armeabi",
    "armeabi-v7a": "armeabi-v7a,armeabi",
    "x86_64": "x86_64,x86",
    "x86": "x86",
}
GARBAGE = b"\xff\xfe\x80 not text \xc0\xaf\n"


def log_err(text):
    sys.stderr.write("fake_adb: %s\n" % text)
    sys.stderr.flush()


def write_replacing(path, data, mode=None):
    """Writes a whole file under another name and puts it in place in one step: a reader on the
    phone never sees half of it."""
    tmp = path + ".part"
    with open(tmp, "w" if isinstance(data, str) else "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(tmp, mode)
    os.replace(tmp, path)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class PhoneProcess:
    """A process as the phone's ps shows it; agents started by a shell have a real child."""

    def __init__(self, pid, name, user="shell", row=None, child=None):
        self.pid = pid
        self.name = name
        self.user = user
        self.row = row
        self.child = child
        self.argv = []

    def ps_row(self):
        if self.row is not None:
            return self.row
        return "%s      %d  1     4321   876   ffffffff 00000000 S %s" % (self.user, self.pid, self.name)

    def matches(self, name):
        return self.name == name or posixpath.basename(self.name) == name

    def to_json(self):
        d = {"pid": self.pid, "name": self.name, "user": self.user, "argv": self.argv}
        if self.child is not None:
            d["real_pid"] = self.child.pid
        return d


class Phone:
    def __init__(self, settings):
        self.serial = settings["serial"]
        self.state = settings.get("state", "device")
        self.props = {
            "ro.build.version.sdk": str(settings.get("sdk", 23)),
            "ro.build.version.release": str(settings.get("release", "6.0")),
            "ro.product.model": str(settings.get("model", "FakePhone")),
            "ro.product.cpu.abi": str(settings.get("abi", "x86_64")),
        }
        self.props["ro.product.cpu.abilist"] = ABI_LISTS.get(self.props["ro.product.cpu.abi"],
                                                             self.props["ro.product.cpu.abi"])
        self.props.update({k: str(v) for k, v in settings.get("props", {}).items()})
        self.env = {k: str(v) for k, v in settings.get("env", {}).items()}
        # The phone's display and touch panel, as its tools report them (see configure).
        self.display = [720, 1280, 320]
        self.rotation = 0
        self.override_size = ""
        self.touch = "writable"     # "writable", "readonly" (the shell may not write it), "none"
        self.touch_protocol = "b"   # "b" (slots) or "a"
        self.touch_max = [4095, 4095]
        self.monkey = "normal"      # "normal", "none" (the phone has none), "dies-after N"
        self.monkey_start_ms = 800  # the Java start of the phone's monkey
        self.monkey_answer_ms = 0   # how long each of its network commands takes to be answered
        self.monkey_event_ms = 0    # how long each of its touches and keys takes to inject
        # "panel": the touch panel alone; "watch_first": a paired watch's touch device listed
        # before it; "virtio_panels": an emulator's extra panels (other displays) listed before it
        self.touch_layout = "panel"
        self.screenrecord_limit = 180
        self.screenrecord_unlimited = False  # whether --time-limit 0 means no limit (newer versions)
        # "normal"; "silent": it writes nothing and ends; "mute": it writes nothing and never
        # ends; "garbage": it writes bytes with no start code and never ends; "dies": it is
        # killed in the middle of a picture after a few pictures
        self.screenrecord_mode = "normal"
        # Pauses of the writer between two 4 KiB pieces: "" none, "N USEC" after every Nth
        # piece, "N USEC random" after one piece in N on average, of up to USEC.
        self.screenrecord_stall = ""
        # The writer's stdio buffer in bytes, when it is not the pipe's block size (0): a C
        # library with a fixed BUFSIZ writes pieces shorter than a block.
        self.screenrecord_buffer = 0
        self.screenrecord_keyint = 0  # the encoder's keyframe interval in pictures (0: long)
        self.screenrecord_detail = False  # a busy screen: large pictures of many pieces
        # "normal"; "fails": screencap writes nothing and ends with an error (a phone whose
        # display refuses every capture)
        self.screencap_mode = "normal"
        self.viewport_size = ""     # "WxH": the input viewport disagrees with wm size
        self.unbound_touch_first = False  # dumpsys lists an unbound panel first (orientation 0)
        # "readable"; "unreadable": the phone's socket listings (/proc/net/tcp, tcp6) cannot be
        # read by the agents it starts, as where its policy forbids them to the shell
        self.proc_net = "readable"
        self.input_peer = None
        # A program run in place of the pushed agent, with the same arguments (benchmarks feed
        # phones from a recorded stream this way); empty: the pushed agent itself.
        self.agent = [str(a) for a in settings.get("agent", [])]
        self.transport = NEXT_TRANSPORT[0]
        NEXT_TRANSPORT[0] += 1
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in self.serial).lstrip(".")
        self.dir = os.path.join(STATE_DIR, "phone-%d-%s" % (self.transport, safe or "_"))
        os.makedirs(os.path.join(self.dir, PHONE_TMP.lstrip("/")), exist_ok=True)
        self.log = []
        self.input = []  # 12-byte input packets sent to the phone's forwarded ports: [type, a, b]
        self.processes = []
        # Under LOCK: set once the phone is being removed (nothing starts for it any more), and
        # its open streams (device services, forwarded connections), closed at its removal.
        self.removed = False
        self.streams = set()
        self.ports = {}  # phone port -> local port
        for p in settings.get("processes", []):
            self.add_process(p)
        self.configure(settings)

    def state_path(self, name):
        return os.path.join(self.dir, "phone-state", name)

    def sdk(self):
        """The phone's API level; 0 when its props do not tell one."""
        try:
            return int(self.props.get("ro.build.version.sdk", "0"))
        except ValueError:
            return 0

    def configure(self, settings):
        """Takes the display, touch and screenrecord settings among those given and writes the
        phone's state folder, which its tools read."""
        if "display" in settings:
            w, h = [int(v) for v in str(settings["display"]).lower().split("x")]
            self.display = [w, h, self.display[2]]
        for key in ("rotation", "screenrecord_limit", "screenrecord_keyint", "monkey_start_ms",
                    "monkey_answer_ms", "monkey_event_ms", "screenrecord_buffer"):
            if key in settings:
                setattr(self, key, int(settings[key]))
        for key in ("screenrecord_unlimited", "unbound_touch_first", "screenrecord_detail"):
            if key in settings:
                setattr(self, key, bool(settings[key]))
        for key in ("override_size", "touch", "touch_protocol", "screenrecord_mode", "screencap_mode",
                    "screenrecord_stall",
                    "viewport_size", "monkey", "touch_layout", "proc_net"):
            if key in settings:
                setattr(self, key, str(settings[key]))
        os.makedirs(self.state_path(""), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "dev", "input"), exist_ok=True)
        self.write_state()

    def write_state(self):
        with LOCK:
            files = {
                "props": "".join("%s=%s\n" % kv for kv in sorted(self.props.items())),
                "display": "%d %d %d\n" % tuple(self.display),
                "rotation": "%d\n" % (self.rotation & 3),
                "override-size": self.override_size + ("\n" if self.override_size else ""),
                "screenrecord-limit": "%d%s\n" % (self.screenrecord_limit,
                                                   " unlimited" if self.screenrecord_unlimited else ""),
                "screenrecord-mode": self.screenrecord_mode + "\n",
                "screenrecord-stall": self.screenrecord_stall + "\n",
                "screenrecord-buffer": "%d\n" % self.screenrecord_buffer,
                "screenrecord-keyint": "%d\n" % self.screenrecord_keyint,
                "screenrecord-detail": "1\n" if self.screenrecord_detail else "",
                "screencap-mode": self.screencap_mode + "\n",
                "viewport-size": self.viewport_size + ("\n" if self.viewport_size else ""),
                "unbound-touch-first": "1\n" if self.unbound_touch_first else "",
                "touch": "",
                "monkey": self.monkey + "\n",
                "monkey-start-ms": "%d\n" % self.monkey_start_ms,
                "monkey-answer-ms": "%d\n" % self.monkey_answer_ms,
                "monkey-event-ms": "%d\n" % self.monkey_event_ms,
                "touch-layout": self.touch_layout + "\n",
            }
            if self.touch != "none":
                # A 32-bit program writes 16-byte input_event records, a 64-bit one 24.
                record = 16 if self.props.get("ro.product.cpu.abi") == "armeabi-v7a" else 24
                # From Android 10 on the platform's policy forbids the shell to write input devices.
                writable = self.touch == "writable" and self.sdk() < 29
                files["touch"] = "%s %d %d %d %d %d\n" % (
                    self.touch_device(), self.touch_max[0], self.touch_max[1],
                    1 if self.touch_protocol == "b" else 0, record, 1 if writable else 0)
        for name, text in files.items():
            write_replacing(self.state_path(name), text)
        calls = self.state_path("calls.log")
        if not os.path.exists(calls):
            open(calls, "w").close()
        self.write_system_bin()

    # The tools that older phones ship as shell scripts without a "#!" line: the kernel refuses
    # them (ENOEXEC) and only the phone's own shell, /system/bin/sh, runs them.
    SCRIPT_TOOLS = ("wm", "input")
    SCRIPT_TOOLS_UNTIL_SDK = 24

    def write_system_bin(self):
        """The phone's /system/bin (the folder $ANDROID_ROOT/bin, first on its PATH): its shell, and
        on phones before Android 7 the script tools without "#!". Such a script runs only under
        that shell: run by this machine's /bin/sh (where glibc's execvp sends it; a phone has no
        /bin/sh) it fails as the missing shell would, without doing anything."""
        bindir = os.path.join(self.dir, "system", "bin")
        os.makedirs(bindir, exist_ok=True)
        files = {"sh": "#!/bin/sh\n# The phone's shell: marks the scripts it runs as run by it.\n"
                       "FAKE_PHONE_SHELL=$$\nexport FAKE_PHONE_SHELL\nexec /bin/sh \"$@\"\n"}
        for tool in self.SCRIPT_TOOLS:
            path = os.path.join(bindir, tool)
            if self.sdk() >= self.SCRIPT_TOOLS_UNTIL_SDK or not TOOLS_DIR:
                if os.path.exists(path):
                    os.remove(path)
                continue
            files[tool] = ("# Script to start \"%s\" on the device, which has a very rudimentary shell.\n"
                           "if [ \"$FAKE_PHONE_SHELL\" != \"$$\" ]; then\n"
                           "  echo \"%s: not run by the phone's shell: /bin/sh: not found\" >&2\n"
                           "  exit 127\n"
                           "fi\n"
                           "exec /bin/sh %s \"$@\"\n") % (tool, tool, shlex.quote(os.path.join(TOOLS_DIR, tool)))
        for name, text in files.items():
            write_replacing(os.path.join(bindir, name), text, 0o755)

    def touch_device(self):
        return os.path.join(self.dir, "dev", "input", "event1")

    def start_input_peer(self):
        """The phone's touch panel and input service on its X display (phone_input), once."""
        if self.removed or (self.input_peer is not None and self.input_peer.poll() is None):
            return
        display = self.env.get("DISPLAY")
        if not display or not TOOLS_DIR:
            return
        for fifo in (self.touch_device(), self.state_path("input.fifo")):
            if not os.path.exists(fifo):
                os.mkfifo(fifo, 0o666)
        self.input_peer = subprocess.Popen(
            [os.path.join(TOOLS_DIR, "phone_input"), "--display", display], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.shell_env(),
            preexec_fn=die_with_parent)
        self.input_peer.stdout.readline()  # "ready"
        with LOCK:
            removed = self.removed
        if removed:  # removed meanwhile: its removal may have looked before it started
            self.stop_input_peer()

    def stop_input_peer(self):
        if self.input_peer is not None:
            self.input_peer.kill()
            self.input_peer.wait()
            self.input_peer = None

    def shell_env(self):
        """The environment of programs the phone's shell runs: its tools first on the PATH."""
        env = dict(os.environ)
        env.update(self.env)
        env["FAKE_PHONE_DIR"] = self.dir
        # The phone's system folder: its shell and, on older phones, its script tools.
        env["ANDROID_ROOT"] = os.path.join(self.dir, "system")
        if TOOLS_DIR:
            env["PATH"] = os.path.join(self.dir, "system", "bin") + ":" + TOOLS_DIR + ":/usr/bin:/bin"
            shim = os.path.join(TOOLS_DIR, "libfake_binfmt.so")
            if os.path.exists(shim):
                env["LD_PRELOAD"] = shim
        return env

    def add_process(self, p):
        pid = int(p.get("pid", 0)) or next_pid()
        proc = PhoneProcess(pid, p["name"], p.get("user", "shell"), p.get("row"))
        self.processes.append(proc)
        return proc

    def local_path(self, phone_path):
        """The file under the phone's folder for an absolute phone path; None when it escapes."""
        norm = posixpath.normpath("/" + phone_path)
        if ".." in norm.split("/"):
            return None
        return os.path.join(self.dir, norm.lstrip("/"))

    def local_port(self, phone_port):
        with LOCK:
            if phone_port not in self.ports:
                self.ports[phone_port] = free_port()
            return self.ports[phone_port]

    def to_json(self):
        return {
            "serial": self.serial,
            "state": self.state,
            "dir": self.dir,
            "props": self.props,
            "env": self.env,
            "ports": {str(k): v for k, v in self.ports.items()},
            "processes": [p.to_json() for p in self.processes],
        }


def next_pid():
    with LOCK:
        NEXT_PID[0] += 1
        return NEXT_PID[0]


# ---------------------------------------------------------------- wire helpers


class Closed(Exception):
    pass


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise Closed()
        buf += chunk
    return buf


def read_request(sock):
    length = int(recv_exact(sock, 4).decode("ascii"), 16)
    return recv_exact(sock, length).decode("utf-8", "replace")


def okay(sock, data=None):
    if data is None:
        sock.sendall(b"OKAY")
    else:
        sock.sendall(b"OKAY" + b"%04x" % len(data) + data)


def fail(sock, message):
    data = message.encode("utf-8")
    sock.sendall(b"FAIL" + b"%04x" % len(data) + data)


def find_rule(kind, serial, request):
    with LOCK:
        for r in RULES:
            if r["kind"] == kind and r["match"] in request and r.get("serial") in (None, "", serial):
                if r.get("times") is not None:
                    if r["times"] <= 0:
                        continue
                    r["times"] -= 1
                return r
    return None


def delay_for(serial, request):
    """Holds the answer of a request that a delay rule matches (a phone or server that is slow
    or never answers); the answer was computed before, so it is as stale as a slow one."""
    rule = find_rule("delay", serial, request)
    if rule:
        STOPPING.wait(rule["seconds"])


# ---------------------------------------------------------------- host services


def device_line(phone, long_form):
    if not long_form:
        return "%s\t%s\n" % (phone.serial, phone.state)
    if phone.state != "device":
        return "%-22s %s transport_id:%d\n" % (phone.serial, phone.state, phone.transport)
    model = phone.props.get("ro.product.model", "").replace(" ", "_")
    return "%-22s %s product:fake model:%s device:fake transport_id:%d\n" % (
        phone.serial, phone.state, model, phone.transport)


def pick_phone(selector):
    """The phone a transport request names, or an adb-style error text."""
    with LOCK:
        phones = list(PHONES.values())
    if selector.startswith("serial:"):
        serial = selector[len("serial:"):]
        phone = PHONES.get(serial)
        if phone is None:
            return None, "device '%s' not found" % serial
    elif selector in ("any", "usb", "local"):
        if not phones:
            return None, "no devices/emulators found"
        if len(phones) > 1:
            return None, "more than one device/emulator"
        phone = phones[0]
    else:
        return None, "unknown transport: " + selector
    if phone.state == "unauthorized":
        return None, ("device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                      "Try 'adb kill-server' if that seems wrong.\n"
                      "Otherwise check for a confirmation dialog on your device.")
    if phone.state != "device":
        return None, "device offline"
    return phone, None


def serve_connection(sock):
    try:
        request = read_request(sock)
        if request.startswith("host:tport:") or request.startswith("host:transport:"):
            tport = request.startswith("host:tport:")
            selector = request.split(":", 2)[2]
            if not tport and not selector.startswith(("any", "usb", "local")):
                selector = "serial:" + selector
            with LOCK:
                HOST_LOG.append(request)
            phone, error = pick_phone(selector)
            if phone is None:
                fail(sock, error)
                return
            sock.sendall(b"OKAY" + (struct.pack("<Q", phone.transport) if tport else b""))
            serve_device(sock, phone, read_request(sock))
        elif request.startswith("host-serial:"):
            rest = request[len("host-serial:"):]
            # The serial itself may hold ':' (host:port serials), so split at the service.
            for service in ("features", "forward:", "killforward:", "get-state", "get-serialno",
                            "list-forward"):
                mark = ":" + service
                idx = rest.rfind(mark)
                if idx >= 0:
                    serial, svc = rest[:idx], rest[idx + 1:]
                    break
            else:
                serial, svc = rest, ""
            with LOCK:
                HOST_LOG.append(request)
            serve_host_serial(sock, serial, svc, request)
        else:
            with LOCK:
                HOST_LOG.append(request)
            serve_host(sock, request)
    except (Closed, OSError, ValueError) as e:
        if not isinstance(e, Closed):
            log_err("connection error: %r" % (e,))
    finally:
        try:
            sock.close()
        except OSError:
            pass


def serve_host(sock, request):
    if request == "host:version":
        okay(sock, b"%04x" % VERSION)
    elif request in ("host:devices", "host:devices-l"):
        rule = find_rule("fail", None, request)
        if rule:
            fail(sock, rule.get("message") or "closed")
            return
        with LOCK:
            text = "".join(device_line(p, request.endswith("-l")) for p in PHONES.values())
        rule = find_rule("listing", None, request)
        data = rule["output"] if rule else text.encode("utf-8")
        delay_for(None, request)
        okay(sock, data)
    elif request == "host:kill":
        okay(sock)
    elif request == "host:features" or request == "host:host-features":
        okay(sock, b"")
    elif request == "host:list-forward":
        with LOCK:
            text = "".join("%s tcp:%d tcp:%d\n" % (f.serial, f.local, f.remote) for f in FORWARDS.values())
        okay(sock, text.encode("utf-8"))
    elif request == "host:killforward-all":
        with LOCK:
            ports = list(FORWARDS)
        for p in ports:
            remove_forward(p)
        okay(sock)
        okay(sock)
    else:
        fail(sock, "unknown host service: " + request)


def serve_host_serial(sock, serial, svc, request):
    phone, error = pick_phone("serial:" + serial)
    if svc == "get-state":
        with LOCK:
            p = PHONES.get(serial)
        if p is None:
            fail(sock, "device '%s' not found" % serial)
        else:
            okay(sock, p.state.encode())
        return
    if phone is None:
        fail(sock, error)
        return
    if svc == "features":
        # No shell_v2 and no stat_v2: legacy shell and STAT are what this peer serves.
        okay(sock, b"cmd")
    elif svc == "get-serialno":
        okay(sock, serial.encode())
    elif svc.startswith("forward:") or svc.startswith("killforward:"):
        serve_forward(sock, phone, "host:" + svc)
    else:
        fail(sock, "unknown host service: " + request)


# ---------------------------------------------------------------- device services


def record(phone, text):
    with LOCK:
        phone.log.append(text)


def track(phone, *socks):
    """Counts the sockets among the phone's open streams; False (nothing counted) when the phone
    is being removed: a real server starts nothing for a device that went away."""
    with LOCK:
        if phone.removed:
            return False
        phone.streams.update(socks)
        return True


def untrack(phone, *socks):
    with LOCK:
        phone.streams.difference_update(socks)


def close_streams(socks):
    """Ends the streams as a real server does when their device goes away: the client reads the
    end at once."""
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_device(sock, phone, service):
    if not track(phone, sock):
        fail(sock, "device '%s' not found" % phone.serial)
        return
    try:
        serve_device_service(sock, phone, service)
    finally:
        untrack(phone, sock)


def serve_device_service(sock, phone, service):
    if service.startswith("host:"):
        record(phone, service)
        serve_forward(sock, phone, service)
        return
    record(phone, service)
    rule = find_rule("fail", phone.serial, service)
    if rule:
        fail(sock, rule.get("message") or "closed")
        return
    delay_for(phone.serial, service)
    if service.startswith("shell:"):
        okay(sock)
        rule = find_rule("output", phone.serial, service)
        if rule:
            sock.sendall(rule["output"])
            return
        run_shell(sock, phone, service[len("shell:"):])
    elif service == "sync:":
        okay(sock)
        serve_sync(sock, phone)
    else:
        fail(sock, "unknown device service: " + service)


def serve_forward(sock, phone, service):
    rule = find_rule("fail", phone.serial, service)
    if rule:
        okay(sock)
        fail(sock, rule.get("message") or "cannot bind listener")
        return
    if service.startswith("host:forward:"):
        spec = service[len("host:forward:"):]
        if spec.startswith("norebind:"):
            spec = spec[len("norebind:"):]
        try:
            local, remote = spec.split(";", 1)
            lport = int(local[len("tcp:"):]) if local.startswith("tcp:") else None
            rport = int(remote[len("tcp:"):]) if remote.startswith("tcp:") else None
        except ValueError:
            lport = rport = None
        if lport is None or rport is None:
            okay(sock)
            fail(sock, "cannot parse forward target '%s'" % spec)
            return
        chosen_port = lport == 0
        lport, error = add_forward(phone, lport, rport)
        okay(sock)
        if error:
            fail(sock, error)
        else:
            okay(sock)
            if chosen_port:
                # The server chose the local port: the client prints it.
                text = b"%d" % lport
                sock.sendall(b"%04x" % len(text) + text)
    elif service.startswith("host:killforward:"):
        spec = service[len("host:killforward:"):]
        lport = int(spec[len("tcp:"):]) if spec.startswith("tcp:") else -1
        okay(sock)
        if remove_forward(lport):
            okay(sock)
        else:
            fail(sock, "listener '%s' not found" % spec)
    else:
        fail(sock, "unknown host service: " + service)


class Forward:
    def __init__(self, serial, local, remote, listener):
        self.serial = serial
        self.local = local
        self.remote = remote
        self.listener = listener


def add_forward(phone, lport, rport):
    """Listens on 127.0.0.1:lport (a free port when 0) for the phone's port; (port, error)."""
    with LOCK:
        if phone.removed:
            return lport, "device '%s' not found" % phone.serial
        old = FORWARDS.get(lport) if lport else None
        if old is not None:
            old.serial, old.remote = phone.serial, rport
            return lport, None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", lport))
        listener.listen(16)
    except OSError as e:
        listener.close()
        return lport, "cannot bind listener: %s" % e.strerror
    lport = listener.getsockname()[1]
    fwd = Forward(phone.serial, lport, rport, listener)
    with LOCK:
        removed = phone.removed
        if not removed:
            FORWARDS[lport] = fwd
    if removed:
        listener.close()
        return lport, "device '%s' not found" % phone.serial
    threading.Thread(target=forward_accept_loop, args=(fwd,), daemon=True).start()
    return lport, None


def remove_forward(lport):
    with LOCK:
        fwd = FORWARDS.pop(lport, None)
    if fwd is None:
        return False
    try:
        fwd.listener.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    fwd.listener.close()
    return True


def forward_accept_loop(fwd):
    while not STOPPING.is_set():
        try:
            conn, _ = fwd.listener.accept()
        except OSError:
            return
        with LOCK:
            phone = PHONES.get(fwd.serial)
            target = phone.ports.get(fwd.remote) if phone else None
        if target is None:
            conn.close()  # nothing listens on that phone port
            continue
        try:
            up = socket.create_connection(("127.0.0.1", target), timeout=5)
            up.settimeout(None)
        except OSError:
            conn.close()
            continue
        if not track(phone, conn, up):
            conn.close()
            up.close()
            continue
        threading.Thread(target=pipe_bytes, args=(conn, up, phone), daemon=True).start()
        threading.Thread(target=pipe_bytes, args=(up, conn, None, phone), daemon=True).start()


def pipe_bytes(src, dst, phone=None, owner=None):
    """Copies src to dst; with a phone, also notes the 12-byte input packets (three
    little-endian 32-bit values) that go by, as the phone's agent receives them. The phone (or
    owner) counts both sockets among its streams until the copy ends."""
    owner = owner or phone
    pending = b""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if phone is not None:
                pending += data
                whole = len(pending) - len(pending) % 12
                packets = [list(struct.unpack_from("<iii", pending, i)) for i in range(0, whole, 12)]
                pending = pending[whole:]
                with LOCK:
                    phone.input.extend(packets)
            dst.sendall(data)
    except OSError:
        pass
    for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
        try:
            s.shutdown(how)
        except OSError:
            pass
    if owner is not None:
        untrack(owner, src, dst)


# ---------------------------------------------------------------- sync (push)


def sync_frame(sock):
    head = recv_exact(sock, 8)
    return head[:4], struct.unpack("<I", head[4:])[0]


def serve_sync(sock, phone):
    while True:
        ident, length = sync_frame(sock)
        if ident == b"QUIT":
            return
        if ident == b"STAT":
            path = recv_exact(sock, length).decode("utf-8", "replace")
            local = phone.local_path(path)
            try:
                st = os.stat(local) if local else None
            except OSError:
                st = None
            if st is None:
                sock.sendall(b"STAT" + struct.pack("<III", 0, 0, 0))
            else:
                sock.sendall(b"STAT" + struct.pack("<III", st.st_mode & 0xFFFFFFFF,
                                                   st.st_size & 0xFFFFFFFF, int(st.st_mtime)))
        elif ident == b"SEND":
            spec = recv_exact(sock, length).decode("utf-8", "replace")
            record(phone, "sync:SEND " + spec)
            receive_file(sock, phone, spec)
        else:
            if length and ident in (b"LIST", b"RECV", b"LST2", b"STA2"):
                recv_exact(sock, length)
            msg = ("unsupported sync request: " + ident.decode("ascii", "replace")).encode()
            sock.sendall(b"FAIL" + struct.pack("<I", len(msg)) + msg)
            return


def receive_file(sock, phone, spec):
    path, _, mode_text = spec.rpartition(",")
    try:
        mode = int(mode_text)
    except ValueError:
        path, mode = spec, 0o644
    local = phone.local_path(path)
    data = bytearray()
    mtime = 0
    while True:
        ident, length = sync_frame(sock)
        if ident == b"DATA":
            data += recv_exact(sock, length)
        elif ident == b"DONE":
            mtime = length
            break
        else:
            raise Closed()
    error = None
    if local is None:
        error = "remote path %s escapes the phone" % path
    else:
        rule = find_rule("fail", phone.serial, "push:" + path)
        if rule:
            error = rule.get("message") or "push refused"
    if error is None:
        try:
            if os.path.isdir(local):
                error = "remote %s is a directory" % path
            else:
                os.makedirs(os.path.dirname(local), exist_ok=True)
                write_replacing(local, data, mode & 0o777)
                os.utime(local, (mtime, mtime))
        except OSError as e:
            error = "remote couldn't create file: %s" % e.strerror
    if error is None:
        sock.sendall(b"OKAY" + struct.pack("<I", 0))
    else:
        msg = error.encode()
        sock.sendall(b"FAIL" + struct.pack("<I", len(msg)) + msg)


# ---------------------------------------------------------------- the phone's shell


def run_shell(sock, phone, command):
    try:
        words = shlex.split(command)
    except ValueError:
        words = command.split()
    if not words:
        return
    prog, args = words[0], words[1:]
    if prog == "getprop":
        if args:
            sock.sendall((phone.props.get(args[0], "") + "\n").encode("utf-8"))
        else:
            with LOCK:
                text = "".join("[%s]: [%s]\n" % kv for kv in sorted(phone.props.items()))
            sock.sendall(text.encode("utf-8"))
    elif prog == "ps":
        with LOCK:
            rows = [p.ps_row() for p in phone.processes if not args or any(p.matches(a) for a in args)]
        sock.sendall(("\n".join([PS_HEADER] + rows) + "\n").encode("utf-8"))
    elif prog == "kill":
        sock.sendall(shell_kill(phone, args).encode("utf-8"))
    elif prog == "chmod":
        sock.sendall(shell_chmod(phone, args).encode("utf-8"))
    elif prog == "echo":
        sock.sendall((" ".join(args) + "\n").encode("utf-8"))
    elif prog.startswith("/"):
        run_program(sock, phone, prog, args)
    else:
        sock.sendall(("/system/bin/sh: %s: not found\n" % prog).encode("utf-8"))


def end_process(phone, proc):
    with LOCK:
        if proc in phone.processes:
            phone.processes.remove(proc)
    if proc.child is not None:
        try:
            os.killpg(proc.child.pid, signal.SIGKILL)
        except OSError:
            pass


def shell_kill(phone, args):
    pids = [a for a in args if not a.startswith("-")]
    out = ""
    for text in pids:
        with LOCK:
            proc = next((p for p in phone.processes if str(p.pid) == text), None)
        if proc is None:
            out += "/system/bin/sh: kill: %s: No such process\n" % text
        else:
            end_process(phone, proc)
    return out


def shell_chmod(phone, args):
    if len(args) < 2:
        return "chmod: Needs 2 arguments\n"
    try:
        mode = int(args[0], 8)
    except ValueError:
        return "chmod: bad mode '%s'\n" % args[0]
    out = ""
    for path in args[1:]:
        local = phone.local_path(path)
        try:
            os.chmod(local, mode)
        except (OSError, TypeError):
            out += "chmod: %s: No such file or directory\n" % path
    return out


def run_program(sock, phone, prog, args):
    local = phone.local_path(prog)
    if local is None or not os.path.isfile(local):
        sock.sendall(("/system/bin/sh: %s: not found\n" % prog).encode("utf-8"))
        return
    if not os.access(local, os.X_OK):
        sock.sendall(("/system/bin/sh: %s: can't execute: Permission denied\n" % prog).encode("utf-8"))
        return
    base = posixpath.basename(prog)
    if base == "pkill":
        # The pushed tool is never run here: it would end this machine's processes.
        with LOCK:
            victims = [p for p in phone.processes if args and p.matches(args[0])]
        for p in victims:
            end_process(phone, p)
        return
    if base == "kavrid":
        run_agent(sock, phone, prog, local, args)
        return
    sock.sendall(("/system/bin/sh: %s: not supported by this phone\n" % prog).encode("utf-8"))


def die_with_parent():
    """In the agent's child: end it when this server goes away, however that happens."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def agent_argv(phone, local, args):
    """What the phone's kernel runs for the pushed launcher with these arguments: a script of the
    phone's shell (/system/bin/sh) runs in this machine's sh, anything else by itself."""
    argv = (phone.agent or [local]) + list(args)
    first = len(argv) - len(args)
    if args:
        try:
            argv[first] = str(phone.local_port(int(args[0])))
        except ValueError:
            pass
    if not phone.agent:
        try:
            with open(local, "rb") as f:
                if f.readline().strip() == b"#!/system/bin/sh":
                    argv = ["/bin/sh"] + argv
        except OSError:
            pass
    return argv


class PhoneGone(OSError):
    pass


# Runs the rest of the command line where /proc shows processes only: no /proc/net listings. A
# mount namespace of its own keeps this machine's /proc as it is.
HIDE_PROC_NET = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                 'mount -t proc -o subset=pid proc /proc || { echo "fake phone: cannot hide /proc/net"; exit 97; }; '
                 'exec "$@"', "hide-proc-net"]


def start_agent_process(phone, prog, local, args, stdout):
    """Starts the agent as the phone's shell would; PhoneGone when the phone is being removed
    (before the start, or while it started: then it is ended at once)."""
    if phone.removed:
        raise PhoneGone(errno.ENODEV, "device '%s' not found" % phone.serial)
    argv = agent_argv(phone, local, args)
    if phone.proc_net == "unreadable":
        argv = HIDE_PROC_NET + argv
    phone.start_input_peer()
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.STDOUT,
                             env=phone.shell_env(), cwd=os.path.dirname(local), start_new_session=True,
                             preexec_fn=die_with_parent)
    proc = PhoneProcess(next_pid(), prog, "shell", child=child)
    proc.argv = argv
    with LOCK:
        removed = phone.removed
        if not removed:
            phone.processes.append(proc)
    if removed:
        end_process(phone, proc)
        child.wait()
        if child.stdout is not None:
            child.stdout.close()
        raise PhoneGone(errno.ENODEV, "device '%s' not found" % phone.serial)
    return proc


def run_agent(sock, phone, prog, local, args):
    try:
        proc = start_agent_process(phone, prog, local, args, subprocess.PIPE)
    except PhoneGone:
        return  # its stream is being closed
    except OSError as e:
        sock.sendall(("/system/bin/sh: %s: %s\n" % (prog, e.strerror)).encode("utf-8"))
        return
    child = proc.child
    while True:
        data = os.read(child.stdout.fileno(), 65536)
        if not data:
            break
        try:
            sock.sendall(data)
        except OSError:
            # The shell's client went away: the agent's output has nowhere to go, as on a phone.
            break
    child.stdout.close()
    # Stay with the agent until it ends: its parent-death signal is bound to this thread.
    child.wait()
    with LOCK:
        if proc in phone.processes:
            phone.processes.remove(proc)


def watch_agent(phone, proc, log):
    """Waits for an agent started by the control command, as its shell would."""
    proc.child.wait()
    log.close()
    with LOCK:
        if proc in phone.processes:
            phone.processes.remove(proc)


# ---------------------------------------------------------------- control


def phone_or_error(msg):
    with LOCK:
        phone = PHONES.get(msg.get("serial", ""))
    if phone is None:
        raise KeyError("no phone with serial %r" % msg.get("serial"))
    return phone


def output_bytes(msg):
    if "hex" in msg:
        return bytes.fromhex(msg["hex"])
    return msg.get("output", "").encode("utf-8")


def handle_control(msg):
    """One control command; returns the answer's fields ("ok" is added by the caller).

    add_phone {serial, state?, sdk?, model?, release?, abi?, props?, env?, processes?, agent?}
    remove_phone {serial}                 as a real server when a device goes away: closes its
                                          open streams (shells, forwarded connections) and its
                                          forwards, ends its processes, and starts nothing more
                                          for it
    set_state {serial, state}             "device", "unauthorized", "offline", ...
    set_property {serial, key, value}     key "sdk"/"release"/"model"/"abi" or a property name
    set_env {serial, key, value}          environment of the agents the phone runs
    add_process {serial, name, pid?, user?, row?}  -> {pid}; row is the verbatim ps row
    fail {match, message?, serial?}       requests holding match fail ("push:<path>" for pushes,
                                          "host:devices" for the listing)
    garbage {match, serial?}              shell requests holding match print non-UTF-8 bytes
    output {match, output|hex, serial?}   shell requests holding match print exactly these bytes
    delay {match, seconds, serial?, times?}  requests holding match (host:devices included) are
                                          answered only after the delay; the answer is the one
                                          of the moment they arrived. times: how many requests
    listing {output|hex, times?}          "host:devices" answers these bytes instead of the phones
    clear_rules, clear_log, reset, ping
    dump                                  -> {log: {serial: [request, ...]}, host: [request, ...]}
    input {serial}                        -> {packets: [[type, a, b], ...]} sent to its forwarded ports
    phone {serial}                        -> {phone: {dir, ports, processes, props, env, ...}}
    forwards                              -> {forwards: [{serial, local, remote}]}
    configure {serial, display?, rotation?, override_size?, touch?, touch_protocol?,
               touch_layout?, screenrecord_limit?, screenrecord_unlimited?, screenrecord_mode?,
               screenrecord_stall?, screenrecord_keyint?, screenrecord_detail?, screencap_mode?,
               viewport_size?,
               unbound_touch_first?, monkey?, monkey_start_ms?, monkey_answer_ms?,
               monkey_event_ms?, screenrecord_buffer?, proc_net?}
                                          the phone's display ("720x1280", natural orientation),
                                          its rotation (0-3), an override size ("WxH", "" for
                                          none), its touch device ("writable", "readonly",
                                          "none"; never writable from Android 10 on; protocol
                                          "b" or "a"; listed alone, "panel", or after a paired
                                          watch's, "watch_first", or an emulator's other panels,
                                          "virtio_panels"), the longest run of screenrecord
                                          (--time-limit at most that; 0 for no limit when
                                          unlimited), whether it works ("normal") or never gives
                                          a picture ("silent", "mute", "garbage") or is killed
                                          mid-picture ("dies"), whether screencap works
                                          ("normal") or fails ("fails"), its writer's pauses between
                                          pieces ("N USEC [random]"), its keyframe interval in
                                          pictures, a busy screen (large pictures), an input
                                          viewport size that disagrees with wm size, a dumpsys
                                          that lists an unbound panel first, and its monkey
                                          ("normal", "none", "dies-after N" commands; its start
                                          and each answer in ms), its writer's stdio buffer in
                                          bytes (0: the pipe's block), and whether the agents it
                                          starts can read /proc/net/tcp ("readable",
                                          "unreadable")
    calls {serial}                        -> {calls: [[tool, arg, ...], ...]} the phone's tools
                                          that ran, with their arguments
    install {serial, files: {phone path: local file}}  copies files onto the phone (as pushes)
    start_agent {serial, args}            runs /data/local/tmp/kavrid with args as the phone's
                                          shell would -> {pid, log}; its output goes to log
    """
    cmd = msg.get("cmd")
    if cmd == "add_phone":
        with LOCK:
            if msg["serial"] in PHONES:
                raise KeyError("phone %r exists" % msg["serial"])
            phone = Phone(msg)
            PHONES[phone.serial] = phone
        return {"phone": phone.to_json()}
    if cmd == "remove_phone":
        # As a real server when a device goes away: its forwards and open streams (a running
        # shell, forwarded connections) are closed at once, and nothing starts for it any more.
        phone = phone_or_error(msg)
        with LOCK:
            del PHONES[phone.serial]
            phone.removed = True
            procs = list(phone.processes)
            streams = list(phone.streams)
            forwards = [port for port, f in FORWARDS.items() if f.serial == phone.serial]
        for port in forwards:
            remove_forward(port)
        close_streams(streams)
        for p in procs:
            end_process(phone, p)
        phone.stop_input_peer()
        return {}
    if cmd == "set_state":
        phone_or_error(msg).state = msg["state"]
        return {}
    if cmd == "set_property":
        phone = phone_or_error(msg)
        key = PROP_KEYS.get(msg["key"], msg["key"])
        with LOCK:
            phone.props[key] = str(msg["value"])
        phone.write_state()
        return {}
    if cmd == "set_env":
        phone = phone_or_error(msg)
        with LOCK:
            phone.env[msg["key"]] = str(msg["value"])
        if msg["key"] == "DISPLAY":
            phone.stop_input_peer()
        return {}
    if cmd == "add_process":
        phone = phone_or_error(msg)
        with LOCK:
            proc = phone.add_process(msg)
        return {"pid": proc.pid}
    if cmd == "fail":
        with LOCK:
            RULES.append({"kind": "fail", "match": msg["match"], "serial": msg.get("serial"),
                          "message": msg.get("message", "")})
        return {}
    if cmd in ("garbage", "output"):
        out = GARBAGE if cmd == "garbage" else output_bytes(msg)
        with LOCK:
            RULES.append({"kind": "output", "match": msg["match"], "serial": msg.get("serial"),
                          "output": out})
        return {}
    if cmd == "delay":
        with LOCK:
            RULES.append({"kind": "delay", "match": msg["match"], "serial": msg.get("serial"),
                          "seconds": float(msg["seconds"]), "times": msg.get("times")})
        return {}
    if cmd == "listing":
        with LOCK:
            RULES.append({"kind": "listing", "match": "host:devices", "serial": None,
                          "output": output_bytes(msg), "times": msg.get("times")})
        return {}
    if cmd == "clear_rules":
        with LOCK:
            RULES.clear()
        return {}
    if cmd == "dump":
        with LOCK:
            return {"log": {s: list(p.log) for s, p in PHONES.items()}, "host": list(HOST_LOG)}
    if cmd == "clear_log":
        with LOCK:
            HOST_LOG.clear()
            for p in PHONES.values():
                p.log.clear()
                p.input.clear()
        return {}
    if cmd == "input":
        phone = phone_or_error(msg)
        with LOCK:
            return {"packets": list(phone.input)}
    if cmd == "phone":
        phone = phone_or_error(msg)
        with LOCK:
            return {"phone": phone.to_json()}
    if cmd == "forwards":
        with LOCK:
            return {"forwards": [{"serial": f.serial, "local": f.local, "remote": f.remote}
                                 for f in FORWARDS.values()]}
    if cmd == "reset":
        # Back to no phones, no rules, no forwards and empty logs.
        with LOCK:
            serials = list(PHONES)
            ports = list(FORWARDS)
            RULES.clear()
            HOST_LOG.clear()
        for serial in serials:
            handle_control({"cmd": "remove_phone", "serial": serial})
        for p in ports:
            remove_forward(p)
        return {}
    if cmd == "configure":
        phone = phone_or_error(msg)
        phone.configure(msg)
        return {"phone": phone.to_json()}
    if cmd == "calls":
        phone = phone_or_error(msg)
        with open(phone.state_path("calls.log"), encoding="utf-8", errors="replace") as f:
            return {"calls": [line.split("\x1f") for line in f.read().split("\n") if line]}
    if cmd == "install":
        phone = phone_or_error(msg)
        for path, source in msg.get("files", {}).items():
            local = phone.local_path(path)
            if local is None:
                raise KeyError("path %r escapes the phone" % path)
            os.makedirs(os.path.dirname(local), exist_ok=True)
            shutil.copyfile(source, local)
            os.chmod(local, os.stat(source).st_mode & 0o777)
        return {}
    if cmd == "start_agent":
        phone = phone_or_error(msg)
        prog = PHONE_TMP + "/kavrid"
        local = phone.local_path(prog)
        log_path = os.path.join(phone.dir, "kavrid-%d.log" % next_pid())
        log = open(log_path, "wb")
        proc = start_agent_process(phone, prog, local, [str(a) for a in msg.get("args", [])], log)
        threading.Thread(target=watch_agent, args=(phone, proc, log), daemon=True).start()
        return {"pid": proc.pid, "real_pid": proc.child.pid, "log": log_path}
    if cmd == "ping":
        return {}
    raise KeyError("unknown control command %r" % cmd)


def accept_loop(server):
    while not STOPPING.is_set():
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=serve_connection, args=(conn,), daemon=True).start()


def adb_client_version():
    try:
        out = subprocess.run(["adb", "version"], capture_output=True, text=True, timeout=10).stdout
        first = out.splitlines()[0]
        return int(first.rsplit(".", 1)[1])
    except (OSError, IndexError, ValueError, subprocess.SubprocessError):
        return 41


def shutdown():
    STOPPING.set()
    with LOCK:
        phones = list(PHONES.values())
        ports = list(FORWARDS)
    for p in ports:
        remove_forward(p)
    for phone in phones:
        with LOCK:
            procs = list(phone.processes)
        for proc in procs:
            end_process(phone, proc)
        phone.stop_input_peer()


def main():
    global STATE_DIR, VERSION, TOOLS_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--config")
    parser.add_argument("--tools", default="")
    parser.add_argument("--version", type=int, default=0)
    opts = parser.parse_args()
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    STATE_DIR = os.path.abspath(opts.state_dir)
    TOOLS_DIR = os.path.abspath(opts.tools) if opts.tools else ""
    os.makedirs(STATE_DIR, exist_ok=True)
    VERSION = opts.version or adb_client_version()
    if opts.config:
        with open(opts.config) as f:
            for settings in json.load(f):
                phone = Phone(settings)
                PHONES[phone.serial] = phone

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", opts.port))
    server.listen(128)
    threading.Thread(target=accept_loop, args=(server,), daemon=True).start()
    control_lines.serve(server.getsockname()[1], handle_control)
    shutdown()
    server.close()


if __name__ == "__main__":
    main()
