#!/usr/bin/env python3
"""Checks that each library of the tree sees only the folders it builds on.

For every case, a one-line source is compiled (syntax only) with the include flags of one of the
library's own sources, taken from compile_commands.json: the include of a folder the library
builds on must compile, the one of a folder it does not build on must fail as a missing file.

    layering_check.py COMPILER BUILD_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

# library folder, a header it may include, a header it must not see
CASES = [
    ("platform", "platform/Dispatch.h", "platform/ui/View.h"),
    ("core", "platform/Dispatch.h", "android/RunAdbCommend.h"),
    ("android", "core/Records.h", "stream/ZorvelVidoSocket.h"),
    ("stream", "agent/AgentProtocol.h", "agent/AgentServer.h"),
    ("ios", "platform/ui/View.h", "phone_window/ZVMainViewController.h"),
    ("phone_window", "ios/iKELDADevice.h", "app/ZVListenerViewController.h"),
]


def flags_of(commands, folder):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    prefix = os.path.join(root, folder) + "/"
    for entry in commands:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith(prefix) and "/" not in path[len(prefix):] and path.endswith(".cpp"):
            words = entry["command"].split() if "command" in entry else entry["arguments"]
            out, take_next = [], False
            for w in words:
                if take_next:
                    out.append(w)
                    take_next = False
                elif w in ("-isystem", "-I", "-D", "-include"):
                    out.append(w)
                    take_next = True
                elif w.startswith(("-I", "-D", "-std=")):
                    out.append(w)
            return entry["directory"], out
    return None, None


def compiles(compiler, directory, flags, header):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as probe:
        probe.write('#include "%s"\n' % header)
        probe.flush()
        run = subprocess.run([compiler, "-fsyntax-only", *flags, probe.name], cwd=directory,
                             capture_output=True, text=True)
        return run.returncode == 0, run.stderr


def main():
    compiler, build = sys.argv[1], sys.argv[2]
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    failed = 0
    for folder, allowed, forbidden in CASES:
        directory, flags = flags_of(commands, folder)
        if flags is None:
            print("%s: no compile command of its sources" % folder)
            failed += 1
            continue
        ok, err = compiles(compiler, directory, flags, allowed)
        if not ok:
            print("%s: cannot include %s, which it builds on:\n%s" % (folder, allowed, err))
            failed += 1
        ok, err = compiles(compiler, directory, flags, forbidden)
        if ok or ("%s: No such file" % forbidden) not in err:
            print("%s: includes %s, which it must not see%s" % (folder, forbidden, ("\n" + err) if err else ""))
            failed += 1
        else:
            print("%s: %s yes, %s no" % (folder, allowed, forbidden))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
