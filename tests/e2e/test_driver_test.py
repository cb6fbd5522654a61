#!/usr/bin/python3
"""The automation hook (ONDREL_TEST_DRIVER), hosted by the bare reference window under Xvfb.

Environment: ONDREL_REFERENCE_WINDOW, the reference window executable; ONDREL_PAGE_ROOT, the
page files it serves.
"""

import json
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ondrel_driver as drv  # noqa: E402

NOBODY = drv.NOBODY
# The hook's bound on one request line, without its newline (kMaxRequestBytes).
MAX_REQUEST_BYTES = 4 << 20


class Host:
    """The reference window with the hook at `socket_path` (none when it is None)."""

    def __init__(self, display, home, socket_path):
        env = {k: v for k, v in os.environ.items() if k != "ONDREL_TEST_DRIVER"}
        env.update(drv.own_home(os.path.join(home, "home")))
        env.update(DISPLAY=display, NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS="disabled:",
                   GDK_BACKEND="x11")
        if socket_path:
            env["ONDREL_TEST_DRIVER"] = socket_path
        self.log_path = os.path.join(home, "stderr.log")
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(
                [os.environ["ONDREL_REFERENCE_WINDOW"], "--root", os.environ["ONDREL_PAGE_ROOT"],
                 "--profile", os.path.join(home, "profile")],
                env=env, stdout=subprocess.PIPE, stderr=log, text=True)

    def stderr(self):
        with open(self.log_path) as f:
            return f.read()

    def alive(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"the reference window ended: {self.stderr()}")
        return True

    def wait_socket(self, path):
        drv.wait_until("the socket", lambda: self.alive() and os.path.exists(path),
                       drv.START_SECONDS)

    def wait_loaded(self):
        self.alive()
        line = self.proc.stdout.readline()  # the window prints one line when loaded, or ends
        assert line.startswith("loaded "), (line, self.stderr())

    def close(self):
        drv.stop_process_tree(self.proc)
        self.proc.stdout.close()


def hangs_up(sock, send):
    """Whether the hook closes `sock` while `send()` writes to it, or right after."""
    try:
        send()
        return sock.recv(100) == b""
    except (BrokenPipeError, ConnectionResetError):
        return True
    except socket.timeout:
        return False


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(drv.DRIVER_SECONDS)
    sock.connect(path)
    return sock


def ask(sock, raw_line):
    sock.sendall(raw_line)
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    return json.loads(data)


