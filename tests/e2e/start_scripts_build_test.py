#!/usr/bin/env python3
"""How scripts/run and scripts/demo build, on a build folder of its own whose steps only sleep
and touch files (the real build's steps are the same ninja's): one line of progress that ends
when the build does; silence when there is nothing to do; the log of a failed build; Ctrl-C
stops the build, its running steps included, with no second build after it; and the demo asks
for everything it runs (the application, the phone's screen and the stand-in phone's tools), so
that it works after scripts/run alone, or on a fresh clone.

The demo's targets are then checked in the real build folder's graph: built from nothing, as on a
fresh clone, they make every file of the build folder that the demo runs.

    start_scripts_build_test.py ROOT BUILD
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = sys.argv[1]
REAL_BUILD = sys.argv[2]
TMP = tempfile.mkdtemp(prefix="zv-start-build-")
BUILD = os.path.join(TMP, "build")
ASKED = os.path.join(TMP, "asked")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


# The targets the scripts ask for, each one step that records that it was asked for; zorvel
# makes a program that says it started. "slow" steps take long enough to be seen, the stand-in
# phone's step fails or never ends when asked.
NINJA = """
rule step
  command = sleep 0.2 && mkdir -p {asked} && touch {asked}/$name $out
  description = $name
rule program
  command = sleep 0.2 && mkdir -p bin {asked} && touch {asked}/zorvel && printf '#!/bin/sh\\necho started\\n' >bin/zorvel && chmod +x bin/zorvel
  description = zorvel
rule hang
  command = sleep 300 && : {tmp}
  description = hang
rule fail
  command = echo compiler says boom && false
  description = fail
build one.o: step
  name = one
build two.o: step | one.o
  name = two
build bin/zorvel: program | one.o two.o
build zorvel: phony bin/zorvel
build phone.o: step
  name = zv_phonescreen
build zv_phonescreen: phony phone.o
build fake.o: {fake} | one.o
  name = zv_fakephone
build zv_fakephone: phony fake.o
"""


def make_build(fake="step"):
    subprocess.run(["rm", "-rf", BUILD, ASKED], check=True)
    os.makedirs(BUILD)
    with open(os.path.join(BUILD, "build.ninja"), "w") as f:
        f.write(NINJA.format(asked=ASKED, tmp=TMP, fake=fake))


def env():
    e = dict(os.environ, ZV_BUILD_DIR=BUILD, BUILD_DIR=BUILD, TMPDIR=TMP)
    e.pop("DISPLAY", None)
    return e


def run(args, timeout=120):
    p = subprocess.run(args, cwd=ROOT, env=env(), capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def asked():
    return sorted(os.listdir(ASKED)) if os.path.isdir(ASKED) else []


def leftovers():
    out = subprocess.run(["pgrep", "-f", "sleep 300 && : " + TMP], capture_output=True, text=True).stdout
    return out.split()


# scripts/run: says what a first start does, one progress line, then the program; a later start
# says nothing but what the program says.
make_build()
status, out, err = run([os.path.join(ROOT, "scripts/run")])
check(status == 0, "scripts/run on a new build ended with %d: %s" % (status, err))
check(out.startswith("zorvel: first start:"), "scripts/run did not say what a first start does: %r" % out)
check(out.rstrip().endswith("started"), "scripts/run did not start the program: %r" % out)
check(err.count("zorvel: building") == 1, "scripts/run's progress is not one line: %r" % err)
status, out, err = run([os.path.join(ROOT, "scripts/run")])
check((status, out, err) == (0, "started\n", ""), "a later start said more: %r %r" % (out, err))

# scripts/demo asks for the application, the phone's screen and the stand-in phone, and stops
# plainly when the build did not make what it runs (this build makes no phone screen).
make_build()
status, out, err = run([os.path.join(ROOT, "scripts/demo"), "1"])
check(asked() == ["one", "two", "zorvel", "zv_fakephone", "zv_phonescreen"], "the demo built %s" % asked())
demo_targets = [t for t in asked() if t.startswith("z")]
check(out.startswith("zorvel demo: first start:"), "the demo did not say what a first start does: %r" % out)
check(err.count("zorvel: building") == 1, "the demo's progress is not one line: %r" % err)
check(status == 1 and "the build made no " + BUILD + "/bin/phonescreen" in err,
      "the demo went on without what it runs: %d %r" % (status, err))

# A failed build shows its log and ends the script.
make_build(fake="fail")
status, out, err = run([os.path.join(ROOT, "scripts/demo"), "1"])
check(status == 1 and "compiler says boom" in err, "a failed build did not show why: %d %r" % (status, err))

# Ctrl-C while a step runs: the terminal's interrupt reaches the whole foreground group; the
# script stops the build, says so, and builds nothing more.
for script in ("scripts/run", "scripts/demo"):
    make_build(fake="hang")
    if script == "scripts/run":
        # scripts/run builds only zorvel: hang its second step instead.
        with open(os.path.join(BUILD, "build.ninja")) as f:
            text = f.read()
        with open(os.path.join(BUILD, "build.ninja"), "w") as f:
            f.write(text.replace("build two.o: step | one.o", "build two.o: hang | one.o"))
    errpath = os.path.join(TMP, "err")
    with open(errpath, "w") as errfile:
        p = subprocess.Popen([os.path.join(ROOT, script)], cwd=ROOT, env=env(), stdout=subprocess.DEVNULL,
                             stderr=errfile, start_new_session=True)
    deadline = time.time() + 60
    while time.time() < deadline and not leftovers():
        time.sleep(0.05)
    check(bool(leftovers()), script + ": the hanging step never started")
    os.killpg(p.pid, signal.SIGINT)
    try:
        status = p.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        status = "still running"
    with open(errpath) as f:
        err = f.read()
    check(status == 130, "%s after Ctrl-C: %s" % (script, status))
    check("zorvel: build stopped" in err, "%s did not say the build stopped: %r" % (script, err))
    check(err.count("zorvel: building") <= 1, "%s built again after Ctrl-C: %r" % (script, err))
    # The interrupted step is gone within moments of the script's end; the step left running
    # would sleep for minutes.
    deadline = time.time() + 10
    while time.time() < deadline and leftovers():
        time.sleep(0.05)
    check(not leftovers(), "%s left the build's step running: %s" % (script, leftovers()))
    for pid in leftovers():
        os.kill(int(pid), signal.SIGKILL)

# What the demo runs from the build folder: the application with its adb and agent, the phone's
# screen, and the stand-in phone's tools. Each comes from a command that building the demo's
# targets from nothing runs (ninja lists them all, whatever is built already).
DEMO_RUNS = ["bin/zorvel", "share/zorvel/adb", "share/zorvel/kavrid.zrv", "bin/phonescreen"] + [
    "fakephone/" + tool for tool in ("screenrecord", "screencap", "phone_input", "libfake_binfmt.so", "getprop",
                                     "wm", "dumpsys", "getevent", "input", "cmd", "monkey")]
commands = subprocess.run(["ninja", "-C", REAL_BUILD, "-t", "commands"] + demo_targets, capture_output=True,
                          text=True).stdout
for f in DEMO_RUNS:
    check(re.search(re.escape(f) + r"\b", commands) is not None,
          "building %s from nothing makes no %s" % (" ".join(demo_targets), f))

subprocess.run(["rm", "-rf", TMP])
if failures:
    sys.exit(1)
print("the start scripts build as they say")
