"""Running the real program for end-to-end tests and benchmarks.

Pieces, each stopped by `close()` (and by the `Stack` that owns them, even after a failure):
  Xvfb            a virtual X display on a free display number
  SignalingServer the test signaling server (tests/support/signaling_server.py) on 127.0.0.1
  Program         one copy of the program with its own data and runtime folders, and its
                  automation hook (ONDREL_TEST_DRIVER) through which `js()` runs script in the page

Every wait is bounded: `wait_until` polls with a deadline and fails with what it saw last.
Runs with /usr/bin/python3 and its standard library only.
"""

import ctypes
import ctypes.util
import json
import os
import select
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVER_SCRIPT = os.path.join(ROOT, "tests", "support", "signaling_server.py")
SYSTEM_PYTHON = "/usr/bin/python3"

# Bounds of the waits; generous, since the machine may be busy with builds. A start waits the
# longest: on two busy cores the web engine's first question to the shared X server (whether it
# offers OpenGL) was seen to take over a minute.
START_SECONDS = 120.0
STEP_SECONDS = 30.0
POLL_SECONDS = 0.05
STOP_SECONDS = 5.0
DRIVER_SECONDS = 30.0


class Timeout(AssertionError):
    pass


def wait_until(what, probe, seconds=STEP_SECONDS, every=POLL_SECONDS, describe=None):
    """Polls `probe()` until it gives a true value, which is returned; fails after `seconds`
    with what `describe()` (or the last probe) shows."""
    deadline = time.monotonic() + seconds
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() >= deadline:
            seen = describe() if describe else last
            raise Timeout(f"waited {seconds:.0f} s for {what}; seen: {seen!r}")
        time.sleep(every)


def own_home(home):
    """The variables that give a program started for a test `home` as its home: GTK, the web
    engine, Mesa and the browser write their settings and caches below these, and must not
    write the user's. HOME alone is not enough: Mesa finds the cache folder through the user's
    entry in the password database when XDG_CACHE_HOME is not set."""
    folders = {"XDG_CONFIG_HOME": "config", "XDG_CACHE_HOME": "cache", "XDG_STATE_HOME": "state"}
    env = {name: os.path.join(home, sub) for name, sub in folders.items()}
    for folder in env.values():
        os.makedirs(folder, mode=0o700, exist_ok=True)
    env["HOME"] = home
    return env


def stop_process(proc, seconds=STOP_SECONDS):
    """SIGTERM, then SIGKILL after `seconds`; reaps the process. Safe to call twice."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.send_signal(signal.SIGTERM)
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(seconds)
    except ProcessLookupError:
        pass


def descendants(pid):
    """The pids of every process below `pid` (children, their children, ...)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2 :].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def stop_process_tree(proc, seconds=STOP_SECONDS):
    """Stops `proc` as stop_process does, then kills the processes it started (the web view's
    helpers) that outlived it."""
    pids = descendants(proc.pid) if proc.poll() is None else []
    stop_process(proc, seconds)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_X_CLIENT_MESSAGE = 33
_libx11 = None


def _x11():
    global _libx11
    if _libx11 is None:
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(_XEvent)]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        lib.XFree.argtypes = [ctypes.c_void_p]
        lib.XGetAtomName.restype = ctypes.c_void_p
        lib.XGetAtomName.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        _libx11 = lib
    return _libx11


# Whom the X server runs as when the tests run as root: as root it writes its compiled keymaps
# into the system's /var/lib/xkb, as anyone else into the temporary folder.
NOBODY = 65534


