#!/usr/bin/python3
"""Long-run memory of the program users run, left alone in the states that last.

    bench/long_run_figure.py [--build build/release] [--minutes 10]

The minutes may also come from ONDREL_LONG_RUN_MINUTES (an hour: 60); --minutes wins.

The release program (no automation hook), each copy under an Xvfb, a home and a data folder of
its own, all at once beside each other against the test signaling server on 127.0.0.1. The
states are reached with real X input (xdotool) and the server's control commands:
  online     online and untouched (the online dot's halo pulses)
  session    a request from the caller below, allowed: the session bar's elapsed time runs
  caller     the technician's copy in that session: it called and was answered
  calling    a call to another computer that does not answer (the server holds the connect):
             the calling indicator pulses
  offline    the server gone: the program retries on its timer and the footer follows it
  repeats    online, with the request dialog (its countdown running) and the copy button's
             feedback brought up over and over; the growth of the web process per cycle
RssAnon of the main process and of the web engine's processes is read every minute. It prints
the figures at 1 minute, at 10 and at the end, the growth from 1 minute and from 10 to the end
beside their goals, and the slope from minute 10 to the end (a least-squares line through the
readings, in kB/min): the engine frees in bursts, so a slow climb shows only over a long run.
CPU figures are a share of one core over the same time and noisy on a shared machine. It prints
the figures and never fails on a figure.

Screenshots of each state at the start and at the end go to artifacts/bench/long-run/.
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)
import ondrel_driver as drv  # noqa: E402
import program_figures as pf  # noqa: E402

GROWTH_MB_GOAL = 2.0
# Once settled, an hour in any state may add at most this much to a process.
SETTLED_GROWTH_MB_GOAL = 1.0
FIRST_READING_S = 60.0
READ_EVERY_S = 60.0
# The slope and the later growth are taken from this minute on, past the start's settling.
SETTLED_MINUTE = 10.0
DEFAULT_MINUTES = 10.0
MINUTES_VARIABLE = "ONDREL_LONG_RUN_MINUTES"
# xdotool's pause between keys, and between one step of the page and the next.
KEY_DELAY_MS = "80"
STEP_PAUSE_S = 1.5
TECHNICIAN_NAME = "Olavo"
REQUEST_FROM = 123456789
# Past the end of the run: the call stays unanswered throughout, and the servers, which stop by
# themselves, stay up through the start-up and the last reading.
OUTLAST_RUN_S = 900
# One cycle of the repeated states: the dialog shown, then cancelled by the caller, then the
# copy feedback (shown 2.4 s).
DIALOG_SHOWN_S = 2.5
COPY_SHOWN_S = 3.0
# The repeats are read every so many cycles: the engine's collector frees in bursts, so the
# series shows whether the web process levels off.
REPEATS_READ_EVERY = 10
MAIN = "ondrel"
WEB = "WebKitWebProcess"
NETWORK = "WebKitNetworkProcess"


def artifacts_dir():
    return os.path.join(ROOT, "artifacts", "bench", "long-run")


class Copy:
    """One copy of the release program on a display of its own."""

    def __init__(self, executable, stack, label, server):
        self.label = label
        self.x = stack.add(drv.Xvfb(800, 800))
        self.home = os.path.join(stack.tmp.name, label)
        data, runtime = os.path.join(self.home, "data"), os.path.join(self.home, "runtime")
        for folder in (self.home, data, runtime):
            os.makedirs(folder, mode=0o700, exist_ok=True)
        env = {k: os.environ[k] for k in ("PATH", "LANG", "LC_ALL") if k in os.environ}
        env.update(drv.own_home(self.home))
        env.update(DISPLAY=self.x.display, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=runtime,
                   COMPUTERNAME=f"PC-{label}", ONDREL_SERVER=server.url, GDK_BACKEND="x11",
                   NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS="disabled:")
        env.setdefault("LANG", "C.UTF-8")
        self.log_path = os.path.join(artifacts_dir(), f"{label}.stderr.log")
        before = set(server.online())
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([executable], env=env, cwd=self.home, stdout=log,
                                         stderr=log, start_new_session=True)
        stack.add(self)
        self.device_id = drv.wait_until(
            f"{label} to log in",
            lambda: self.alive() and next(iter(set(server.online()) - before), None),
            drv.START_SECONDS)
        self.window = drv.wait_until(f"the window of {label}", self.find_window)
        # The page is up once the program is online; give it its first frames.
        time.sleep(STEP_PAUSE_S)

    def alive(self):
        if self.proc.poll() is not None:
            raise drv.DriverError(f"{self.label} ended; see {self.log_path}")
        return True

    def find_window(self):
        try:
            out = self.x.xdotool("search", "--all", "--onlyvisible", "--pid",
                                 str(self.proc.pid), "--name", "Ondrel")
        except subprocess.CalledProcessError:
            return None
        return out.split()[0] if out.split() else None

    def keys(self, *keys):
        self.x.xdotool("windowfocus", "--sync", self.window)
        self.x.xdotool("key", "--delay", KEY_DELAY_MS, *keys)

    def type(self, text):
        self.x.xdotool("windowfocus", "--sync", self.window)
        self.x.xdotool("type", "--delay", KEY_DELAY_MS, text)

    def screenshot(self, name):
        self.x.screenshot(os.path.join(artifacts_dir(), f"{self.label}-{name}.png"))

    def processes(self):
        """{name: pid} of the main process and the web engine's helpers."""
        found = {MAIN: self.proc.pid}
        for pid in drv.descendants(self.proc.pid):
            # The kernel keeps the first 15 bytes of a process's name.
            name = pf.command_name(pid)
            for helper in (WEB, NETWORK):
                if helper.startswith(name):
                    found[helper] = pid
        return found

    def reading(self):
        """RssAnon (kB) by process name, and CPU ticks by process name."""
        pids = self.processes()
        ticks = pf.cpu_ticks(pids.values())
        return {name: pf.memory_kb(pid)[0] for name, pid in pids.items()}, \
            {name: ticks[pid] for name, pid in pids.items()}

    def close(self):
        drv.stop_process_tree(self.proc)


