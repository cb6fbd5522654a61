#!/usr/bin/python3
"""What a hostile caller's flood costs the program: memory, log lines, and whether it still works.

    bench/flood_figure.py [--build build/e2e]

One real program under its own Xvfb, online against the test signaling server on 127.0.0.1. The
server sends a flood of "incoming" + "hangup" pairs whose session IDs are very long; the figure is
the growth of the program's main process (RssAnon, and its peak while the flood is read) and of
its standard error, and whether afterwards it is still online and shows a normal request. It
prints the figures and the goals beside them; it never fails on a figure.

Environment:
  ONDREL_FLOOD_PAIRS      incoming + hangup pairs (default 3000)
  ONDREL_FLOOD_ID_CHARS   characters of each session ID (default 20000)
"""

import argparse
import json
import os
import sys
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import ondrel_driver as drv  # noqa: E402

ONLINE = "Pronto. Só entra quem tiver seu ID e senha."
# Goals.
MEMORY_GROWTH_MB_GOAL = 30.0
STDERR_GROWTH_MB_GOAL = 1.0
# Quiet time before each reading, so that freed memory and pending writes settle.
SETTLE_SECONDS = 2.0
SAMPLE_SECONDS = 0.02


def env_int(name, default):
    try:
        return int(os.environ.get(name, default))
    except ValueError:
        return default


def rss_anon_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class PeakSampler:
    """The largest RssAnon of a process while it runs, sampled on a thread."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_anon_kb(pid)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(SAMPLE_SECONDS):
            self.peak = max(self.peak, rss_anon_kb(self.pid))

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def device_id(copy):
    return "".join(copy.js("return [...document.querySelectorAll('#id-digits .digit-box')]"
                           ".map((b) => b.textContent)"))


def normal_request(server, copy, device, seconds=drv.STEP_SECONDS):
    """A request with an ordinary session ID, ended by the caller once shown; the seconds from
    sending it to the page showing its dialog."""
    session = str(uuid.uuid4())
    incoming = json.dumps({"t": "incoming", "session_id": session, "from": 123456789,
                           "viewer_name": "Técnico depois da carga", "ice_servers": []},
                          ensure_ascii=False)
    sent = time.monotonic()
    answer = server.command(f"send {device} {incoming}")
    if not answer.startswith("OK"):
        raise drv.DriverError(f"the server did not send the request: {answer}")
    copy.wait_js("the request dialog", "return !document.getElementById('request').hidden",
                 seconds=seconds)
    shown = time.monotonic() - sent
    hangup = json.dumps({"t": "hangup", "session_id": session, "reason": "ended"})
    server.command(f"send {device} {hangup}")
    copy.wait_js("the dialog to close", "return document.getElementById('request').hidden")
    return shown


def online_copy(stack, build, name):
    """One real program under its own Xvfb, online against the test server, after one request
    (so that what showing one costs is in every reading); the server, the program, its ID."""
    x = stack.add(drv.Xvfb())
    server = stack.add(drv.SignalingServer())
    home = os.path.join(stack.tmp.name, "program")
    os.makedirs(home, mode=0o700, exist_ok=True)
    copy = stack.add(drv.Program(os.path.join(build, "app", "ondrel"), x.display, home, name,
                                 server.url, extra_env={"ASAN_OPTIONS": "detect_leaks=0"}))
    copy.connect_driver()
    copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
    device = device_id(copy)
    normal_request(server, copy, device)
    time.sleep(SETTLE_SECONDS)
    return server, copy, device


def measure(build, pairs, id_chars):
    stack = drv.Stack()
    try:
        server, copy, device = online_copy(stack, build, "flood")
        memory_before = rss_anon_kb(copy.proc.pid)
        stderr_before = os.path.getsize(copy.log_path)

        sampler = PeakSampler(copy.proc.pid)
        started = time.monotonic()
        answer = server.command(f"flood {device} {pairs} {id_chars}")
        sent = time.monotonic() - started
        if not answer.startswith("OK"):
            sampler.stop()
            raise drv.DriverError(f"the server did not flood: {answer}")
        # The program reads in order: once it shows this request, it has read the whole flood.
        normal_request(server, copy, device)
        handled = time.monotonic() - started
        peak = sampler.stop()
        time.sleep(SETTLE_SECONDS)
        memory_after = rss_anon_kb(copy.proc.pid)
        stderr_after = os.path.getsize(copy.log_path)
        online = copy.text("#status-text") == ONLINE and int(device) in server.online()
        alive = copy.proc.poll() is None
    finally:
        stack.close()
    return {
        "pairs": pairs, "id_chars": id_chars, "sent_s": sent, "handled_s": handled,
        "memory_before_mb": memory_before / 1024, "memory_after_mb": memory_after / 1024,
        "memory_growth_mb": (memory_after - memory_before) / 1024,
        "memory_peak_growth_mb": (peak - memory_before) / 1024,
        "stderr_growth_mb": (stderr_after - stderr_before) / (1024 * 1024),
        "stderr_growth_bytes": stderr_after - stderr_before,
        "online_after": online and alive, "answered_after": True,
    }


def goal_line(label, value, goal, fmt):
    """One summary line: the figure against its goal (smaller is better), or that it is missing."""
    if value is None:
        print(f"  {label}: not measured")
        return
    print(f"  {label}: {fmt.format(value)} (goal {fmt.format(goal)}) "
          f"{'meets the goal' if value <= goal else 'SHORT of the goal'}")


def figure_args(description, what):
    """The command line of a figure script: its arguments and the build folder, or None (and a
    line saying so) when the program is not built there."""
    parser = argparse.ArgumentParser(description=description.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "e2e"))
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if not os.access(os.path.join(build, "app", "ondrel"), os.X_OK):
        print(f"{what} skipped: the program is not built in {build}")
        return None
    return args, build


def main():
    taken = figure_args(__doc__, "flood figure")
    if taken is None:
        return 0
    args, build = taken
    pairs = env_int("ONDREL_FLOOD_PAIRS", 3000)
    id_chars = env_int("ONDREL_FLOOD_ID_CHARS", 20000)
    print(f"flood figure ({pairs} incoming + hangup pairs, session IDs of {id_chars} characters)",
          flush=True)
    try:
        result = measure(build, pairs, id_chars)
    except Exception as e:  # a figure that cannot be taken is reported, never fatal
        print(f"  not measured: {type(e).__name__}: {e}")
        result = {"error": f"{type(e).__name__}: {e}", "answered_after": False}
    else:
        print(f"  flood written by the server in {result['sent_s']:.1f} s, read and a normal "
              f"request shown {result['handled_s']:.1f} s after it began", flush=True)
        print(f"  main process RssAnon: {result['memory_before_mb']:.1f} MB before, "
              f"{result['memory_after_mb']:.1f} MB after", flush=True)

    print("\nSummary (goal → figure):")
    goal_line("flood: main process growth", result.get("memory_growth_mb"),
              MEMORY_GROWTH_MB_GOAL, "{:.1f} MB")
    goal_line("flood: main process peak growth", result.get("memory_peak_growth_mb"),
              MEMORY_GROWTH_MB_GOAL, "{:.1f} MB")
    goal_line("flood: standard error growth", result.get("stderr_growth_mb"),
              STDERR_GROWTH_MB_GOAL, "{:.3f} MB")
    online = result.get("online_after")
    print(f"  flood: still online afterwards: {'yes' if online else 'NO'}; a normal request "
          f"shown afterwards: {'yes' if result.get('answered_after') else 'NO'}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
