#!/usr/bin/python3
"""The real program's page cannot lead its window away from the program's own origin.

A script in the page (run through the automation hook, as a hostile script there would) tries
to move the top frame to a loopback HTTP server, to open windows and to load that server in a
frame. The server must never be asked for anything, the window must keep showing the program's
page with its bridge, and no second window may appear.

Environment: ONDREL_EXECUTABLE, the program to run (required; a build with the hook).
"""

import http.server
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ondrel_driver as drv  # noqa: E402

ONLINE = "Pronto. Só entra quem tiver seu ID e senha."
OWN_PAGE = "ondrel://localhost/index.html"
# How long the page is given to reach the server before the way counts as shut (an allowed load
# starts within milliseconds).
REACH_SECONDS = 1.5


class Recorder(http.server.ThreadingHTTPServer):
    """An HTTP server on 127.0.0.1 that notes every request it gets."""

    def __init__(self):
        self.paths = []
        self.seen = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):  # noqa: N805
                self.paths.append(handler.path)
                self.seen.set()
                body = b"<!doctype html><title>fora</title><p id='away'>fora</p>"
                handler.send_response(200)
                handler.send_header("Content-Type", "text/html")
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            do_POST = do_GET

            def log_message(handler, *args):  # noqa: N805
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def reached(self, seconds):
        return self.seen.wait(seconds)

    def close(self):
        self.shutdown()
        self.server_close()


class PageBoundary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        executable = os.environ.get("ONDREL_EXECUTABLE")
        if not executable or not os.access(executable, os.X_OK):
            raise unittest.SkipTest("ONDREL_EXECUTABLE does not name the program")
        cls.stack = drv.Stack()
        try:
            cls.x = cls.stack.add(drv.Xvfb())
            cls.server = cls.stack.add(drv.SignalingServer())
            cls.web = cls.stack.add(Recorder())
            home = os.path.join(cls.stack.tmp.name, "copy")
            os.makedirs(home, mode=0o700)
            cls.copy = cls.stack.add(drv.Program(
                executable, cls.x.display, home, "PC-Limite", cls.server.url,
                extra_env={"ASAN_OPTIONS": "detect_leaks=0"}))
            cls.copy.connect_driver()
            cls.copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
            cls.window = cls.copy.window_id(cls.x)
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def windows(self):
        out = self.x.xdotool("search", "--all", "--onlyvisible", "--pid", str(self.copy.proc.pid),
                             "--name", ".*")
        return out.split()

    def still_home(self, marker):
        self.assertEqual(self.copy.js("return [location.href, window.marker ?? null]"),
                         [OWN_PAGE, marker])
        self.assertEqual(self.copy.js("return typeof window.__ONDREL_SHELL__?.invoke"),
                         "function")
        self.assertEqual(self.copy.text("#status-text"), ONLINE)

    def test_scripts_cannot_lead_the_window_elsewhere(self):
        self.copy.js("window.marker = 'aqui'")
        away = self.web.origin + "/"
        attempts = [
            ("top frame moved", f"location.href = {json.dumps(away + 'moved')}"),
            ("top frame replaced", f"location.replace({json.dumps(away + 'replaced')})"),
            ("window.open", f"window.opened = window.open({json.dumps(away + 'popup')})"),
            ("link to a new window",
             f"const a = document.createElement('a'); a.href = {json.dumps(away + 'blank')};"
             "a.target = '_blank'; document.body.append(a); a.click(); a.remove()"),
            ("frame of another origin",
             f"const f = document.createElement('iframe'); f.src = {json.dumps(away + 'frame')};"
             "document.body.append(f)"),
        ]
        for what, script in attempts:
            with self.subTest(what):
                self.copy.js(script)
                self.assertFalse(self.web.reached(REACH_SECONDS),
                                 f"the page reached the server: {self.web.paths}")
                self.still_home("aqui")
        self.assertIsNone(self.copy.js("return window.opened"))
        self.assertEqual(self.windows(), [self.window])
        self.assertEqual(self.web.paths, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
