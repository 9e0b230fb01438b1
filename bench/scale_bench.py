#!/usr/bin/python3
"""Runs the real application with N simulated phones and measures it (see bench/run-scale-bench).

Usage: scale_bench.py BUILD_DIR N [--seconds S] [--real 1,2] [--counts 1,2,4,...] [--lag 1,16,...] [--screen WxH]
                      [--probe CMD] [--wrap CMD]

Each run starts, in a private X server of its own, the application with ZORVEL_BENCH_FRAME_COUNTS=1
(per-phone frame counts every second) and Debian's adb client pointed at tests/peers/fake_adb.py
playing n phones. Replay runs feed every phone from a recorded 720x1280 stream played at 30 fps by
bench/replay_agent.py (cheap, so small machines can simulate many phones); real runs give every
phone its own Xvfb screen with phonescreen --animate --uneven and the real agent; with one phone
they also measure the lag from the phone's screen to its window (zv_bench_lag). Mixed runs (--lag)
give the first phone a real agent and the others the replaying one, and measure that phone's lag
while the application carries all n. Must run in a private network namespace (the agents use the
fixed ports 18858 and up).
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


class Run:
    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def xvfb(self, geometry):
        r, w = os.pipe()
        p = self.start(["Xvfb", "-displayfd", str(w), "-screen", "0", geometry, "-nolisten", "tcp"],
                       pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            c = os.read(r, 1)
            if not c:
                raise RuntimeError("Xvfb did not start")
            num += c
        os.close(r)
        return ":" + num.decode().strip()

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    threads = int(fields[17])
    rss = int(fields[21]) * PAGE
    return cpu, rss, threads


def run_once(build, n, mode, seconds, stream, screen, probe=None, wrap=()):
    wrap = list(wrap)
    work = tempfile.mkdtemp(prefix="zv-scale-")
    run = Run(build, work)
    try:
        app_display = run.xvfb(screen + "x24")
        phones = []
        phone_displays = []
        for i in range(n):
            spec = {"serial": "BENCH%04d" % (i + 1), "model": "Bench Phone", "sdk": 23}
            if mode == "real" or (mode == "mixed" and i == 0):
                d = run.xvfb("720x1280x24")
                phone_displays.append(d)
                run.start([os.path.join(build, "bin", "phonescreen"), "--display", d, "--animate", "--uneven"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                spec["env"] = {"DISPLAY": d}
            else:
                spec["agent"] = ["/usr/bin/python3", os.path.join(ROOT, "bench", "replay_agent.py")]
                spec["env"] = {"ZV_REPLAY_FILE": stream, "ZV_REPLAY_SIZE": "720x1280", "ZV_REPLAY_FPS": "30"}
            phones.append(spec)
        with open(os.path.join(work, "phones.json"), "w") as f:
            json.dump(phones, f)
        os.makedirs(os.path.join(work, "adb"))
        adb = run.start(["/usr/bin/python3", os.path.join(ROOT, "tests", "peers", "fake_adb.py"), "--port", "0",
                         "--state-dir", os.path.join(work, "adb"), "--config", os.path.join(work, "phones.json"),
                         "--tools", os.path.join(build, "fakephone")],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = adb.stdout.readline().split()[1]
        home = os.path.join(work, "home")
        runtime = os.path.join(work, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=home + "/state",
                   XDG_CACHE_HOME=home + "/cache", ADB_SERVER_SOCKET="tcp:127.0.0.1:" + port,
                   QT_QPA_PLATFORM="xcb", DISPLAY=app_display, ZORVEL_BENCH_FRAME_COUNTS="1")
        app = run.start(wrap + [os.path.join(build, "bin", "zorvel")], env=env, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True)

        seconds_seen = []  # per second: {serial: (received, decoded, painted, dropped)}
        current = {}
        lock = threading.Lock()
        line_re = re.compile(r"frames (\S+) received (\d+) decoded (\d+) painted (\d+) dropped (\d+)")

        def reader():
            for line in app.stdout:
                m = line_re.match(line)
                if not m:
                    continue
                with lock:
                    if m.group(1) in current:
                        seconds_seen.append(dict(current))
                        current.clear()
                    current[m.group(1)] = tuple(int(v) for v in m.groups()[1:])

        threading.Thread(target=reader, daemon=True).start()
        # Every phone streaming: each has decoded nearly a full second.
        deadline = time.monotonic() + 40 + 3 * n
        while time.monotonic() < deadline:
            time.sleep(0.5)
            with lock:
                last = seconds_seen[-1] if seconds_seen else {}
            if len(last) == n and all(v[1] >= 25 for v in last.values()):
                break
            if app.poll() is not None:
                raise RuntimeError("the application ended")
        else:
            short = [p["serial"] for p in phones if last.get(p["serial"], (0, 0))[1] < 25]
            return {"n": n, "mode": mode, "error": "not every phone streamed (%d of %d; under 25 a second: %s)" % (
                sum(1 for v in last.values() if v[1] > 0), n,
                ", ".join(short[:4]) + (", ..." if len(short) > 4 else ""))}
        time.sleep(2)  # settle
        lag = None
        probe_note = ""
        measure_lag = mode == "mixed" or (mode == "real" and n == 1)
        if measure_lag:
            lagp = run.start([os.path.join(build, "bin", "zv_bench_lag"), "--phone", phone_displays[0], "--app",
                              app_display, "--serial", phones[0]["serial"], "--seconds", str(seconds)],
                             stdout=subprocess.PIPE, text=True)
        probep = None
        if probe:
            probep = subprocess.Popen(["/bin/sh", "-c", probe + ' "$@"', "probe", str(app.pid), str(n), mode],
                                      env=dict(os.environ, DISPLAY=app_display))
        with lock:
            first = len(seconds_seen)
        cpu0, _, _ = proc_stat(app.pid)
        t0 = time.monotonic()
        rss_max = 0
        threads_max = 0
        while time.monotonic() - t0 < seconds:
            time.sleep(0.5)
            _, rss, threads = proc_stat(app.pid)
            rss_max = max(rss_max, rss)
            threads_max = max(threads_max, threads)
        cpu1, _, _ = proc_stat(app.pid)
        elapsed = time.monotonic() - t0
        if probep:
            probep.wait()
        with lock:
            window = seconds_seen[first:]
        if measure_lag:
            out = lagp.communicate()[0]
            m = re.search(r"median ([\d.]+) ms p90 ([\d.]+) ms", out)
            lag = (float(m.group(1)), float(m.group(2))) if m else out.strip()
            probe_note = out.strip().partition("; ")[2] if m else ""
        per_phone = {}
        for sec in window:
            for serial, v in sec.items():
                per_phone.setdefault(serial, []).append(v)
        means = {s: [sum(x[k] for x in v) / len(v) for k in range(4)] for s, v in per_phone.items()}
        real_painted = None
        if mode == "mixed" and n > 1:
            # The window columns stay those of the replaying phones, as in a replay run; the real
            # phone's own rate follows its lag.
            real_painted = means.pop(phones[0]["serial"], [0] * 4)[2]
        painted = sorted(m[2] for m in means.values())
        cores = (cpu1 - cpu0) / elapsed
        return {"n": n, "mode": mode, "windows": len(means), "real_painted": real_painted,
                "received_min": min(m[0] for m in means.values()),
                "decoded_min": min(m[1] for m in means.values()),
                "painted_min": painted[0], "painted_median": painted[len(painted) // 2],
                "cores": cores, "cores_per_phone": cores / n, "rss_mb": rss_max / 2**20,
                "rss_per_phone_mb": rss_max / 2**20 / n, "threads": threads_max, "lag": lag,
                "probe_note": probe_note}
    finally:
        run.stop()
        shutil.rmtree(work, ignore_errors=True)


def row(r):
    if "error" in r:
        return "%4d  %-6s  %s" % (r["n"], r["mode"], r["error"])
    lag = r["lag"]
    lag_text = "%.0f / %.0f" % lag if isinstance(lag, tuple) else (lag or "-")
    if r.get("real_painted") is not None:
        lag_text += "  (its window %.1f painted/s)" % r["real_painted"]
    return "%4d  %-6s  %8.1f %8.1f %8.1f %8.1f  %6.2f %9.3f  %7.0f %8.1f  %7d  %s" % (
        r["n"], r["mode"], r["received_min"], r["decoded_min"], r["painted_min"], r["painted_median"],
        r["cores"], r["cores_per_phone"], r["rss_mb"], r["rss_per_phone_mb"], r["threads"], lag_text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("n", type=int)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--real", default="1,2", help="phone counts run with real agents (lag); empty: none")
    ap.add_argument("--screen", default="5120x1024",
                    help="size of the application's X screen; a window takes half its height when its phone "
                         "connects, so 1024 rows give the windows of a 1080p desktop (pictures about 252x440)")
    ap.add_argument("--probe", default="",
                    help="shell command run while each run is measured, given the application's process id, "
                         "n and the mode as arguments and DISPLAY set to its screen (perf record, /proc reads, "
                         "screenshots); the run waits for it")
    ap.add_argument("--wrap", default="",
                    help="command the application is started under (heaptrack); its figures are then the wrapper's")
    ap.add_argument("--counts", default="",
                    help="phone counts of the replay runs (default 1,2,4,8,12,16,24,32,... up to N; none: no replay run)")
    ap.add_argument("--lag", default="",
                    help="phone counts of mixed runs: the first phone real (its lag measured), the others replaying; "
                         "the window columns are the replaying phones'")
    opts = ap.parse_args()
    stream = os.path.join(tempfile.gettempdir(), "zv-scale-stream-720x1280.bin")
    subprocess.run([os.path.join(opts.build, "bin", "zv_bench_scale_stream"), stream, "720", "1280", "300"],
                   check=True)
    if opts.counts == "none":
        counts = []
    elif opts.counts:
        counts = sorted({int(c) for c in opts.counts.split(",") if c})
    else:
        counts = sorted({c for c in [1, 2, 4, 8, 12, 16, 24, 32, 48, 64] if c <= opts.n} | {opts.n})
    real = [int(c) for c in opts.real.split(",") if c and int(c) <= opts.n]
    mixed = sorted({int(c) for c in opts.lag.split(",") if c and 0 < int(c) <= opts.n})
    print("cores %d; %g s measured per run; replay: recorded 720x1280 stream at 30 fps; real: agent on Xvfb; "
          "mixed: one real phone, the others replaying" % (os.cpu_count(), opts.seconds))
    print("   n  phones  recv/s   dec/s  paint/s  paint/s   app CPU  CPU per   RSS MB  RSS per  threads  lag ms")
    print("                (slowest window)  (slowest) (median)  cores    phone            phone MB          median / p90")
    sys.stdout.flush()
    results = []
    for mode, ns in (("real", real), ("mixed", mixed), ("replay", counts)):
        for n in ns:
            r = run_once(opts.build, n, mode, opts.seconds, stream, opts.screen, opts.probe, opts.wrap.split())
            results.append(r)
            print(row(r))
            if r.get("probe_note"):
                print("            lag probe: " + r["probe_note"])
            sys.stdout.flush()
    holding = [r["n"] for r in results if r["mode"] == "replay" and "error" not in r and r["painted_min"] >= 29]
    best = max(holding) if holding else 0
    print("largest n with every window painting >= 29 fps (replay): %s" % (best or "none"))
    ok = [r for r in results if r["mode"] == "replay" and "error" not in r]
    if ok:
        top = max(ok, key=lambda r: r["n"])
        print("application CPU per phone at n=%d: %.3f cores; resident memory per phone: %.1f MB"
              % (top["n"], top["cores_per_phone"], top["rss_per_phone_mb"]))


if __name__ == "__main__":
    main()
