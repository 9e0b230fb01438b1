"""The control channel the test peers (fake_adb.py, fake_usbmuxd.py) share with the test that
starts them: the first line on stdout is "PORT <n>"; after it every JSON line read on stdin is a
command and gets exactly one JSON line on stdout, the handler's fields with "ok": true, or
{"ok": false, "error": "..."} when the handler raised. {"cmd": "quit"} (answered) or the end of
stdin ends the channel."""

import json
import sys


def serve(port, handle_control):
    """Announces the port, then answers commands until quit or the end of stdin."""
    out = sys.stdout
    out.write("PORT %d\n" % port)
    out.flush()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            msg = json.loads(line)
            if msg.get("cmd") == "quit":
                out.write(json.dumps({"ok": True}) + "\n")
                out.flush()
                return
            answer = handle_control(msg)
            answer["ok"] = True
        except Exception as e:  # noqa: BLE001 - every command gets one answer line
            answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        out.write(json.dumps(answer) + "\n")
        out.flush()