class TestDriverHook(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name in ("ONDREL_REFERENCE_WINDOW", "ONDREL_PAGE_ROOT"):
            if not os.environ.get(name):
                raise unittest.SkipTest(f"{name} is not set")
        if not os.path.exists(os.path.join(os.environ["ONDREL_PAGE_ROOT"], "index.html")):
            raise unittest.SkipTest("the page is not built")
        cls.stack = drv.Stack()
        try:
            cls.x = cls.stack.add(drv.Xvfb())
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def host(self, name, with_socket=True):
        home = os.path.join(self.stack.tmp.name, name)
        os.makedirs(home)
        path = os.path.join(home, "driver.sock") if with_socket else None
        host = self.stack.add(Host(self.x.display, home, path))
        return host, path

    def test_runs_script_in_the_page_and_answers_in_order(self):
        host, path = self.host("answers")
        host.wait_socket(path)
        sock = connect(path)
        # Sent before the page has loaded: it runs once the document is there.
        first = ask(sock, json.dumps("return location.href").encode() + b"\n")
        self.assertEqual(first, {"ok": True, "value": "ondrel://localhost/index.html"})
        cases = [
            ("return 1 + 1", {"ok": True, "value": 2}),
            ("return {a: [1, 'é'], b: null}", {"ok": True, "value": {"a": [1, "é"], "b": None}}),
            ("return undefined", {"ok": True, "value": None}),
            ("await new Promise((r) => setTimeout(r, 50)); return 'later'",
             {"ok": True, "value": "later"}),
            ("return document.getElementById('tab-receive').textContent",
             {"ok": True, "value": "Receber ajuda"}),
        ]
        for script, expected in cases:
            with self.subTest(script=script):
                self.assertEqual(ask(sock, json.dumps(script).encode() + b"\n"), expected)
        thrown = ask(sock, json.dumps("throw new Error('boom')").encode() + b"\n")
        self.assertFalse(thrown["ok"])
        self.assertIn("boom", thrown["error"])
        rejected = ask(sock, json.dumps("return Promise.reject(new Error('no'))").encode() + b"\n")
        self.assertFalse(rejected["ok"])
        # A line that is not a JSON string is refused, and the connection goes on.
        for bad in (b"return 1\n", b"[\"return 1\"]\n", b"\"unterminated\n"):
            with self.subTest(bad=bad):
                answer = ask(sock, bad)
                self.assertEqual(answer["ok"], False)
        self.assertEqual(ask(sock, b"\"return 3\"\n"), {"ok": True, "value": 3})
        # Two connections at once, each answered.
        other = connect(path)
        self.assertEqual(ask(other, b"\"return 'other'\"\n"), {"ok": True, "value": "other"})
        other.close()
        self.assertEqual(ask(sock, b"\"return 4\"\n"), {"ok": True, "value": 4})
        sock.close()
        # The socket is the owner's alone, and goes with the program.
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        host.close()
        self.assertFalse(os.path.exists(path))

    def test_a_request_line_beyond_the_bound_ends_the_connection_unread(self):
        host, path = self.host("bound")
        host.wait_socket(path)
        # A line of exactly the bound is still served.
        script = "return 'ok' /*"
        script += "x" * (MAX_REQUEST_BYTES - len(json.dumps(script + "*/")))
        script += "*/"
        line = json.dumps(script).encode()
        self.assertEqual(len(line), MAX_REQUEST_BYTES)
        sock = connect(path)
        self.assertEqual(ask(sock, line + b"\n"), {"ok": True, "value": "ok"})
        # One byte more, and no newline yet: the hook hangs up without waiting for the rest.
        self.assertTrue(hangs_up(sock, lambda: sock.sendall(b'"' + b"y" * MAX_REQUEST_BYTES)),
                        "the hook waited for the rest of a line past its bound")
        sock.close()
        # Data that never ends a line: the hook stops reading once past the bound.
        endless = connect(path)

        def send_endlessly():
            for _ in range(4 * MAX_REQUEST_BYTES // 65536):
                endless.sendall(b"z" * 65536)

        self.assertTrue(hangs_up(endless, send_endlessly),
                        "the hook kept reading a line past its bound")
        endless.close()
        # Others are still served.
        sock = connect(path)
        self.assertEqual(ask(sock, b"\"return 6\"\n"), {"ok": True, "value": 6})
        sock.close()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to connect as another user")
    def test_another_user_is_turned_away(self):
        host, path = self.host("peer")
        host.wait_socket(path)
        # Let the other user reach the socket, so that the hook itself decides.
        os.chmod(path, 0o666)
        for folder in (os.path.dirname(path), self.stack.tmp.name):
            os.chmod(folder, 0o711)
        self.addCleanup(os.chmod, self.stack.tmp.name, 0o700)
        probe = ("import json, os, socket, sys\n"
                 f"os.setgid({NOBODY}); os.setuid({NOBODY})\n"
                 "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.settimeout(20)\n"
                 "s.connect(sys.argv[1])\n"
                 "try:\n"
                 "  s.sendall(json.dumps('return 1').encode() + b'\\n')\n"
                 "  data = s.recv(100)\n"
                 "except OSError:  # closed by the hook before or after the request\n"
                 "  data = b''\n"
                 "print(repr(data))\n")
        result = subprocess.run([drv.SYSTEM_PYTHON, "-c", probe, path], capture_output=True,
                                text=True, timeout=drv.STEP_SECONDS)
        self.assertEqual(result.stdout.strip(), "b''", result.stderr)
        # The owner is still served.
        sock = connect(path)
        self.assertEqual(ask(sock, b"\"return 5\"\n"), {"ok": True, "value": 5})
        sock.close()

    def test_off_without_the_variable(self):
        host, _ = self.host("off", with_socket=False)
        host.wait_loaded()
        home = os.path.join(self.stack.tmp.name, "off")
        self.assertEqual(sorted(os.listdir(home)), ["home", "profile", "stderr.log"])

    def test_a_path_in_use_leaves_it_alone_and_the_window_runs(self):
        home = os.path.join(self.stack.tmp.name, "taken")
        os.makedirs(home)
        path = os.path.join(home, "driver.sock")
        with open(path, "w") as f:
            f.write("keep me")
        host = self.stack.add(Host(self.x.display, home, path))
        host.wait_loaded()
        with open(path) as f:
            self.assertEqual(f.read(), "keep me")
        host.close()
        self.assertIn("test driver off", host.stderr())
        with open(path) as f:
            self.assertEqual(f.read(), "keep me")


if __name__ == "__main__":
    unittest.main(verbosity=2)
