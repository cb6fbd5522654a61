#!/usr/bin/python3
"""What a screen reader gets from the real program, started as a desktop starts it: with a
session bus and AT-SPI (tests/e2e/desktop_session.py), read through AT-SPI (pyatspi) as a
screen reader reads it.

Two copies of the program, the client "PC-Cliente" and the technician, go through a whole flow:
online, copy, new password, a request (the consent dialog's description), decline, another
request, allow, the end, the server gone. Each text the pages' live regions announce must reach
AT-SPI as a notification that is shown (which a screen reader speaks), once, with keyboard focus
left where it was; the page's paragraphs must have their text; a mouse drag over one selects
nothing; and what the shell lays over the page for this lets clicks through.

Environment: ONDREL_EXECUTABLE, the program to run (required; a build with the automation hook,
through which the test clicks in the pages as a person would).
"""

import json
import os
import re
import sys
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ondrel_driver as drv  # noqa: E402
from desktop_session import DesktopSession  # noqa: E402
from e2e_test import shown_id as e2e_shown_id  # noqa: E402
from e2e_test import (COPIED, DECLINED, ENDED_BY_CLIENT, OFFLINE, ONLINE,  # noqa: E402
                      VIEWER_NAME, add_display_and_server, artifacts_dir, grouped,
                      place_side_by_side, program_under_test, start_copy)

NEW_PASSWORD_DONE = "Senha nova gerada."
LEAD = "Passe o ID e a senha para quem vai te ajudar."
ENDED = "Acesso encerrado Por segurança, a senha foi trocada."
IN_SESSION = f"{VIEWER_NAME} está acessando este computador"
DIALOG_TITLE = f"{VIEWER_NAME} quer acessar este computador"
WARNING = ("Só permita se você conhece quem está pedindo. Suporte de verdade nunca pede senha de "
           "banco nem código do Pix.")


def shown_id(copy):
    return drv.wait_until(f"the ID of {copy.name}", lambda: re.fullmatch(
        r"[1-9]\d{8}", e2e_shown_id(copy)) and e2e_shown_id(copy), describe=copy.state)


def name_and_call(tech, target):
    """The technician gives his name, types the target's ID and calls."""
    tech.click("#tab-access")
    tech.wait_visible("#name-form")
    tech.type_text("#name-input", VIEWER_NAME)
    tech.click("#name-form button[type=submit]")
    tech.wait_visible("#connect-form")
    tech.type_text("#id-input", target)
    tech.click("#connect-btn")


class Notifications:
    """The notifications AT-SPI reports shown, by the process that showed them, with the text
    they held when the report was read (what a screen reader speaks for them)."""

    def __init__(self, pyatspi):
        self.pyatspi = pyatspi
        self.by_pid = {}
        pyatspi.Registry.registerEventListener(self._on_showing, "object:state-changed:showing")
        from gi.repository import GLib
        self.context = GLib.MainContext.default()

    def _on_showing(self, event):
        try:
            source = event.source
            if not event.detail1 or source.getRole() != self.pyatspi.ROLE_NOTIFICATION:
                return
            text = " ".join(child.name for child in source if child.name)
            pid = source.get_application().get_process_id()
            self.by_pid.setdefault(pid, []).append(text)
        except Exception:  # a report about an object already gone: nothing was shown
            pass

    def pump(self, seconds=0.0):
        """Handles the reports that have come, for at least `seconds`."""
        end = time.monotonic() + seconds
        while True:
            while self.context.iteration(False):
                pass
            if time.monotonic() >= end:
                return
            time.sleep(0.01)

    def of(self, copy):
        self.pump()
        return list(self.by_pid.get(copy.proc.pid, []))

    def wait(self, copy, text, count=1, seconds=drv.STEP_SECONDS):
        """Waits until `copy` has shown `text` `count` times in all."""
        def seen():
            self.pump(0.02)
            return self.of(copy).count(text) >= count
        drv.wait_until(f"the notification {text!r} of {copy.name}", seen, seconds,
                       describe=lambda: self.of(copy)[-8:])