def incoming(session_id):
    return json.dumps({"t": "incoming", "session_id": session_id, "from": REQUEST_FROM,
                       "viewer_name": "Técnico de bancada", "ice_servers": []},
                      ensure_ascii=False)


def send(server, copy, text):
    answer = server.command(f"send {copy.device_id} {text}")
    if not answer.startswith("OK"):
        raise drv.DriverError(f"the server did not send to {copy.label}: {answer}")


class LongRun:
    def __init__(self, build, minutes):
        self.program = os.path.join(build, "app", "ondrel")
        self.seconds = minutes * 60
        self.copies = {}
        self.checks = {}
        self.repeats = {}

    # --- reaching the states ---

    def start_session(self, host, caller):
        """The caller asks for access and the person at the host allows it from the keyboard:
        the dialog takes the focus, Tab reaches "Recusar", then "Permitir acesso"."""
        self.call(caller, host.device_id)
        time.sleep(STEP_PAUSE_S)
        host.keys("Tab", "Tab", "Return")

    def hold_call(self, copy, target):
        """A call that the server holds unanswered throughout."""
        hold = int(self.seconds + OUTLAST_RUN_S)
        answer = self.server.command(f"hold-connect {copy.device_id} {hold}")
        if not answer.startswith("OK"):
            raise drv.DriverError(f"the server holds no connect: {answer}")
        self.call(copy, target)
        drv.wait_until("the call to reach the server", lambda: self.held() == 1)

    def call(self, copy, target):
        """The technician opens the access tab, gives his name, types the ID and calls."""
        copy.keys("Tab", "Right", "Tab")
        copy.type(TECHNICIAN_NAME)
        copy.keys("Return")
        time.sleep(STEP_PAUSE_S)
        copy.type(str(target))
        copy.keys("Return")

    def held(self):
        answer = self.server.command("held")
        return int(answer.split()[1]) if answer.startswith("OK") else -1

    def hangups(self, copy):
        answer = self.server.command(f"hangups {copy.device_id}")
        return int(answer.split()[1]) if answer.startswith("OK") else -1

    def repeat_cycle(self, copy, n):
        """The request dialog with its countdown, cancelled by the caller (its banner shows),
        then "Copiar" pressed again: focus went back to it when the dialog closed."""
        session = f"repete-{n}"
        send(self.repeat_server, copy, incoming(session))
        time.sleep(DIALOG_SHOWN_S)
        send(self.repeat_server, copy,
             json.dumps({"t": "hangup", "session_id": session, "reason": "ended"}))
        time.sleep(STEP_PAUSE_S)
        copy.keys("Return")
        time.sleep(COPY_SHOWN_S)

    def run_repeats(self, copy, until):
        """Cycles until `until` (monotonic), reading the web process every few cycles. Runs
        in its own thread, with a server of its own."""
        try:
            # Tab reaches the tab list, then the password's two buttons, then "Copiar".
            copy.keys("Tab", "Tab", "Tab", "Tab", "Return")
            time.sleep(COPY_SHOWN_S)
            n = 0
            self.repeats["series"] = []
            while time.monotonic() < until:
                self.repeat_cycle(copy, n)
                n += 1
                if n % REPEATS_READ_EVERY == 0:
                    self.repeats["series"].append(copy.reading()[0])
            self.repeats["cycles"] = n
        except Exception as e:
            self.repeats["error"] = f"{type(e).__name__}: {e}"

    # --- the run ---

    def run(self):
        os.makedirs(artifacts_dir(), exist_ok=True)
        stack = drv.Stack()
        try:
            log = os.path.join(artifacts_dir(), "server.stderr.log")
            lasting = ("--max-seconds", str(int(self.seconds + OUTLAST_RUN_S)))
            server = lambda: drv.SignalingServer(log_path=log, extra_args=lasting)  # noqa: E731
            self.server = stack.add(server())
            self.repeat_server = stack.add(server())
            gone_server = server()
            stack.add(gone_server)
            start = lambda label, server: Copy(self.program, stack, label, server)  # noqa: E731
            online = self.copies["online"] = start("online", self.server)
            session = self.copies["session"] = start("session", self.server)
            caller = self.copies["caller"] = start("caller", self.server)
            calling = self.copies["calling"] = start("calling", self.server)
            offline = self.copies["offline"] = start("offline", gone_server)
            repeats = start("repeats", self.repeat_server)
            self.start_session(session, caller)
            self.hold_call(calling, online.device_id)
            gone_server.close()
            began = time.monotonic()
            worker = threading.Thread(
                target=self.run_repeats, args=(repeats, began + self.seconds), daemon=True)
            worker.start()
            for copy in self.copies.values():
                copy.screenshot("start")
            print(f"  states reached: online {online.device_id}, session {session.device_id} "
                  f"<- caller {caller.device_id}, calling {calling.device_id} -> "
                  f"{online.device_id}, offline, repeats; reading every "
                  f"{READ_EVERY_S:.0f} s from {FIRST_READING_S:.0f} s to {self.seconds:.0f} s",
                  flush=True)
            readings = self.read_until(began)
            # A request not allowed would have ended after its minute and sent a hangup.
            self.checks["session allowed"] = \
                self.hangups(session) == 0 and self.hangups(caller) == 0
            self.checks["call still held"] = self.held() == 1
            self.checks["offline"] = online.device_id in self.server.online() and \
                offline.device_id not in self.server.online()
            for copy in self.copies.values():
                copy.screenshot("end")
            worker.join(drv.STEP_SECONDS + DIALOG_SHOWN_S + COPY_SHOWN_S + 2 * STEP_PAUSE_S)
            self.report(readings)
        finally:
            stack.close()

    def read_until(self, began):
        """[(minutes since the states were reached, {state: reading})], every READ_EVERY_S
        from FIRST_READING_S to the end of the run, the last at its end."""
        readings = []
        at = FIRST_READING_S
        while True:
            time.sleep(max(0.0, began + at - time.monotonic()))
            when = (time.monotonic() - began) / 60
            readings.append((when, {state: copy.reading() for state, copy in self.copies.items()}))
            if at >= self.seconds:
                return readings
            at = min(at + READ_EVERY_S, self.seconds)

    def report(self, readings):
        (start_min, first), (end_min, last) = readings[0], readings[-1]
        settled = [r for r in readings if r[0] >= SETTLED_MINUTE - 0.5]
        if len(settled) < 3:
            settled = readings
        settled_min, middle = settled[0]
        elapsed = (end_min - start_min) * 60
        for state in self.copies:
            (mem0, ticks0), (mem10, _), (mem1, ticks1) = first[state], middle[state], last[state]
            parts = []
            for name in (MAIN, WEB, NETWORK):
                if name not in mem0 or name not in mem1 or name not in mem10:
                    parts.append(f"{name} not found")
                    continue
                growth = (mem1[name] - mem0[name]) / 1024
                later = (mem1[name] - mem10[name]) / 1024
                slope = slope_kb_per_min([(m, r[state][0].get(name)) for m, r in settled])
                cpu = 100 * (ticks1[name] - ticks0[name]) / pf.CLK_TCK / elapsed
                verdict = later_verdict = ""
                if name != NETWORK:
                    met = growth <= GROWTH_MB_GOAL
                    verdict = " meets the goal" if met else " SHORT of the goal"
                    within = later <= SETTLED_GROWTH_MB_GOAL
                    later_verdict = " within the goal" if within else " PAST the goal"
                parts.append(f"{name} {mem0[name] / 1024:.1f} -> {mem10[name] / 1024:.1f} -> "
                             f"{mem1[name] / 1024:.1f} MB ({growth:+.1f} MB{verdict}; from minute "
                             f"{settled_min:.0f}: {later:+.1f} MB{later_verdict}, "
                             f"{slope:+.1f} kB/min; CPU {cpu:.2f} %)")
            print(f"  [{state}] RssAnon at {start_min:.0f}, {settled_min:.0f} and "
                  f"{end_min:.0f} min: " + "; ".join(parts), flush=True)
        if "error" in self.repeats:
            print(f"  [repeats] not measured: {self.repeats['error']}")
        elif len(self.repeats.get("series", [])) >= 2:
            series = self.repeats["series"]
            web = " ".join(f"{m.get(WEB, 0) / 1024:.1f}" for m in series)
            first, final = series[0], series[-1]
            print(f"  [repeats] {self.repeats['cycles']} cycles of the request dialog (countdown "
                  f"running, then cancelled: its banner) and the copy feedback; {WEB} RssAnon "
                  f"every {REPEATS_READ_EVERY} cycles (MB): {web}; {MAIN} "
                  f"{first.get(MAIN, 0) / 1024:.1f} -> {final.get(MAIN, 0) / 1024:.1f} MB",
                  flush=True)
        print("  checks: " + ", ".join(f"{k} {'yes' if v else 'NO'}"
                                        for k, v in self.checks.items()) +
              f"; goal: at most {GROWTH_MB_GOAL:.0f} MB of growth per process and state, and "
              f"at most {SETTLED_GROWTH_MB_GOAL:.0f} MB from minute {SETTLED_MINUTE:.0f}; "
              f"CPU over {elapsed:.0f} s is noisy while others build", flush=True)


def slope_kb_per_min(points):
    """The least-squares slope of (minute, kB) points, skipping missing readings."""
    points = [(m, kb) for m, kb in points if kb is not None]
    if len(points) < 2:
        return float("nan")
    mean_m = sum(m for m, _ in points) / len(points)
    mean_kb = sum(kb for _, kb in points) / len(points)
    spread = sum((m - mean_m) ** 2 for m, _ in points)
    if spread == 0:
        return float("nan")
    return sum((m - mean_m) * (kb - mean_kb) for m, kb in points) / spread


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--minutes", type=float,
                        default=float(os.environ.get(MINUTES_VARIABLE) or DEFAULT_MINUTES))
    args = parser.parse_args()
    bench = LongRun(os.path.abspath(args.build), max(args.minutes, 2 * FIRST_READING_S / 60))
    if not os.access(bench.program, os.X_OK):
        print(f"long-run figure skipped: not built: {bench.program}")
        return 0
    print(f"long-run figure ({bench.seconds / 60:.0f} min, the release program, states side by "
          f"side)", flush=True)
    try:
        bench.run()
    except Exception as e:
        print(f"long-run figure stopped: {type(e).__name__}: {e}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
