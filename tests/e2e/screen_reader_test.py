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
import time
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ondrel_driver as drv  # noqa: E402
from accessibility_test import (COPIED, DIALOG_TITLE, ENDED, IN_SESSION, LEAD,  # noqa: E402
                                NEW_PASSWORD_DONE, OFFLINE, ONLINE, WARNING, name_and_call,
                                shown_id)
from desktop_session import DesktopSession, Orca, Speech  # noqa: E402
from e2e_test import DECLINED, artifacts_dir, grouped, program_under_test, start_copy  # noqa: E402

PERMISSIONS = ("Ver a sua tela", "Usar o mouse e o teclado", "Copiar e colar texto")
NAME_HINT = "Aparece no pedido de acesso que o cliente vê. Use o nome que ele conhece."
NAME_INVALID = "Digite seu nome, com até 40 letras."
ACCESS_LEAD = "Digite o ID que o cliente passou."
ID_INCOMPLETE = "O ID tem 9 números. Confira com o cliente."
RECENT_EMPTY = "Os computadores que você acessar aparecem aqui."
TARGET_OFFLINE = "Esse computador está desligado ou sem internet."
# An ID that no computer of the test has.
NOBODYS_ID = "123456789"
# How Orca names what is no control it can tell: the window itself, or a widget with nothing in it.
NO_CONTROL = ("grayed", "frame", "scroll pane")
# What a call says while it waits: calling, then ringing, which on a fast machine can come so
# soon after that Orca speaks only the latter.
CALL_WAITING = ("Chamando…", "O computador recebeu o pedido")
# What Orca says of itself when a structural navigation key goes round the page.
ORCA_WRAPPED = ("Wrapping to top.", "Wrapping to bottom.")
# The client's own name, as the technician it also is would give it.
OWN_NAME = "Ana Souza"
# A notification is taken away five seconds after it was shown; this is well past that.
NOTIFICATION_GONE_SECONDS = 7.0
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
        """Waits until Orca has spoken an utterance holding `text` (or one of the texts of a
        tuple) since utterance `mark`."""
        texts = text if isinstance(text, tuple) else (text,)
        return drv.wait_until(f"Orca to say {text!r}",
                              lambda: any(t in s for s in self.spoken_since(mark) for t in texts),
                              SPEAK_SECONDS, every=0.2, describe=lambda: self.spoken_since(mark))

    def focused(self):
        return self.client.js("const a = document.activeElement; return a ? (a.id || a.tagName) : null;")

    def press(self, *keys):
        """Real keys to the client's window, as a person presses them: each one handled by Orca,
        to the end, before the next."""
        for key in keys:
            since = self.orca.log_size()
            self.x.xdotool("key", key)
            drv.wait_until(f"Orca to handle {key}", lambda: self.orca.finished_keys(since),
                           SPEAK_SECONDS, every=0.05)

    def type_into(self, field, text, shown=None):
        """Types `text` with real keys into the focused field, which then shows `shown` (the
        text itself unless the field formats it). Under load the web engine now and then drops
        a key typed just after the field changed; the text is then typed once more, as a person
        who heard it come out wrong would."""
        shown = text if shown is None else shown
        holds = f"return document.querySelector({field!r}).value === {shown!r}"
        for attempt in range(2):
            if attempt:
                print(f"\n{field} missed a typed key; typing it again", file=sys.stderr)
                self.clear_with_keys(field)
            self.x.xdotool("type", "--delay", "30", text)
            try:
                return self.client.wait_js(f"{field} to hold {shown!r}", holds, 5 if not attempt else 30)
            except drv.Timeout:
                if attempt:
                    raise

    def clear_with_keys(self, field):
        """Empties the focused field as a person does: select all, then delete."""
        self.press("ctrl+a", "BackSpace")
        self.client.wait_js(f"{field} to be empty",
                            f"return document.querySelector({field!r}).value === ''")

    def step(self, keys, said=(), never=()):
        """Presses `keys`; Orca then speaks utterances holding each text of `said`, in that
        order (others may come between), and none holding a text of `never`."""
        mark = len(self.orca.spoken())
        self.press(*keys)

        def heard():
            spoken, at = self.spoken_since(mark), 0
            for text in said:
                at = next((i + 1 for i in range(at, len(spoken)) if text in spoken[i]), None)
                if at is None:
                    return None
            return spoken
        spoken = drv.wait_until(f"Orca to say {list(said)} after {keys}", heard, SPEAK_SECONDS,
                                every=0.1, describe=lambda: self.spoken_since(mark))
        for text in never:
            self.assertFalse([s for s in spoken if text in s], f"{text!r} after {keys}: {spoken}")
        return spoken

    def focus_step(self, keys, entry, text):
        """Presses `keys`, which give a field holding `text` focus from the page's script. Orca
        speaks the field; or, when the engine tells it of the caret in the field before the focus
        (it does so now and then), the text and that it is selected."""
        mark = len(self.orca.spoken())
        self.press(*keys)
        drv.wait_until(f"Orca to speak {entry!r} or {text!r} after {keys}",
                       lambda: any(entry in s or s == text for s in self.spoken_since(mark)),
                       SPEAK_SECONDS, every=0.1, describe=lambda: self.spoken_since(mark))

    def switch_tab(self, key, tab):
        """Moves to the tab `tab` with an arrow key, as far as Orca has set its reading place in
        the tab's panel (a moment after the tab itself), which it does without a word."""
        start = self.orca.log_size()
        mark = len(self.orca.spoken())
        self.step([key], [f"{tab} page tab."])
        # Once Orca has handled the reading place, whatever it said of it has been said.
        self.orca.wait_logged("Dequeued object:text-caret-moved [section", start)
        at = self.orca.position("Dequeued object:text-caret-moved [section", start)
        self.orca.wait_logged("^^^^^ PROCESS OBJECT EVENT object:text-caret-moved ^^^^^", at)
        stray = [s for s in self.spoken_since(mark) if len(s) <= 2]
        self.assertFalse(stray, f"a letter after {key}: {self.spoken_since(mark)}")

    def shown_password(self):
        return self.client.js("return [...document.querySelectorAll('#pw-digits .digit-box')]"
                              ".map((b) => b.textContent).join(' ')")

    def test_a_whole_flow_is_spoken(self):
        client, tech = self.client, self.tech
        for copy in (client, tech):
            copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
        self.wait_said(ONLINE)
        started = len(self.orca.spoken())  # Orca has named the window as it became active
        client_id, tech_id = shown_id(client), shown_id(tech)
        password = self.shown_password()
        step = self.step

        # The ID and the password by Tab; the password hidden and shown again, each press
        # confirmed at once, once, with focus left on the toggle; each control read by what it
        # says now.
        step(["Tab"], ["Receber ajuda page tab."])
        step(["Tab"], [f"Seu ID: {grouped(client_id)}."])
        step(["Tab"], [f"Senha: {password}."])
        step(["Tab"], ["Ocultar senha push button."])
        said = step(["Return"], ["Senha oculta."], never=password.split())
        self.assertEqual(len([u for u in said if "Senha oculta" in u]), 1, said)
        self.assertEqual(self.focused(), "pw-toggle")
        step(["Tab"], ["Gerar nova senha push button."])
        step(["shift+Tab"], ["Mostrar senha push button."])
        step(["shift+Tab"], ["Senha oculta."], never=password.split())
        step(["Tab"], ["Mostrar senha push button."])
        said = step(["space"], [f"Senha: {password}."])
        self.assertEqual(len([u for u in said if "Senha:" in u]), 1, said)
        step(["Tab"], ["Gerar nova senha push button."])
        step(["shift+Tab"], ["Ocultar senha push button."])
        step(["shift+Tab"], [f"Senha: {password}."])
        step(["Tab"], ["Ocultar senha push button."])

        # A new password: Tab gives its digits, never the old ones.
        step(["Tab"], ["Gerar nova senha push button."])
        step(["Return"], [NEW_PASSWORD_DONE])
        new_password = client.wait_js("the new password",
                                      f"const p = [...document.querySelectorAll('#pw-digits .digit-box')]"
                                      f".map((b) => b.textContent).join(' ');"
                                      f"return p !== {password!r} && p")
        step(["shift+Tab", "shift+Tab"], [f"Senha: {new_password}."], never=[password])
        self.assertEqual(self.focused(), "pw-digits")

        # Copy: the confirmation is spoken with focus left on the button, which is read by its
        # own words again once the confirmation is gone.
        step(["Tab", "Tab", "Tab"], ["Copiar ID e senha push button."])
        step(["Return"], [COPIED])
        self.assertEqual(self.focused(), "copy")
        client.wait_text("#copy-text", "Copiar ID e senha")
        step(["shift+Tab"], ["Gerar nova senha push button."])
        step(["Tab"], ["Copiar ID e senha push button."], never=["Copiado"])

        # Tab goes round the page: from the last control to the first, and back.
        step(["Tab"], ["Receber ajuda page tab."], never=NO_CONTROL)
        step(["shift+Tab"], ["Copiar ID e senha push button."], never=NO_CONTROL)

        # A few seconds after the last announcement, Orca's review of the window finds nothing of
        # what was said.
        time.sleep(NOTIFICATION_GONE_SECONDS)
        step(["KP_Up"], [""], never=[COPIED, NEW_PASSWORD_DONE, ONLINE, "statusbar", "notification"])

        # A control that Orca's navigation reached is spoken when Tab reaches it, and navigation
        # goes on from there.
        step(["Tab"], ["Receber ajuda page tab."])
        step(["b"], ["Ocultar senha push button."])
        step(["Tab", "Tab"], [f"Senha: {new_password}."])
        step(["Tab"], ["Ocultar senha push button."])
        step(["b"], ["Gerar nova senha push button."])
        step(["shift+Tab"], [f"Senha: {new_password}."])
        step(["Tab", "Tab"], ["Ocultar senha push button.", "Gerar nova senha push button."])
        step(["g"], [f"Seu ID: {grouped(client_id)}."])
        step(["Tab"], ["Copiar ID e senha push button."])
        step(["shift+Tab"], ["Gerar nova senha push button."])

        # Structural navigation in both panels, reached from the tab.
        step(["shift+Tab"] * 4, ["Receber ajuda page tab."])
        self.switch_tab("Right", "Acessar outro computador")
        step(["p"], [NAME_HINT])
        step(["b"], ["Salvar push button."])
        self.switch_tab("Left", "Receber ajuda")
        step(["p"], [LEAD])
        step(["p"], ["Este computador: PC-Cliente."])
        step(["b"], ["Ocultar senha push button."])
        step(["b"], ["Gerar nova senha push button."])
        step(["b"], ["Copiar ID e senha push button."])

        # The access tab: the name's error, the name typed, the ID's error.
        self.switch_tab("Right", "Acessar outro computador")
        step(["e"], ["Seu nome para o cliente entry"])
        step(["Return"], [NAME_INVALID])
        self.type_into("#name-input", OWN_NAME)
        # Right after the name is saved, navigation finds the view that took the form's place.
        step(["Return"], ["ID do outro computador entry"])
        step(["shift+Tab"], ["Acessar outro computador page tab."])
        step(["p"], [ACCESS_LEAD])
        step(["b"], ["Conectar push button."])
        step(["h"], ["Recentes"])
        step(["e"], ["ID do outro computador entry"])
        self.type_into("#id-input", "12345", "123 45")
        step(["Return"], [ID_INCOMPLETE])
        step(["shift+Tab"], ["Acessar outro computador page tab."])
        self.switch_tab("Home", "Receber ajuda")
        self.switch_tab("End", "Acessar outro computador")
        step(["p"], [ACCESS_LEAD])
        step(["p"], [ID_INCOMPLETE])
        step(["p"], [f"O cliente vê você como {OWN_NAME}."])
        step(["p", "p"], [RECENT_EMPTY])
        step(["b"], ["Conectar push button."])
        step(["b"], ["Alterar push button."])
        # The name changed, typed after Tab has left its field and come back; then the ID field
        # has focus again, and what is typed lands in it.
        step(["Tab", "Tab"], ["Conectar push button."])
        step(["Tab"], ["Alterar push button."])
        self.focus_step(["Return"], "Seu nome para o cliente entry", OWN_NAME)
        self.assertEqual(self.focused(), "name-input")
        step(["Tab"], ["Salvar push button."])
        step(["Tab"], ["Cancelar push button."])
        step(["shift+Tab", "shift+Tab"], ["Seu nome para o cliente entry"],
             never=["Ex.: "])
        self.press("ctrl+a")
        self.type_into("#name-input", OWN_NAME)
        self.focus_step(["Return"], "ID do outro computador entry", "123 45")
        self.assertEqual(self.focused(), "id-input")

        # A call: focus goes to its cancel button.
        self.clear_with_keys("#id-input")
        self.type_into("#id-input", tech_id, grouped(tech_id))
        mark = len(self.orca.spoken())
        step(["Return"], ["Cancelar push button."], never=NO_CONTROL)
        self.wait_said(CALL_WAITING, mark)
        self.assertEqual(self.focused(), "call-cancel")
        # A notice is spoken once for each time it comes: not again when its tab is shown again,
        # and, when it came while its tab was hidden, when the tab is shown.
        tech.wait_visible("#request-dialog")
        tech.click("#request-decline")
        self.wait_said(DECLINED)
        client.wait_js("focus back in the ID field", "return document.activeElement.id === 'id-input'")

        # Another ID, typed after Tab has left the field and come back: Orca speaks the field and
        # takes none of the digits for itself, and Return calls that ID.
        step(["Tab"], ["Conectar push button."])
        step(["shift+Tab"], ["ID do outro computador entry"])
        mark = len(self.orca.spoken())
        self.press("ctrl+a")
        self.type_into("#id-input", NOBODYS_ID, grouped(NOBODYS_ID))
        self.assertFalse([s for s in self.spoken_since(mark) if s.startswith("No more")],
                         self.spoken_since(mark))
        step(["Return"], [TARGET_OFFLINE])
        self.press("ctrl+a")
        self.type_into("#id-input", tech_id, grouped(tech_id))
        client.focus("#tab-access")
        self.switch_tab("Left", "Receber ajuda")
        self.switch_tab("Right", "Acessar outro computador")
        client.click("#connect-btn")
        tech.wait_visible("#request-dialog")
        client.focus("#tab-access")
        self.switch_tab("Left", "Receber ajuda")
        hidden_at = len(self.orca.spoken())
        tech.click("#request-decline")
        client.wait_js("the notice in the hidden tab",
                       "return document.getElementById('access-notice-text').textContent"
                       f" === {DECLINED!r} && !document.getElementById('access-notice').hidden")
        shown_at = len(self.orca.spoken())
        self.switch_tab("Right", "Acessar outro computador")
        self.wait_said(DECLINED, shown_at)
        declined = [i for i, s in enumerate(self.orca.spoken()) if DECLINED in s]
        self.assertEqual(len(declined), 2, self.orca.spoken())
        self.assertGreaterEqual(declined[1], shown_at, "spoken while its tab was hidden")
        self.assertGreaterEqual(hidden_at, declined[0])
        self.switch_tab("Left", "Receber ajuda")

        # A request: the dialog's title, the caller's ID, the three permissions and the warning.
        mark = len(self.orca.spoken())
        name_and_call(tech, client_id)
        client.wait_visible("#request-dialog")
        for part in (DIALOG_TITLE, f"ID {grouped(tech_id)}", *PERMISSIONS, WARNING):
            self.wait_said(part, mark)
        client.click("#request-decline")
        client.wait_visible("#request", shown=False)

        # Another request, allowed, then ended from the session bar; the password is replaced,
        # and Tab gives the new one.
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
        replaced = client.wait_js("the replaced password",
                                  f"const p = [...document.querySelectorAll('#pw-digits .digit-box')]"
                                  f".map((b) => b.textContent).join(' ');"
                                  f"return p !== {new_password!r} && p")
        client.focus("#tab-receive")
        step(["Tab", "Tab"], [f"Senha: {replaced}."], never=[new_password])

        # The server gone.
        mark = len(self.orca.spoken())
        self.server.close()
        self.wait_said(OFFLINE, mark)

        # Each announcement once; nothing said twice in a row; never "No more …" while there is
        # more. (A button's name read when it takes focus is what it says now.)
        spoken = self.orca.spoken()
        for text in (COPIED, NEW_PASSWORD_DONE, ENDED, IN_SESSION):
            said = [s for s in spoken if s.rstrip(".") == text.rstrip(".")]
            self.assertEqual(len(said), 1, f"{text!r} in {spoken}")
        for before, after in zip(spoken, spoken[1:]):
            # Orca's own word that a search went round may come for two keys in a row.
            if before not in ORCA_WRAPPED:
                self.assertNotEqual(before, after, f"said twice in a row in {spoken}")
        self.assertFalse([s for s in spoken if s.startswith("No more")], spoken)
        self.assertFalse([s for s in spoken[started:] if any(n in s for n in NO_CONTROL)], spoken)
        self.assertFalse([s for s in spoken if "recusado em" in s], "the countdown was spoken")

        # The user's own screen reader was left running, and the test's carries a name of its own.
        self.assertTrue(self.users_orca.running(), "the user's Orca was ended")
        self.assertEqual([p for p in self.orca.pids() if process_name(p) == "orca"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