class ScreenReaderView(unittest.TestCase):
    stack = None
    failed = False

    @classmethod
    def setUpClass(cls):
        cls.executable = program_under_test()
        cls.artifacts = os.path.join(artifacts_dir(), "a11y")
        os.makedirs(cls.artifacts, exist_ok=True)
        cls.stack = drv.Stack()
        try:
            add_display_and_server(cls, "server.stderr.log")
            cls.desktop = cls.stack.add(
                DesktopSession(os.path.join(cls.stack.tmp.name, "desktop"), cls.x.display))
            # Listening before the programs start, as a screen reader is running at log-in.
            cls.desktop.enter()
            warnings.simplefilter("ignore", DeprecationWarning)  # pyatspi's own calls
            import pyatspi
            cls.pyatspi = pyatspi
            cls.notes = Notifications(pyatspi)
            cls.client = start_copy(cls, "PC-Cliente", "client", cls.desktop.env)
            cls.tech = start_copy(cls, "PC-Técnico", "tech", cls.desktop.env)
            place_side_by_side(cls)
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.stack:
            cls.stack.close()

    def setUp(self):
        if type(self).failed:
            self.skipTest("an earlier step failed")

    def tearDown(self):
        result = self._outcome.result  # a failure is recorded there before the tear-down
        if any(test is self for test, _ in result.failures + result.errors):
            type(self).failed = True  # the later steps build on this one
            self.x.screenshot(os.path.join(self.artifacts, f"failed-{self._testMethodName}.png"))

    # --- helpers ---

    def application(self, copy):
        desktop = self.pyatspi.Registry.getDesktop(0)
        def find():
            for app in desktop:
                try:
                    if app and app.get_process_id() == copy.proc.pid:
                        return app
                except Exception:
                    continue
            return None
        return drv.wait_until(f"the application of {copy.name} on AT-SPI", find)

    def find(self, copy, predicate, what):
        def search(node, depth=0):
            if depth > 40:
                return None
            try:
                if predicate(node):
                    return node
                for child in node:
                    found = search(child, depth + 1) if child else None
                    if found:
                        return found
            except Exception:
                return None
            return None
        return drv.wait_until(what, lambda: search(self.application(copy)))

    def focused(self, copy):
        return copy.js("const a = document.activeElement;"
                       "return a ? (a.id || a.tagName) : null;")

    def assertSaidOnce(self, copy, texts):
        said = self.notes.of(copy)
        for text in texts:
            self.assertEqual(said.count(text), 1, f"{copy.name} said {said}")

    # --- the flow ---

    def test_01_the_status_of_both_is_spoken(self):
        for copy in (self.client, self.tech):
            copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
            self.notes.wait(copy, ONLINE)
        type(self).client_id = shown_id(self.client)
        type(self).tech_id = shown_id(self.tech)
        self.assertSaidOnce(self.client, [ONLINE])

    def test_02_the_pages_text_can_be_read(self):
        pyatspi = self.pyatspi
        def paragraph_with(text):
            def match(node):
                if node.getRole() != pyatspi.ROLE_PARAGRAPH:
                    return False
                t = node.queryText()
                return t.getText(0, -1).strip() == text
            return match
        for text in (LEAD, "Este computador: PC-Cliente"):
            node = self.find(self.client, paragraph_with(text), f"the paragraph {text!r}")
            line = node.queryText().getTextAtOffset(0, pyatspi.TEXT_BOUNDARY_LINE_START)
            self.assertEqual(line[0].strip(), text)

    def test_03_a_mouse_drag_selects_nothing_but_the_digits(self):
        copy = self.client
        self.x.xdotool("windowfocus", "--sync", copy.window)
        def point(selector, where):
            return copy.js(f"""
                const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();
                const y = Math.round(r.top + r.height / 2);
                return {json.dumps(where)} === 'start' ? [Math.round(r.left) + 2, y]
                                                       : [Math.round(r.right) - 2, y];""")
        def drag(start, end):
            (x0, y0), (x1, y1) = point(*start), point(*end)
            self.x.xdotool("mousemove", "--window", copy.window, "--sync", str(x0), str(y0))
            self.x.xdotool("mousedown", "1")
            for step in range(1, 9):
                x, y = x0 + (x1 - x0) * step // 8, y0 + (y1 - y0) * step // 8
                self.x.xdotool("mousemove", "--window", copy.window, "--sync", str(x), str(y))
            self.x.xdotool("mouseup", "1")
        selected = lambda: copy.js("return getSelection().toString()")
        # A selection that would start outside the boxes is refused as it starts.
        for selector in ("#panel-receive .lead", "#this-computer", "#status-text", "#pw-label"):
            drag((selector, "start"), (selector, "end"))
            self.assertEqual(selected(), "", selector)
        drag(("#panel-receive .lead", "start"), ("#id-digits", "end"))
        self.assertEqual(selected(), "")
        # The ID's boxes can be selected, and a drag from them into the text below them takes
        # nothing of that text (the page cuts the selection back as it changes).
        for end in ("#id-digits", "#this-computer"):
            drag(("#id-digits", "start"), (end, "end"))
            drv.wait_until(f"a selection of the ID's digits alone (dragged to {end})",
                           lambda: re.fullmatch(r"\d{3}(\s+\d{3}){0,2}\s*", selected()),
                           describe=selected)
        copy.js("getSelection().removeAllRanges(); return 1")

    def test_04_what_the_shell_lays_over_the_page_lets_clicks_through(self):
        copy = self.client
        copy.js("window.__clicks = []; document.addEventListener('mousedown', "
                "(e) => window.__clicks.push([e.clientX, e.clientY]), true); return 1")
        self.x.xdotool("mousemove", "--window", copy.window, "--sync", "3", "3")
        self.x.xdotool("click", "1")
        drv.wait_until("the click to reach the page",
                       lambda: copy.js("return window.__clicks.length") >= 1)

    def test_05_copy_and_a_new_password_are_spoken_without_moving_focus(self):
        copy = self.client
        copy.focus("#tab-receive")
        copy.click("#copy")
        self.notes.wait(copy, COPIED)
        copy.click("#pw-new")
        self.notes.wait(copy, NEW_PASSWORD_DONE)
        copy.click("#copy")
        self.notes.wait(copy, COPIED, count=2)  # the same text again is spoken again
        self.assertEqual(self.focused(copy), "tab-receive")

    def test_06_the_consent_dialog_is_described_whole(self):
        tech = self.tech
        name_and_call(tech, self.client_id)
        self.client.wait_visible("#request-dialog")
        pyatspi = self.pyatspi
        dialog = self.find(self.client, lambda n: n.getRole() == pyatspi.ROLE_ALERT and
                           n.name == DIALOG_TITLE, "the consent dialog on AT-SPI")
        # The engine joins the parts with spaces and sets the pauses' marks apart; as spoken:
        description = re.sub(r" ([.,])", r"\1", dialog.description)
        self.assertEqual(description,
                         f"ID {grouped(self.tech_id)}. Essa pessoa vai poder: Ver a sua tela, "
                         f"Usar o mouse e o teclado, Copiar e colar texto. {WARNING}")
        # The technician hears the call card change.
        self.notes.wait(tech, "O computador recebeu o pedido. PC-Cliente (ID "
                        f"{grouped(self.client_id)}). Peça para o cliente clicar em “Permitir "
                        "acesso”. A imagem da tela chega na próxima versão do Ondrel.")

    def test_07_a_decline_is_spoken_to_the_technician(self):
        self.client.click("#request-decline")
        self.notes.wait(self.tech, DECLINED)
        self.client.wait_visible("#request", shown=False)

    def test_07b_the_recent_computers_are_a_list(self):
        pyatspi = self.pyatspi
        name = f"Conectar a PC-Cliente, ID {grouped(self.client_id)}"
        def recents(node):
            if node.getRole() != pyatspi.ROLE_LIST:
                return False
            items = [c for c in node if c]
            return items and all(i.getRole() == pyatspi.ROLE_LIST_ITEM for i in items) and any(
                b.name == name for i in items for b in i if b)
        self.find(self.tech, recents, "the recent computers as a list holding the client")

    def test_08_the_start_and_end_of_a_session_are_spoken(self):
        client, tech = self.client, self.tech
        tech.click("#connect-btn")
        client.wait_visible("#request-dialog")
        client.click("#request-allow")
        self.notes.wait(client, IN_SESSION)
        client.wait_visible("#session-end")
        client.click("#session-end")
        self.notes.wait(client, ENDED)
        self.notes.wait(client, ONLINE, count=2)
        self.notes.wait(tech, ENDED_BY_CLIENT)

    def test_09_the_server_gone_is_spoken(self):
        self.server.close()
        for copy in (self.client, self.tech):
            self.notes.wait(copy, OFFLINE, seconds=60)

    def test_10_nothing_is_spoken_twice(self):
        self.notes.pump(0.5)
        for copy in (self.client, self.tech):
            said = self.notes.of(copy)
            with open(os.path.join(self.artifacts, f"{copy.name}.notifications.json"), "w") as f:
                json.dump(said, f, ensure_ascii=False, indent=1)
            for before, after in zip(said, said[1:]):
                # Only the page's own clear-and-refill (a copy twice) repeats a text.
                if before != COPIED:
                    self.assertNotEqual(before, after, f"{copy.name} said {said}")
            self.assertNotIn("", said)
        self.assertSaidOnce(self.client, [NEW_PASSWORD_DONE, ENDED, IN_SESSION])
        self.assertEqual(self.notes.of(self.client).count(COPIED), 2)
        # No countdown: the dialog's count is no live region.
        self.assertFalse([t for t in self.notes.of(self.client) if "recusado em" in t])


if __name__ == "__main__":
    unittest.main(verbosity=2)
