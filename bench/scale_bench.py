#!/usr/bin/python3
"""Runs the real application with N simulated phones and measures it (see bench/run-scale-bench).

Usage: scale_bench.py BUILD_DIR N [--seconds S] [--real 1,2] [--counts 1,2,4,...] [--lag 1,16,...]
                      [--size WxH] [--fps N] [--content phone|still|burst] [--before BUILD_DIR]
                      [--timeline S] [--screen WxH] [--probe CMD] [--wrap CMD]

Each run starts, in a private X server of its own, the application with ZORVEL_BENCH_FRAME_COUNTS=1
(per-phone frame counts every second) and Debian's adb client pointed at tests/peers/fake_adb.py
playing n phones. Replay runs feed every phone from a recorded phone-like stream (a feed of cards
with text scrolling under a playing video, bench/PhoneStream.h) of --size, played by
bench/replay_agent.py as a phone's own encoder sends it: a picture only when the screen changes
(--content phone: at --fps all the time; still: one picture, then a keep-alive once a second;
burst: 5 s at --fps, then 3 s still, and again), cheap, so small machines can simulate many
phones. Real runs give every phone its own Xvfb screen of --size with phonescreen --animate
--uneven and the phone agent behind the fake phone's screenrecord (tests/peers/fakephone), which
captures at up to 60 pictures a second and sends those that changed; with one phone they also
measure the lag from the phone's screen to its window (zv_bench_lag). Mixed runs (--lag) give the first phone a real agent and the
others the replaying one, and measure that phone's lag while the application carries all n.
With --before, every run is made twice, one right after the other: first with the application
of that other build (the code before a change), then with this one. Must run in a private network
namespace (the agents use the fixed ports 18858 and up).
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
BURST_FPS = 120  # a bursting phone's pictures a second (--bursting)
LINE_RE = re.compile(r"frames (\S+) received (\d+) decoded (\d+) painted (\d+) dropped (\d+)"
                     r"(?: passes (\d+) waiting (\d+) waited ([\d.]+) ([\d.]+))?")


class Run:
    def __init__(self):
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


def peak_rss(pid):
    """The most resident memory the process has had since it started (bytes)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def wakeups(pid):
    """Context switches so far of each thread of the process: {tid: (name, count)}. A thread that
    sleeps and is woken counts one; so does one that is preempted."""
    out = {}
    base = "/proc/%d/task" % pid
    for tid in os.listdir(base):
        try:
            with open("%s/%s/comm" % (base, tid)) as f:
                name = f.read().strip()
            count = 0
            with open("%s/%s/status" % (base, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        count += int(line.split()[1])
            out[tid] = (name, count)
        except OSError:
            pass
    return out


def wakeups_by_name(before, after, seconds):
    names = {}
    for tid, (name, count) in after.items():
        names[name] = names.get(name, 0) + (count - before.get(tid, (name, 0))[1]) / seconds
    return sorted(names.items(), key=lambda kv: -kv[1])


def run_once(app_build, tools, n, mode, opts, stream, burst_stream=None):
    work = tempfile.mkdtemp(prefix="zv-scale-")
    run = Run()
    try:
        app_display = run.xvfb(opts.screen + "x24")
        xserver = run.procs[-1]
        phones = []
        phone_displays = []
        for i in range(n):
            phone = {"serial": "BENCH%04d" % (i + 1), "model": "Bench Phone", "sdk": 23}
            if mode == "real" or (mode == "mixed" and i == 0):
                d = run.xvfb(opts.size + "x24")
                phone_displays.append(d)
                run.start([os.path.join(tools, "bin", "phonescreen"), "--display", d, "--animate", "--uneven"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                # The phone agent behind the fake phone's screenrecord, which captures the X
                # screen at up to 60 pictures a second and sends those that changed.
                phone["display"] = opts.size
                phone["env"] = {"DISPLAY": d}
            else:
                phone["agent"] = ["/usr/bin/python3", os.path.join(ROOT, "bench", "replay_agent.py")]
                phone["env"] = {"ZV_REPLAY_FILE": stream, "ZV_REPLAY_SIZE": opts.size, "ZV_REPLAY_FPS": str(opts.fps),
                               "ZV_REPLAY_CONTENT": opts.content}
                if burst_stream and sum(1 for p in phones if p.get("bursts")) < opts.bursting:
                    phone["bursts"] = True
                    phone["env"].update(ZV_REPLAY_FILE=burst_stream, ZV_REPLAY_FPS=str(BURST_FPS),
                                       ZV_REPLAY_CONTENT="burst")
            phones.append(phone)
        with open(os.path.join(work, "phones.json"), "w") as f:
            json.dump([{k: v for k, v in p.items() if k != "bursts"} for p in phones], f)
        bursting = {p["serial"] for p in phones if p.get("bursts")}
        os.makedirs(os.path.join(work, "adb"))
        adb = run.start(["/usr/bin/python3", os.path.join(ROOT, "tests", "peers", "fake_adb.py"), "--port", "0",
                         "--state-dir", os.path.join(work, "adb"), "--config", os.path.join(work, "phones.json"),
                         "--tools", os.path.join(tools, "fakephone")],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = adb.stdout.readline().split()[1]
        home = os.path.join(work, "home")
        runtime = os.path.join(work, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=home + "/state",
                   XDG_CACHE_HOME=home + "/cache", ADB_SERVER_SOCKET="tcp:127.0.0.1:" + port,
                   QT_QPA_PLATFORM="xcb", DISPLAY=app_display, ZORVEL_BENCH_FRAME_COUNTS="1")
        app = run.start(opts.wrap.split() + [os.path.join(app_build, "bin", "zorvel")], env=env,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        seconds_seen = []  # per second: {serial: (received, decoded, painted, dropped, passes, waiting, mean, max)}
        decoded_total = {}
        current = {}
        lock = threading.Lock()

        frames_log = open(opts.frames_log, "a") if opts.frames_log else None

        def reader():
            for line in app.stdout:
                if frames_log:
                    frames_log.write("%.3f %d %s %s" % (time.monotonic(), n, mode, line))
                    frames_log.flush()
                m = LINE_RE.match(line)
                if not m:
                    continue
                v = tuple(int(x) for x in m.groups()[1:5]) + tuple(
                    (float(x) if x is not None else None) for x in m.groups()[5:])
                with lock:
                    if m.group(1) in current:
                        seconds_seen.append(dict(current))
                        current.clear()
                    current[m.group(1)] = v
                    decoded_total[m.group(1)] = decoded_total.get(m.group(1), 0) + v[1]

        threading.Thread(target=reader, daemon=True).start()
        # Every phone streaming: each has decoded nearly a full second (a still or bursting
        # screen: its first picture).
        moving = opts.content == "phone" or mode == "real"
        need = 0.8 * min(opts.fps, 30) if moving else 1
        deadline = time.monotonic() + 40 + 3 * n
        while time.monotonic() < deadline:
            time.sleep(0.5)
            with lock:
                last = seconds_seen[-1] if seconds_seen else {}
                totals = dict(decoded_total)
            if moving and len(last) == n and all(v[1] >= need or k in bursting for k, v in last.items()):
                break
            if not moving and len(totals) == n and all(v >= need for v in totals.values()):
                break
            if app.poll() is not None:
                raise RuntimeError("the application ended")
        else:
            short = [p["serial"] for p in phones if (last.get(p["serial"], (0, 0))[1] if moving
                                                      else totals.get(p["serial"], 0)) < need]
            return {"n": n, "mode": mode, "error": "not every phone streamed (%d of %d short of %g: %s)" % (
                len(short), n, need, ", ".join(short[:4]) + (", ..." if len(short) > 4 else ""))}
        time.sleep(2)  # settle
        lag = None
        probe_note = ""
        measure_lag = mode == "mixed" or (mode == "real" and n == 1)
        if measure_lag:
            lagp = run.start([os.path.join(tools, "bin", "zv_bench_lag"), "--phone", phone_displays[0], "--app",
                              app_display, "--serial", phones[0]["serial"], "--seconds", str(opts.seconds)],
                             stdout=subprocess.PIPE, text=True)
        probep = None
        if opts.probe:
            probep = subprocess.Popen(["/bin/sh", "-c", opts.probe + ' "$@"', "probe", str(app.pid), str(n), mode],
                                      env=dict(os.environ, DISPLAY=app_display))
        with lock:
            first = len(seconds_seen)
        cpu0, rss0, _ = proc_stat(app.pid)
        xcpu0, _, _ = proc_stat(xserver.pid)
        woken0 = wakeups(app.pid)
        t0 = time.monotonic()
        rss_max = 0
        threads_max = 0
        next_mark = 0.0
        while time.monotonic() - t0 < opts.seconds:
            time.sleep(0.5)
            cpu, rss, threads = proc_stat(app.pid)
            rss_max = max(rss_max, rss)
            threads_max = max(threads_max, threads)
            elapsed = time.monotonic() - t0
            if opts.timeline and elapsed >= next_mark:
                print("      %7.0f s  RSS %7.1f MB  processor %8.2f s since start  threads %d"
                      % (elapsed, rss / 2**20, cpu - cpu0, threads))
                sys.stdout.flush()
                next_mark += opts.timeline
        cpu1, rss1, _ = proc_stat(app.pid)
        hwm = peak_rss(app.pid)
        xcpu1, _, _ = proc_stat(xserver.pid)
        woken1 = wakeups(app.pid)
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
        if not per_phone:
            return {"n": n, "mode": mode, "error": "no frame counts while measuring"}

        def mean(values):
            values = [x for x in values if x is not None]
            return sum(values) / len(values) if values else None

        # The bursting phones apart: the window columns are the others'.
        burst_seconds = [x for serial in bursting for x in per_phone.get(serial, [])]
        if len(per_phone) > len(bursting):
            for serial in bursting:
                per_phone.pop(serial, None)
        burst = None
        if burst_seconds:
            burst = {"decoded_max": max(x[1] for x in burst_seconds), "painted_max": max(x[2] for x in burst_seconds),
                     "dropped": sum(x[3] for x in burst_seconds),
                     "waiting": max((x[5] for x in burst_seconds if x[5] is not None), default=None),
                     "behind": max((x[7] for x in burst_seconds if x[7] is not None), default=None)}
        means = {s: [mean([x[k] for x in v]) for k in range(5)] for s, v in per_phone.items()}
        waiting_max = max((x[5] for v in per_phone.values() for x in v if x[5] is not None), default=None)
        waited_max = max((x[7] for v in per_phone.values() for x in v if x[7] is not None), default=None)
        painted_seconds = [(x[2], x[6]) for v in per_phone.values() for x in v if x[6] is not None and x[2]]
        waited_mean = (sum(p * w for p, w in painted_seconds) / sum(p for p, _ in painted_seconds)
                       if painted_seconds else None)
        real_painted = None
        if mode == "mixed" and n > 1:
            # The window columns stay those of the replaying phones, as in a replay run; the real
            # phone's own rate follows its lag.
            real_painted = means.pop(phones[0]["serial"], [0] * 5)[2]
        painted = sorted(m[2] for m in means.values())
        passes = sorted(m[4] for m in means.values() if m[4] is not None)
        cores = (cpu1 - cpu0) / elapsed
        woken = wakeups_by_name(woken0, woken1, elapsed)
        return {"n": n, "mode": mode, "windows": len(means), "real_painted": real_painted,
                "received_min": min(m[0] for m in means.values()),
                "decoded_min": min(m[1] for m in means.values()),
                "painted_min": painted[0], "painted_median": painted[len(painted) // 2],
                "passes_median": passes[len(passes) // 2] if passes else None,
                "waiting_max": waiting_max, "waited_mean": waited_mean, "waited_max": waited_max,
                "cores": cores, "cores_per_phone": cores / n, "rss_mb": rss_max / 2**20,
                "rss_per_phone_mb": rss_max / 2**20 / n, "rss_start_mb": rss0 / 2**20, "rss_end_mb": rss1 / 2**20,
                "threads": threads_max, "lag": lag, "probe_note": probe_note, "burst": burst,
                "wakeups": sum(v for _, v in woken), "woken": woken[:4], "xserver_cores": (xcpu1 - xcpu0) / elapsed,
                "rss_peak_mb": hwm / 2**20}
    finally:
        run.stop()
        shutil.rmtree(work, ignore_errors=True)


def fmt(value, pattern, missing="-"):
    return missing if value is None else pattern % value


def row(r, label):
    head = "%4d  %-6s %-6s" % (r["n"], r["mode"], label)
    if "error" in r:
        return head + "  " + r["error"]
    lag = r["lag"]
    lag_text = "%.0f / %.0f" % lag if isinstance(lag, tuple) else (lag or "-")
    if r.get("real_painted") is not None:
        lag_text += "  (its window %.1f painted/s)" % r["real_painted"]
    return head + "  %6.1f %6.1f %6.1f %6.1f %6s  %4s %5s %6s  %6.3f %7.4f  %6.0f %6.1f  %5d %7.0f  %s" % (
        r["received_min"], r["decoded_min"], r["painted_min"], r["painted_median"],
        fmt(r["passes_median"], "%.1f"), fmt(r["waiting_max"], "%d"), fmt(r["waited_mean"], "%.1f"),
        fmt(r["waited_max"], "%.1f"), r["cores"], r["cores_per_phone"], r["rss_mb"], r["rss_per_phone_mb"],
        r["threads"], r["wakeups"], lag_text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("n", type=int)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--real", default="1,2", help="phone counts run with real agents (lag); empty: none")
    ap.add_argument("--size", default="1080x2340", help="the phones' screen size (WxH)")
    ap.add_argument("--fps", type=float, default=None,
                    help="pictures a second while a screen moves (60; 120 for --content burst)")
    ap.add_argument("--content", default="phone", choices=("phone", "still", "burst"),
                    help="replaying phones: phone (moves all the time), still (one picture, then keep-alives), "
                         "burst (5 s moving, 3 s still, and again)")
    ap.add_argument("--bursting", type=int, default=0,
                    help="with --content phone: this many of the replaying phones burst instead (%d pictures a second "
                         "for 5 s, then 3 s still, and again); their figures are printed apart" % BURST_FPS)
    ap.add_argument("--before", default="",
                    help="build folder of the code before a change: each run is made with its application first, "
                         "then with this build's, one right after the other")
    ap.add_argument("--timeline", type=float, default=0,
                    help="print resident memory, processor time and threads every so many seconds of a run")
    ap.add_argument("--frames-log", default="",
                    help="file that gets every per-second line of frame counts the application prints, with the time")
    ap.add_argument("--screen", default="5120x1024",
                    help="size of the application's X screen; a window takes half its height when its phone "
                         "connects, so 1024 rows give the windows of a 1080p desktop")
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
    if opts.fps is None:
        opts.fps = 120.0 if opts.content == "burst" else 60.0
    if not re.fullmatch(r"\d+x\d+", opts.size):
        ap.error("--size must be WIDTHxHEIGHT")
    width, height = (int(v) for v in opts.size.split("x"))
    fps_text = "%g" % opts.fps
    frames = int(round(opts.fps * 10))  # ten seconds of the screen, then again
    stream = os.path.join(tempfile.gettempdir(), "zv-scale-stream-%s-%s.bin" % (opts.size, fps_text))
    subprocess.run([os.path.join(opts.build, "bin", "zv_bench_scale_stream"), stream, str(width), str(height),
                    str(frames), fps_text], check=True)
    burst_stream = None
    if opts.bursting and opts.content == "phone":
        burst_stream = os.path.join(tempfile.gettempdir(), "zv-scale-stream-%s-%d.bin" % (opts.size, BURST_FPS))
        subprocess.run([os.path.join(opts.build, "bin", "zv_bench_scale_stream"), burst_stream, str(width),
                        str(height), str(BURST_FPS * 10), str(BURST_FPS)], check=True)
    if opts.counts == "none":
        counts = []
    elif opts.counts:
        counts = sorted({int(c) for c in opts.counts.split(",") if c})
    else:
        counts = sorted({c for c in [1, 2, 4, 8, 12, 16, 24, 32, 48, 64] if c <= opts.n} | {opts.n})
    real = [int(c) for c in opts.real.split(",") if c and int(c) <= opts.n]
    mixed = sorted({int(c) for c in opts.lag.split(",") if c and 0 < int(c) <= opts.n})
    builds = [("before", opts.before), ("after", opts.build)] if opts.before else [("", opts.build)]
    print("cores %d; %g s measured per run; phones %s at %s pictures a second; replay: recorded phone-like stream, "
          "content %s; real: agent on Xvfb; mixed: one real phone, the others replaying%s"
          % (os.cpu_count(), opts.seconds, opts.size, fps_text, opts.content,
             "; each run with the build before, then this one" if opts.before else ""))
    print("   n  phones build    recv/s  dec/s paint/s paint/s passes  most  behind ms  app  CPU per   RSS  RSS per "
          "threads wake-ups  lag ms")
    print("                       (slowest window) (slowest)(median) /s   wait  mean   max  cores   phone    MB phone MB"
          "          /s       median / p90")
    sys.stdout.flush()
    results = []
    target = 0.97 * opts.fps
    for mode, ns in (("real", real), ("mixed", mixed), ("replay", counts)):
        for n in ns:
            for label, build in builds:
                r = run_once(build, opts.build, n, mode, opts, stream, burst_stream)
                r["label"] = label
                results.append(r)
                print(row(r, label))
                if r.get("probe_note"):
                    print("            lag probe: " + r["probe_note"])
                if r.get("burst"):
                    b = r["burst"]
                    print("            bursting phones (%d a second for 5 s, 3 s still, again): at most %d decoded and %d "
                          "painted in a second, %d dropped in all, at most %s waiting at once, screen at most %s ms "
                          "behind its stream" % (BURST_FPS, b["decoded_max"], b["painted_max"], b["dropped"],
                                                 fmt(b["waiting"], "%d"), fmt(b["behind"], "%.1f")))
                if "error" not in r:
                    print("            wake-ups a second by thread: " +
                          ", ".join("%s %.0f" % kv for kv in r["woken"]) +
                          "; RSS at start and end of the measurement %.1f, %.1f MB, highest since the start-up %.1f MB; "
                          "the X server %.3f cores"
                          % (r["rss_start_mb"], r["rss_end_mb"], r["rss_peak_mb"], r["xserver_cores"]))
                sys.stdout.flush()
    if opts.content == "phone":
        for label, _ in builds:
            holding = [r["n"] for r in results if r["mode"] == "replay" and r["label"] == label and "error" not in r
                       and r["painted_min"] >= target]
            print("%slargest n with every window painting >= %.1f a second (replay): %s"
                  % (label + ": " if label else "", target, max(holding) if holding else "none"))


if __name__ == "__main__":
    main()