def start_x_server(args, pass_fds):
    """Starts the X server, as nobody when the tests run as root and the machine lets it become
    nobody (a container may map no such user)."""
    options = dict(pass_fds=pass_fds, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if os.geteuid() == 0:
        try:
            return subprocess.Popen(args, user=NOBODY, group=NOBODY, extra_groups=[], **options)
        except OSError:
            pass
    return subprocess.Popen(args, **options)


class Xvfb:
    """A virtual X server on a display number that it picks itself (-displayfd)."""

    def __init__(self, width=1280, height=1024):
        read_end, write_end = os.pipe()
        self.proc = start_x_server(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"], [write_end])
        os.close(write_end)
        try:
            number = self._read_display(read_end)
        finally:
            os.close(read_end)
        self.display = f":{number}"

    def _read_display(self, fd):
        deadline = time.monotonic() + START_SECONDS
        text = b""
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.close()
                raise Timeout("Xvfb did not report its display")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 64)
                if not chunk:
                    self.close()
                    raise Timeout("Xvfb closed its display pipe")
                text += chunk
        return int(text.strip())

    def env(self):
        return {"DISPLAY": self.display}

    def screenshot(self, path):
        """The whole screen as PNG (ImageMagick's import)."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       check=False, timeout=STEP_SECONDS,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def read_clipboard(self):
        """The CLIPBOARD selection's text, or None when nobody owns it."""
        result = subprocess.run(["xclip", "-display", self.display, "-selection", "clipboard",
                                 "-o"], capture_output=True, timeout=STEP_SECONDS)
        return result.stdout.decode("utf-8") if result.returncode == 0 else None

    def write_clipboard(self, text):
        """Makes xclip own the CLIPBOARD selection with `text` (it serves it in the background
        until another client takes the selection)."""
        subprocess.run(["xclip", "-display", self.display, "-selection", "clipboard", "-i"],
                       input=text.encode("utf-8"), check=True, timeout=STEP_SECONDS,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def xdotool(self, *args):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                              timeout=STEP_SECONDS, check=True).stdout

    def _x_display(self):
        display = _x11().XOpenDisplay(self.display.encode())
        if not display:
            raise AssertionError(f"cannot open the display {self.display}")
        return display

    @staticmethod
    def _property(display, window, name):
        x = _x11()
        atom = x.XInternAtom(display, name.encode(), 0)
        kind, size, count, left = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        # Any type, up to 1 M items of 32 bits: far more than any hint or icon set needs.
        if x.XGetWindowProperty(display, int(window), atom, 0, 1 << 20, 0, 0, ctypes.byref(kind),
                                ctypes.byref(size), ctypes.byref(count), ctypes.byref(left),
                                ctypes.byref(data)) != 0:
            raise AssertionError(f"cannot read {name} of window {window}")
        try:
            if not data.value or size.value != 32:
                return None
            # Xlib hands 32-bit items over as C longs.
            return list((ctypes.c_long * count.value).from_address(data.value))
        finally:
            if data.value:
                x.XFree(data)

    def window_property(self, window, name):
        """A 32-bit property of the window (hints a window manager reads) as a list of numbers;
        None when the window does not have it."""
        display = self._x_display()
        try:
            return self._property(display, window, name)
        finally:
            _x11().XCloseDisplay(display)

    def window_atoms(self, window, name):
        """A property of the window that lists atoms, as their names."""
        x = _x11()
        display = self._x_display()
        try:
            names = []
            for atom in self._property(display, window, name) or []:
                text = x.XGetAtomName(display, atom)
                names.append(ctypes.string_at(text).decode())
                x.XFree(text)
            return names
        finally:
            x.XCloseDisplay(display)

    def close_window(self, window):
        """Asks the window to close, as a window manager does when its close button is pressed:
        a WM_DELETE_WINDOW client message (Xvfb runs no window manager of its own)."""
        x = _x11()
        display = self._x_display()
        try:
            event = _XEvent()
            event.xclient.type = _X_CLIENT_MESSAGE
            event.xclient.window = int(window)
            event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.xclient.data[1] = 0  # CurrentTime
            if not x.XSendEvent(display, int(window), 0, 0, ctypes.byref(event)):
                raise AssertionError(f"the close message to window {window} was not sent")
            x.XSync(display, 0)
        finally:
            x.XCloseDisplay(display)

    def close(self):
        stop_process(self.proc)


class SignalingServer:
    """The test signaling server; `port=0` lets it pick one. Restartable on the same port."""

    def __init__(self, port=0, log_path=None, extra_args=()):
        self.log_path = log_path
        self.extra_args = list(extra_args)
        self.proc = None
        self.port = port
        self.start()

    def start(self):
        log = open(self.log_path, "ab") if self.log_path else subprocess.DEVNULL
        args = [SYSTEM_PYTHON, SERVER_SCRIPT, "--port", str(self.port), "--max-seconds", "1800",
                *self.extra_args]
        # A port just freed by the previous run may still be refused for a moment.
        deadline = time.monotonic() + START_SECONDS
        while True:
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=log, text=True, bufsize=1)
            line = self._readline(START_SECONDS)
            if line and line.startswith("PORT "):
                break
            stop_process(self.proc)
            if time.monotonic() >= deadline:
                raise Timeout(f"the signaling server did not start: {line!r}")
            time.sleep(0.2)
        if log is not subprocess.DEVNULL:
            log.close()
        self.port = int(line.split()[1])

    def _readline(self, seconds):
        ready, _, _ = select.select([self.proc.stdout], [], [], seconds)
        return self.proc.stdout.readline().strip() if ready else None

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    def command(self, line):
        """One control command; its answer line ("OK ..." or "ERR ...")."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self._readline(STEP_SECONDS)
        if answer is None:
            raise Timeout(f"no answer from the signaling server to {line.split(' ')[0]}")
        return answer

    def online(self):
        answer = self.command("online")
        return [int(w) for w in answer.split()[1:]] if answer.startswith("OK") else []

    def close(self):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()  # the server stops at the end of its stdin
        except OSError:
            pass
        stop_process(self.proc)
        self.proc.stdout.close()
        self.proc = None


class DriverError(AssertionError):
    pass


class Program:
    """One copy of the program, with folders of its own below `home` and its automation hook."""

    def __init__(self, executable, display, home, name, server_url, extra_env=None,
                 log_dir=None, args=()):
        self.name = name
        self.home = home
        self.data_home = os.path.join(home, "data")
        self.runtime_dir = os.path.join(home, "runtime")
        for folder in (self.data_home, self.runtime_dir):
            os.makedirs(folder, mode=0o700, exist_ok=True)
            os.chmod(folder, 0o700)
        self.socket_path = os.path.join(home, "driver.sock")
        # A copy ended by a signal leaves its socket behind, and the hook never reuses a path.
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self.env = self.base_env(display, name, server_url)
        self.env["ONDREL_TEST_DRIVER"] = self.socket_path
        # A value of None takes the variable away (a desktop session's copy has NO_AT_BRIDGE
        # taken away and its bus given).
        for key, value in (extra_env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = value
        self.log_path = os.path.join(log_dir or home, f"{name}.stderr.log")
        self.executable = executable
        self.conn = None
        self.buffer = b""
        self.started_at = time.time()
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([executable, *args], env=self.env, cwd=home,
                                         stdout=log, stderr=log, start_new_session=True)

    def base_env(self, display, name, server_url):
        keep = ("PATH", "LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
        env = {k: os.environ[k] for k in keep if k in os.environ}
        env.update(own_home(self.home))
        env.update(DISPLAY=display, XDG_DATA_HOME=self.data_home,
                   XDG_RUNTIME_DIR=self.runtime_dir, COMPUTERNAME=name,
                   ONDREL_SERVER=server_url, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                   # Each copy its own session bus, so that nothing is shared between copies.
                   DBUS_SESSION_BUS_ADDRESS="disabled:")
        env.setdefault("LANG", "C.UTF-8")
        return env

    # --- the automation hook ---

    def connect_driver(self, seconds=START_SECONDS):
        def attempt():
            if self.proc.poll() is not None:
                raise DriverError(f"{self.name} ended with {self.proc.returncode} before its "
                                  f"driver socket appeared; see {self.log_path}")
            if not os.path.exists(self.socket_path):
                return None
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(self.socket_path)
            except OSError:
                sock.close()
                return None
            return sock

        self.conn = wait_until(f"the driver socket of {self.name}", attempt, seconds, 0.002)
        self.conn.settimeout(DRIVER_SECONDS)

    def js(self, body, seconds=DRIVER_SECONDS):
        """Runs `body` (the body of an async function) in the page; its JSON result."""
        self.js_send(body)
        return self.js_result(seconds)

    def js_send(self, body):
        """Starts `body` in the page without waiting for it (read its answer with js_result)."""
        if self.conn is None:
            self.connect_driver()
        self.conn.sendall(json.dumps(body).encode("utf-8") + b"\n")

    def js_result(self, seconds=DRIVER_SECONDS):
        self.conn.settimeout(seconds)
        while b"\n" not in self.buffer:
            try:
                chunk = self.conn.recv(65536)
            except socket.timeout:
                raise Timeout(f"{self.name}: no answer from the page in {seconds:.0f} s")
            if not chunk:
                raise DriverError(f"{self.name}: the driver connection closed; see {self.log_path}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        answer = json.loads(line)
        if not answer["ok"]:
            raise DriverError(f"{self.name}: the page script failed: {answer['error']}")
        return answer["value"]

    def disconnect_driver(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None
            self.buffer = b""

    # Elements are named by CSS selector ("#status-text").

    def text(self, selector):
        return self.js(f"return document.querySelector({json.dumps(selector)})?.textContent ?? null")

    def value(self, selector):
        return self.js(f"return document.querySelector({json.dumps(selector)})?.value ?? null")

    def visible(self, selector):
        """Shown: neither it nor an ancestor is hidden, and it takes up room."""
        return self.js(f"""
            const el = document.querySelector({json.dumps(selector)});
            if (!el || el.closest('[hidden]')) return false;
            const box = el.getBoundingClientRect();
            return box.width > 0 && box.height > 0;""")

    def click(self, selector):
        """A click on an enabled, visible control (fails otherwise, as a person could not)."""
        result = self.js(f"""
            const el = document.querySelector({json.dumps(selector)});
            if (!el) return 'missing';
            if (el.closest('[hidden]')) return 'hidden';
            if (el.disabled) return 'disabled';
            if (el.closest('[inert]')) return 'inert';
            el.click();
            return 'clicked';""")
        if result != "clicked":
            raise DriverError(f"{self.name}: cannot click {selector}: {result}")

    def focus(self, selector):
        ok = self.js(f"""
            const el = document.querySelector({json.dumps(selector)});
            if (!el || el.disabled || el.closest('[hidden]')) return false;
            el.focus();
            return document.activeElement === el;""")
        if not ok:
            raise DriverError(f"{self.name}: cannot focus {selector}")

    def type_text(self, selector, text):
        """Focuses a field and types `text` into it through the editing commands, one character
        at a time (each a real input event, as from the keyboard); gives the field's text."""
        self.focus(selector)
        return self.js(f"""
            const el = document.querySelector({json.dumps(selector)});
            for (const ch of {json.dumps(text)}) document.execCommand('insertText', false, ch);
            return el.value;""")

    def clear_field(self, selector):
        self.focus(selector)
        self.js(f"""
            const el = document.querySelector({json.dumps(selector)});
            el.select();
            document.execCommand('delete', false);""")

    def state(self):
        """A summary of what the page shows, for failure messages."""
        return self.js("""
            const t = (id) => document.getElementById(id)?.textContent;
            return {status: t('status-text'), id: t('id-digits'), call: t('call-title'),
                    notice: t('access-notice-text'), session: t('session-title'),
                    request: document.getElementById('request')?.hidden === false};""")

    def wait_text(self, selector, expected, seconds=STEP_SECONDS):
        """Waits until the element reads exactly `expected`."""
        wait_until(f"{selector} of {self.name} to read {expected!r}",
                   lambda: self.text(selector) == expected, seconds,
                   describe=lambda: self.text(selector))

    def wait_visible(self, selector, shown=True, seconds=STEP_SECONDS):
        wait_until(f"{selector} of {self.name} to be {'shown' if shown else 'hidden'}",
                   lambda: self.visible(selector) == shown, seconds, describe=self.state)

    def wait_js(self, what, body, seconds=STEP_SECONDS):
        """Waits until the script `body` gives a true value, and gives it."""
        return wait_until(f"{what} on {self.name}", lambda: self.js(body), seconds,
                          describe=self.state)

    # --- the X window ---

    def window_id(self, xvfb):
        """The X window of this copy, found by its process id."""
        def find():
            try:
                out = xvfb.xdotool("search", "--all", "--onlyvisible", "--pid", str(self.proc.pid),
                                   "--name", "Ondrel")
            except subprocess.CalledProcessError:  # nothing found yet
                return None
            ids = out.split()
            return ids[0] if ids else None
        return wait_until(f"the window of {self.name}", find)

    def close(self):
        self.disconnect_driver()
        stop_process_tree(self.proc)


class Stack:
    """Owns every piece started for a test, and closes them in reverse order."""

    def __init__(self):
        self.pieces = []
        self.tmp = tempfile.TemporaryDirectory(prefix="ondrel-e2e-")
        os.chmod(self.tmp.name, 0o700)

    def add(self, piece):
        self.pieces.append(piece)
        return piece

    def close(self):
        errors = []
        while self.pieces:
            try:
                self.pieces.pop().close()
            except Exception as e:  # keep closing the rest
                errors.append(e)
        self.tmp.cleanup()
        if errors:
            raise errors[0]
