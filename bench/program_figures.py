#!/usr/bin/python3
"""Figures of the whole program, measured beside a bare GTK + WebKitGTK reference window.

    bench/program_figures.py [--build build/e2e] [--idle-only]

The build must carry the automation hook (the e2e preset: release flags with the hook).

Runs under its own Xvfb with the test signaling server on 127.0.0.1, for the web view's
hardware-acceleration policy at its default and at "never" (the program, which draws with "never",
runs the engine's default with ONDREL_HARDWARE_ACCELERATION=default; the reference takes --policy):
  start-up   process start to the first state drawn on the page (program) and to load-finished
             (reference); median of several runs, and their ratio
  memory     RssAnon and Pss of all processes (UI, web, network), idle and online, and the
             program's excess over the reference
  idle CPU   CPU time of all processes while idle and online, as a share of one core; also with
             both windows unmapped, and with the reduced-motion preference (no pulse)
  relay      the server sending "incoming" to the page drawing the request dialog (median, p99)
It prints the figures and the goals beside them; it never fails on a figure. --idle-only takes
just the idle CPU figures at the policy "never", the program's own.

Environment (shorter values for a quick run):
  ONDREL_BENCH_STARTS         start-up runs per program and policy (default 7)
  ONDREL_BENCH_IDLE_SECONDS   length of the idle measurement (default 60)
  ONDREL_BENCH_REQUESTS       relayed requests (default 100)
  ONDREL_BENCH_SETTLE_SECONDS wait after coming online before memory and idle (default 5)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import ondrel_driver as drv  # noqa: E402

ONLINE = "Pronto. Só entra quem tiver seu ID e senha."
CLK_TCK = os.sysconf("SC_CLK_TCK")
POLICIES = ("default", "never")
# Goals.
STARTUP_RATIO_GOAL = 1.25
EXTRA_PRIVATE_MB_GOAL = 10.0
# Online, with the online dot's endless pulse drawn; without the pulse (reduced motion); and with
# the window hidden, beyond the hidden reference window.
IDLE_CPU_PERCENT_GOAL = 6.0
IDLE_CPU_NO_PULSE_PERCENT_GOAL = 0.2
HIDDEN_EXTRA_CPU_PERCENT_GOAL = 0.3
RELAY_MEDIAN_MS_GOAL = 5.0

# Resolves with the wall-clock time (ms) of the first frame after the page first shows a state.
FIRST_STATE_DRAWN = """
const drawnAt = () => new Promise((r) => requestAnimationFrame(() => r(Date.now())));
const shown = () => (document.getElementById('status-text')?.textContent ?? '') !== '';
if (shown()) return {late: true, at: Date.now()};
await new Promise((resolve) => {
  const watch = new MutationObserver(() => { if (shown()) { watch.disconnect(); resolve(); } });
  watch.observe(document, {childList: true, subtree: true, characterData: true});
});
return {late: false, at: await drawnAt()};
"""

# Starts watching for the request dialog to be shown; the promise gives the times (ms since the
# epoch) of the DOM change and of the next frame.
WATCH_DIALOG = """
const overlay = document.getElementById('request');
if (!overlay.hidden) return false;
const now = () => performance.timeOrigin + performance.now();
window.__dialogDrawn = new Promise((resolve) => {
  const watch = new MutationObserver(() => {
    if (overlay.hidden) return;
    watch.disconnect();
    const changed = now();
    requestAnimationFrame(() => resolve({changed, frame: now()}));
  });
  watch.observe(overlay, {attributes: true, attributeFilter: ['hidden']});
});
return true;
"""
DIALOG_DRAWN = "return await window.__dialogDrawn"


def env_number(name, default, kind=float):
    try:
        return kind(os.environ.get(name, default))
    except ValueError:
        return kind(default)


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(share * len(ordered))) - 1))]


# --- /proc ---

def process_tree(pid):
    return [pid] + drv.descendants(pid)


def memory_kb(pid):
    """RssAnon (status) and Pss (smaps_rollup) of one process, in kB."""
    rss_anon = pss = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    rss_anon = int(line.split()[1])
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss_anon, pss


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_ticks(pids):
    """CPU time (user and system, in clock ticks) of each process, by pid."""
    ticks = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[pid] = int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            ticks[pid] = 0
    return ticks


def cpu_used(before, after):
    """Seconds of CPU per process between two readings; None for a process that ended."""
    return {pid: (after[pid] - ticks) / CLK_TCK if after.get(pid) else None
            for pid, ticks in before.items()}


def memory_of(pid):
    rows = [(command_name(p), *memory_kb(p)) for p in process_tree(pid)]
    return rows, sum(r[1] for r in rows), sum(r[2] for r in rows)


# --- the two windows ---

class Reference:
    def __init__(self, executable, root, display, home, policy, extra_env=None):
        self.home = home
        env = dict(os.environ, **drv.own_home(home))
        env.update(DISPLAY=display, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_RUNTIME_DIR=home, NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS="disabled:",
                   GDK_BACKEND="x11", **(extra_env or {}))
        env.pop("ONDREL_TEST_DRIVER", None)
        self.started = time.time()
        self.proc = subprocess.Popen(
            [executable, "--root", root, "--profile", os.path.join(home, "profile"),
             "--policy", policy], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)

    def wait_loaded(self):
        """Seconds from the process start to load-finished."""
        import select
        ready, _, _ = select.select([self.proc.stdout], [], [], drv.START_SECONDS)
        line = self.proc.stdout.readline().split() if ready else []
        if len(line) != 2 or line[0] != "loaded":
            raise drv.Timeout("the reference window did not report its load")
        return int(line[1]) / 1e6 - self.started

    def close(self):
        drv.stop_process_tree(self.proc)


def program_env(policy):
    env = {"ASAN_OPTIONS": "detect_leaks=0"}
    if policy == "default":
        env["ONDREL_HARDWARE_ACCELERATION"] = "default"
    return env


class Bench:
    def __init__(self, build, idle_only=False):
        self.idle_only = idle_only
        self.program = os.path.join(build, "app", "ondrel")
        self.reference = os.path.join(build, "bench", "reference", "reference_window")
        dist = os.path.join(ROOT, "ui", "dist")
        self.page_root = dist if os.path.exists(os.path.join(dist, "index.html")) else \
            os.path.join(ROOT, "app", "placeholder")
        self.starts = env_number("ONDREL_BENCH_STARTS", 7, int)
        self.idle_seconds = env_number("ONDREL_BENCH_IDLE_SECONDS", 60.0)
        self.requests = env_number("ONDREL_BENCH_REQUESTS", 100, int)
        self.settle = env_number("ONDREL_BENCH_SETTLE_SECONDS", 5.0)
        self.results = {}

    def missing(self):
        return [p for p in (self.program, self.reference) if not os.access(p, os.X_OK)]

    def run(self):
        stack = drv.Stack()
        try:
            self.x = stack.add(drv.Xvfb())
            self.server = stack.add(drv.SignalingServer())
            self.tmp = stack.tmp.name
            for policy in POLICIES:
                self.results[policy] = {}
                if self.idle_only and policy != "never":
                    continue
                if not self.idle_only:
                    self.section(policy, "start-up", self.measure_startup)
                self.section(policy, "idle", self.measure_idle)
                if not self.idle_only:
                    self.section(policy, "relay", self.measure_relay)
            # Both windows unmapped: the page must draw nothing then.
            self.section("never", "idle, hidden", self.measure_idle_hidden)
            # The page's endless pulse of the online dot, left out with reduced motion: what
            # idling costs without it.
            self.section("never", "idle, reduced motion", self.measure_idle_reduced_motion)
        finally:
            stack.close()

    def section(self, policy, name, measure):
        try:
            self.results[policy][name] = measure(policy)
        except Exception as e:  # a figure that cannot be taken is reported, never fatal
            self.results[policy][name] = {"error": f"{type(e).__name__}: {e}"}
            print(f"  [{policy}] {name}: not measured: {e}", flush=True)

    def folder(self, *parts):
        path = os.path.join(self.tmp, *parts)
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def reduced_motion_env(self):
        """A GTK configuration without animations, which the web view reports to the page as
        the reduced-motion preference."""
        config = self.folder("reduced-motion")
        os.makedirs(os.path.join(config, "gtk-3.0"), exist_ok=True)
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=false\n")
        return {"XDG_CONFIG_HOME": config}

    def start_program(self, policy, name="bench", reduced_motion=False):
        home = self.folder("program-" + policy)
        env = program_env(policy)
        if reduced_motion:
            env.update(self.reduced_motion_env())
        return drv.Program(self.program, self.x.display, home, name, self.server.url,
                           extra_env=env)

    # --- start-up ---

    def program_startup(self, policy):
        copy = self.start_program(policy)
        try:
            copy.connect_driver()
            drawn = copy.js(FIRST_STATE_DRAWN, drv.START_SECONDS)
            if drawn["late"]:
                raise drv.DriverError("the driver came after the first state was drawn")
            copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
            online = time.time() - copy.started_at
            return drawn["at"] / 1000 - copy.started_at, online
        finally:
            copy.close()

    def reference_startup(self, policy):
        ref = Reference(self.reference, self.page_root, self.x.display,
                        self.folder("reference-" + policy), policy)
        try:
            return ref.wait_loaded()
        finally:
            ref.close()

    def measure_startup(self, policy):
        # One run of each first to warm the caches; then alternate, so that both see the same load.
        self.program_startup(policy)
        self.reference_startup(policy)
        program, online, reference = [], [], []
        for _ in range(self.starts):
            drawn, up = self.program_startup(policy)
            program.append(drawn)
            online.append(up)
            reference.append(self.reference_startup(policy))
        result = {"program_ms": median(program) * 1000, "online_ms": median(online) * 1000,
                  "reference_ms": median(reference) * 1000, "runs": self.starts}
        result["ratio"] = result["program_ms"] / result["reference_ms"]
        print(f"  [{policy}] start-up: program {result['program_ms']:.0f} ms to the first state "
              f"drawn ({result['online_ms']:.0f} ms to online), reference "
              f"{result['reference_ms']:.0f} ms to load-finished, ratio {result['ratio']:.2f} "
              f"(median of {self.starts})", flush=True)
        return result

    # --- memory and idle CPU, both windows side by side ---

    def measure_idle_reduced_motion(self, policy):
        return self.measure_idle(policy, reduced_motion=True)

    def measure_idle_hidden(self, policy):
        return self.measure_idle(policy, hidden=True)

    def unmap(self, pid):
        """Unmaps the X windows of a process, as a minimized window is."""
        windows = drv.wait_until(
            f"the windows of {pid}",
            lambda: self.x.xdotool("search", "--all", "--onlyvisible", "--pid", str(pid),
                                   "--name", ".").split())
        for window in windows:
            self.x.xdotool("windowunmap", "--sync", window)

    def measure_idle(self, policy, reduced_motion=False, hidden=False):
        label = policy + (", reduced motion" if reduced_motion else "") + \
            (", hidden" if hidden else "")
        copy = self.start_program(policy, reduced_motion=reduced_motion)
        ref = Reference(self.reference, self.page_root, self.x.display,
                        self.folder("reference-" + policy), policy,
                        self.reduced_motion_env() if reduced_motion else None)
        try:
            copy.connect_driver()
            copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
            ref.wait_loaded()
            if hidden:
                self.unmap(copy.proc.pid)
                self.unmap(ref.proc.pid)
            time.sleep(self.settle)
            program_rows, program_anon, program_pss = memory_of(copy.proc.pid)
            ref_rows, ref_anon, ref_pss = memory_of(ref.proc.pid)
            program_pids, ref_pids = process_tree(copy.proc.pid), process_tree(ref.proc.pid)
            names = {p: command_name(p) for p in program_pids}
            reduced = copy.js("return matchMedia('(prefers-reduced-motion: reduce)').matches")
            visibility = copy.js("return document.visibilityState")
            copy.disconnect_driver()
            program_before, ref_before = cpu_ticks(program_pids), cpu_ticks(ref_pids)
            started = time.monotonic()
            time.sleep(self.idle_seconds)
            elapsed = time.monotonic() - started
            program_by_pid = cpu_used(program_before, cpu_ticks(program_pids))
            ref_by_pid = cpu_used(ref_before, cpu_ticks(ref_pids))
            program_after, ref_after = process_tree(copy.proc.pid), process_tree(ref.proc.pid)
            if None in program_by_pid.values() or set(program_after) != set(program_pids) or \
                    None in ref_by_pid.values() or set(ref_after) != set(ref_pids):
                raise drv.DriverError(
                    f"processes changed while idle: program {names} -> {program_after}, "
                    f"reference {ref_pids} -> {ref_after}; see {copy.log_path}")
            program_cpu, ref_cpu = sum(program_by_pid.values()), sum(ref_by_pid.values())
        finally:
            copy.close()
            ref.close()
        result = {
            "program": {"processes": program_rows, "rss_anon_kb": program_anon,
                        "pss_kb": program_pss, "cpu_s": program_cpu},
            "reference": {"processes": ref_rows, "rss_anon_kb": ref_anon, "pss_kb": ref_pss,
                          "cpu_s": ref_cpu},
            "idle_seconds": elapsed,
            "program_cpu_by_process": {names[p]: c for p, c in program_by_pid.items()},
            "reduced_motion": reduced,
            "visibility": visibility,
        }
        result["extra_rss_anon_mb"] = (program_anon - ref_anon) / 1024
        result["extra_pss_mb"] = (program_pss - ref_pss) / 1024
        result["program_cpu_percent"] = 100 * program_cpu / elapsed
        result["reference_cpu_percent"] = 100 * ref_cpu / elapsed
        result["extra_cpu_percent"] = \
            result["program_cpu_percent"] - result["reference_cpu_percent"]
        for who, rows in (("program", program_rows), ("reference", ref_rows)):
            parts = ", ".join(f"{n} {a / 1024:.1f}/{p / 1024:.1f}" for n, a, p in rows)
            print(f"  [{label}] memory of the {who} (RssAnon/Pss MB): {parts}", flush=True)
        print(f"  [{label}] memory: program {program_anon / 1024:.1f} MB RssAnon, "
              f"{program_pss / 1024:.1f} MB Pss; reference {ref_anon / 1024:.1f} MB, "
              f"{ref_pss / 1024:.1f} MB; excess {result['extra_rss_anon_mb']:.1f} MB RssAnon, "
              f"{result['extra_pss_mb']:.1f} MB Pss", flush=True)
        parts = ", ".join(f"{names[p]} {100 * c / elapsed:.2f} %"
                          for p, c in program_by_pid.items())
        print(f"  [{label}] idle CPU over {elapsed:.0f} s: program "
              f"{result['program_cpu_percent']:.3f} % of one core ({program_cpu:.2f} s: {parts}), "
              f"reference {result['reference_cpu_percent']:.3f} % ({ref_cpu:.2f} s); the page "
              f"was {visibility}", flush=True)
        return result

    # --- relay latency ---

    def measure_relay(self, policy):
        copy = self.start_program(policy, "bench-cliente")
        try:
            copy.connect_driver()
            copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
            device = "".join(copy.js("return [...document.querySelectorAll('#id-digits .digit-box')]"
                                     ".map((b) => b.textContent)"))
            frames, changes, control = [], [], []
            for _ in range(self.requests):
                session = str(uuid.uuid4())
                incoming = json.dumps({"t": "incoming", "session_id": session, "from": 123456789,
                                       "viewer_name": "Técnico de bancada", "ice_servers": []},
                                      ensure_ascii=False)
                if not copy.js(WATCH_DIALOG):
                    raise drv.DriverError("the dialog was already open")
                sent = time.time()
                answer = self.server.command(f"send {device} {incoming}")
                answered = time.time()
                if not answer.startswith("OK"):
                    raise drv.DriverError(f"the server did not send: {answer}")
                drawn = copy.js(DIALOG_DRAWN, drv.STEP_SECONDS)
                frames.append(drawn["frame"] - sent * 1000)
                changes.append(drawn["changed"] - sent * 1000)
                control.append((answered - sent) * 1000)
                hangup = json.dumps({"t": "hangup", "session_id": session, "reason": "ended"})
                self.server.command(f"send {device} {hangup}")
                copy.wait_js("the dialog to close",
                             "return document.getElementById('request').hidden")
        finally:
            copy.close()
        result = {"requests": self.requests, "frame_median_ms": median(frames),
                  "frame_p99_ms": percentile(frames, 0.99), "dom_median_ms": median(changes),
                  "dom_p99_ms": percentile(changes, 0.99), "control_median_ms": median(control)}
        print(f"  [{policy}] relay over {self.requests} requests: dialog drawn (next frame) "
              f"{result['frame_median_ms']:.2f} ms median, {result['frame_p99_ms']:.2f} ms p99; "
              f"DOM changed {result['dom_median_ms']:.2f} ms median, {result['dom_p99_ms']:.2f} "
              f"ms p99 (from the send command; its own round trip {result['control_median_ms']:.2f}"
              f" ms median)", flush=True)
        return result

    # --- summary ---

    def summary(self):
        print("\nSummary (goal → figure):")

        def get(policy, section, key):
            return self.results.get(policy, {}).get(section, {}).get(key)

        def line(label, value, goal, fmt, smaller_is_better=True):
            if value is None:
                print(f"  {label}: not measured")
                return
            ok = value <= goal if smaller_is_better else value >= goal
            print(f"  {label}: {fmt.format(value)} (goal {fmt.format(goal)}) "
                  f"{'meets the goal' if ok else 'SHORT of the goal'}")

        for policy in POLICIES:
            line(f"[{policy}] start-up ratio", get(policy, "start-up", "ratio"),
                 STARTUP_RATIO_GOAL, "{:.2f}x")
            line(f"[{policy}] private memory beyond the reference",
                 get(policy, "idle", "extra_rss_anon_mb"), EXTRA_PRIVATE_MB_GOAL, "{:.1f} MB")
            line(f"[{policy}] idle CPU online, pulse drawn",
                 get(policy, "idle", "program_cpu_percent"), IDLE_CPU_PERCENT_GOAL, "{:.3f} %")
            if get(policy, "idle", "reference_cpu_percent") is not None:
                print(f"    reference window in the same run: "
                      f"{get(policy, 'idle', 'reference_cpu_percent'):.3f} %")
        line("[never, hidden] idle CPU beyond the hidden reference",
             get("never", "idle, hidden", "extra_cpu_percent"), HIDDEN_EXTRA_CPU_PERCENT_GOAL,
             "{:.3f} %")
        hidden = self.results.get("never", {}).get("idle, hidden", {})
        if "program_cpu_percent" in hidden:
            print(f"    hidden: program {hidden['program_cpu_percent']:.3f} %, reference "
                  f"{hidden['reference_cpu_percent']:.3f} %, the page was {hidden['visibility']}")
        line("[never, reduced motion] idle CPU",
             get("never", "idle, reduced motion", "program_cpu_percent"),
             IDLE_CPU_NO_PULSE_PERCENT_GOAL, "{:.3f} %")
        for policy in POLICIES:
            line(f"[{policy}] relay latency median (dialog in the DOM)",
                 get(policy, "relay", "dom_median_ms"), RELAY_MEDIAN_MS_GOAL, "{:.2f} ms")
            line(f"[{policy}] relay latency median (next frame)",
                 get(policy, "relay", "frame_median_ms"), RELAY_MEDIAN_MS_GOAL, "{:.2f} ms")
        totals = {p: get(p, "idle", "program") for p in POLICIES}
        if all(totals.values()):
            saved = (totals["default"]["rss_anon_kb"] - totals["never"]["rss_anon_kb"]) / 1024
            cpu = {p: get(p, "idle", "program_cpu_percent") for p in POLICIES}
            start = {p: get(p, "start-up", "program_ms") for p in POLICIES}
            better = "never" if saved > 0 and cpu["never"] <= cpu["default"] * 1.5 + 0.05 else \
                "default"
            print(f"  hardware acceleration: \"never\" uses {saved:.1f} MB less private memory "
                  f"than the default, idle CPU {cpu['default']:.3f} % vs {cpu['never']:.3f} %, "
                  f"start-up {start['default'] or float('nan'):.0f} ms vs "
                  f"{start['never'] or float('nan'):.0f} ms: choose \"{better}\"")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "e2e"))
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--idle-only", action="store_true",
                        help="only the idle CPU figures, at the policy \"never\"")
    args = parser.parse_args()
    bench = Bench(os.path.abspath(args.build), args.idle_only)
    missing = bench.missing()
    if missing:
        print("program figures skipped: not built: " + ", ".join(missing))
        return 0
    print(f"program figures (start-up runs {bench.starts}, idle {bench.idle_seconds:.0f} s, "
          f"{bench.requests} relayed requests{', idle only' if bench.idle_only else ''})",
          flush=True)
    try:
        bench.run()
    except Exception as e:
        print(f"program figures stopped: {type(e).__name__}: {e}")
    bench.summary()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(bench.results, f, indent=2, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
