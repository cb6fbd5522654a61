#!/usr/bin/python3
"""The desktop's own screen reader, Orca, on the real program: what it speaks through a whole
flow, read from its debug log (it logs each utterance).

A private desktop session (tests/e2e/desktop_session.py): session bus, AT-SPI, speech-dispatcher
speaking into ALSA's null device, and Orca. The client "PC-Cliente" runs in it; the technician's
copy runs without the accessibility stack, on a display of its own (it is another computer), so
that Orca speaks for the client alone. The flow:
start, copy, new password, a request, decline, another request, allow, the end, the server gone.
What Orca spoke is printed and kept in the artefacts folder (a11y/orca-spoken.txt).

Environment: ONDREL_EXECUTABLE, the program to run (required; a build with the automation hook,
through which the test clicks in the pages as a person would).
"""

import os
import shutil
import subprocess
import sys
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ondrel_driver as drv  # noqa: E402
from accessibility_test import (COPIED, DIALOG_TITLE, ENDED, IN_SESSION,  # noqa: E402
                                NEW_PASSWORD_DONE, OFFLINE, ONLINE, WARNING, name_and_call,
                                shown_id)
from desktop_session import DesktopSession, Orca, Speech  # noqa: E402
from e2e_test import artifacts_dir, grouped, program_under_test, start_copy  # noqa: E402

PERMISSIONS = ("Ver a sua tela", "Usar o mouse e o teclado", "Copiar e colar texto")
# How long Orca may take to speak what it was given, on a busy machine.
SPEAK_SECONDS = 60.0


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


class UsersOwnOrca:
    """A stand-in for the screen reader of the user running the tests: a sleeping process of this
    user named "orca", as Orca names itself. It ends by itself after half an hour."""

    SCRIPT = "import ctypes, time; ctypes.CDLL(None).prctl(15, b'orca', 0, 0, 0); time.sleep(1800)"

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", self.SCRIPT],
                                     start_new_session=True)
        drv.wait_until("the stand-in to be named orca",
                       lambda: process_name(self.proc.pid) == "orca", drv.START_SECONDS)

    def running(self):
        return self.proc.poll() is None and process_name(self.proc.pid) == "orca"

    def close(self):
        drv.stop_process(self.proc)


class OrcaSpeaks(unittest.TestCase):
    def setUp(self):
        self.executable = program_under_test()
        self.artifacts = os.path.join(artifacts_dir(), "a11y")
        os.makedirs(self.artifacts, exist_ok=True)
        self.stack = drv.Stack()
        self.addCleanup(self.stack.close)
        self.x = self.stack.add(drv.Xvfb())
        # Running before the test's Orca starts, as the user's own would.
        self.users_orca = self.stack.add(UsersOwnOrca())
        self.desktop = self.stack.add(
            DesktopSession(os.path.join(self.stack.tmp.name, "desktop"), self.x.display))
        self.orca = self.stack.add(Orca(self.desktop, self.stack.add(Speech(self.desktop))))
        self.addCleanup(self.keep_spoken)
        self.server = self.stack.add(drv.SignalingServer(
            log_path=os.path.join(self.artifacts, "orca-server.stderr.log")))
        self.client = start_copy(self, "PC-Cliente", "client", self.desktop.env)
        # The technician's computer is another one: its window, on a display of its own, never
        # takes the focus from the client's.
        elsewhere = types.SimpleNamespace(stack=self.stack, x=self.stack.add(drv.Xvfb()),
                                          server=self.server, executable=self.executable,
                                          artifacts=self.artifacts)
        self.tech = start_copy(elsewhere, "PC-Técnico", "tech")
        # The client's window is the active one, as for a person working in it: the screen
        # reader speaks the focus of the active window only.
        self.client.window = self.client.window_id(self.x)
        self.x.xdotool("windowfocus", "--sync", self.client.window)
        self.client.wait_js("the client's window active", "return document.hasFocus()")

    def keep_spoken(self):
        shutil.copy(self.orca.log_path, os.path.join(self.artifacts, "orca.debug.log"))
        spoken = self.orca.spoken()
        with open(os.path.join(self.artifacts, "orca-spoken.txt"), "w") as f:
            f.write("\n".join(spoken) + "\n")
        print("\nOrca spoke:\n  " + "\n  ".join(spoken), file=sys.stderr)

    def spoken_since(self, mark):
        return self.orca.spoken()[mark:]

    def wait_said(self, text, mark=0):
        """Waits until Orca has spoken an utterance holding `text` since utterance `mark`."""
        return drv.wait_until(f"Orca to say {text!r}",
                              lambda: any(text in s for s in self.spoken_since(mark)),
                              SPEAK_SECONDS, every=0.2, describe=lambda: self.spoken_since(mark))

    def focused(self):
        return self.client.js("const a = document.activeElement; return a ? (a.id || a.tagName) : null;")

    def test_a_whole_flow_is_spoken(self):
        client, tech = self.client, self.tech
        for copy in (client, tech):
            copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
        self.wait_said(ONLINE)
        client_id, tech_id = shown_id(client), shown_id(tech)

        # Copy and a new password, with focus on a control of the page: it stays there.
        client.focus("#copy")
        mark = len(self.orca.spoken())
        client.click("#copy")
        self.wait_said(COPIED, mark)
        client.click("#pw-new")
        self.wait_said(NEW_PASSWORD_DONE, mark)
        self.assertEqual(self.focused(), "copy")
        # The copy button reads "Copiado! …" for a moment; a request comes later than that.
        client.wait_text("#copy-text", "Copiar ID e senha")

        # A request: the dialog's title, the caller's ID, the three permissions and the warning.
        mark = len(self.orca.spoken())
        name_and_call(tech, client_id)
        client.wait_visible("#request-dialog")
        for part in (DIALOG_TITLE, f"ID {grouped(tech_id)}", *PERMISSIONS, WARNING):
            self.wait_said(part, mark)
        client.click("#request-decline")
        client.wait_visible("#request", shown=False)

        # Another request, allowed, then ended from the session bar.
        tech.wait_js("the connect button enabled",
                     "return !document.getElementById('connect-btn').disabled")
        mark = len(self.orca.spoken())
        tech.click("#connect-btn")
        client.wait_visible("#request-dialog")
        self.wait_said(WARNING, mark)
        client.click("#request-allow")
        self.wait_said(IN_SESSION, mark)
        client.wait_visible("#session-end")
        client.click("#session-end")
        self.wait_said(ENDED, mark)
        self.wait_said(ONLINE, mark)

        # The server gone.
        mark = len(self.orca.spoken())
        self.server.close()
        self.wait_said(OFFLINE, mark)

        # Each announcement once. (A button's name read when it takes focus may still be the
        # text it showed before: the engine tells nothing of a changed name.)
        spoken = self.orca.spoken()
        for text in (COPIED, NEW_PASSWORD_DONE, ENDED, IN_SESSION):
            said = [s for s in spoken if s.rstrip(".") == text.rstrip(".")]
            self.assertEqual(len(said), 1, f"{text!r} in {spoken}")
        for before, after in zip(spoken, spoken[1:]):
            self.assertNotEqual(before, after, f"said twice in a row in {spoken}")
        self.assertFalse([s for s in spoken if "recusado em" in s], "the countdown was spoken")

        # The user's own screen reader was left running, and the test's carries a name of its own.
        self.assertTrue(self.users_orca.running(), "the user's Orca was ended")
        self.assertEqual([p for p in self.orca.pids() if process_name(p) == "orca"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
