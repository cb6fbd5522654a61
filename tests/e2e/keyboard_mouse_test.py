#!/usr/bin/python3
"""The page in its real engine, with real keys and real mouse clicks (xdotool under Xvfb).

Two copies of the program and the test signaling server, as in e2e_test.py. The client first
clicks with the mouse, then works the consent dialog, the tab list, the ID field and the session
bar from the keyboard: every control the keyboard reaches shows the accent focus ring, a control
clicked with the mouse shows none. A double click on "Permitir acesso" allows the access and
does nothing else, and ending the access from the keyboard leaves focus in the page. A second
pair runs with GTK's dark preference. Screenshots of the dialog with a button focused from the
keyboard, light and dark, go to the artefacts folder's "keyboard" subfolder.

Environment: ONDREL_EXECUTABLE, the program to run (required; a build with the hook).
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ondrel_driver as drv  # noqa: E402

ONLINE = "Pronto. Só entra quem tiver seu ID e senha."
RINGING = "O computador recebeu o pedido"
DECLINED = "O cliente recusou o acesso."
NEW_PASSWORD_DONE = "Senha nova gerada."
VIEWER_NAME = "Olavo Técnico"
CLIENT_VIEWER_NAME = "Cida"
# The accent of each palette, as the engine reports a computed colour.
ACCENT = {"light": "rgb(232, 101, 15)", "dark": "rgb(255, 162, 77)"}
CLIENT_AT = (60, 100)
TECH_AT = (700, 100)
# How long the page's transitions take before a screenshot shows them.
SETTLE_SECONDS = 0.4
# Between the clicks of one double click: well inside GTK's double-click time (400 ms).
DOUBLE_CLICK_DELAY_MS = 120


def artifacts_dir():
    base = os.environ.get("ONDREL_E2E_ARTIFACTS", os.path.join(drv.ROOT, "artifacts", "e2e"))
    return os.path.join(base, "keyboard")


def ring(copy):
    """The focused element and its outline: [id, style, width, offset, colour]."""
    return copy.js("""
        const el = document.activeElement;
        if (!el || el === document.body) return ['body', '', '', '', ''];
        const s = getComputedStyle(el);
        return [el.id, s.outlineStyle, s.outlineWidth, s.outlineOffset, s.outlineColor];""")


class Pair:
    """A display, the server and two copies; the client and technician pages set up to call."""

    def __init__(self, prefix, extra_env=None):
        self.executable = os.environ.get("ONDREL_EXECUTABLE")
        if not self.executable or not os.access(self.executable, os.X_OK):
            raise unittest.SkipTest("ONDREL_EXECUTABLE does not name the program")
        self.artifacts = artifacts_dir()
        os.makedirs(self.artifacts, exist_ok=True)
        self.stack = drv.Stack()
        try:
            self.x = self.stack.add(drv.Xvfb())
            self.server = self.stack.add(drv.SignalingServer(
                log_path=os.path.join(self.artifacts, f"{prefix}server.stderr.log")))
            env = {"ASAN_OPTIONS": "detect_leaks=0", **(extra_env or {})}
            self.client = self.start(f"{prefix}PC-Cliente", "client", env)
            self.tech = self.start(f"{prefix}PC-Técnico", "tech", env)
            for copy, (left, top) in ((self.client, CLIENT_AT), (self.tech, TECH_AT)):
                copy.window = copy.window_id(self.x)
                self.x.xdotool("windowmove", "--sync", copy.window, str(left), str(top))
        except BaseException:
            self.stack.close()
            raise

    def start(self, name, folder, env):
        home = os.path.join(self.stack.tmp.name, folder)
        os.makedirs(home, mode=0o700)
        copy = drv.Program(self.executable, self.x.display, home, name, self.server.url,
                           extra_env=env, log_dir=self.artifacts)
        copy.connect_driver()
        return self.stack.add(copy)

    def close(self):
        self.stack.close()

    @staticmethod
    def name_viewer(copy, name):
        copy.click("#tab-access")
        copy.wait_visible("#name-form")
        copy.type_text("#name-input", name)
        copy.click("#name-form button[type=submit]")
        copy.wait_visible("#connect-form")

    def prepare(self):
        """Both online; the technician has a name and the client's ID typed; the client has a
        name too (so that its access tab shows the ID field) and shows its receive tab."""
        for copy in (self.client, self.tech):
            copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
        client_id = drv.wait_until(
            "the client's ID", lambda: self.client.js(
                "const t = [...document.querySelectorAll('#id-digits .digit-box')]"
                ".map((b) => b.textContent).join('');"
                "return /^[1-9]\\d{8}$/.test(t) && t;"), describe=self.client.state)
        self.name_viewer(self.tech, VIEWER_NAME)
        self.tech.type_text("#id-input", client_id)
        self.name_viewer(self.client, CLIENT_VIEWER_NAME)
        self.client.click("#tab-receive")

    # --- real input ---

    def keys(self, copy, *keys):
        self.x.xdotool("windowfocus", "--sync", copy.window)
        self.x.xdotool("key", "--delay", "60", *keys)

    def centre(self, copy, selector):
        return copy.js(f"""
            const r = document.querySelector({json.dumps(selector)}).getBoundingClientRect();
            return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];""")

    def mouse_click(self, copy, selector, repeat=1):
        x, y = self.centre(copy, selector)
        self.x.xdotool("windowfocus", "--sync", copy.window)
        self.x.xdotool("mousemove", "--window", copy.window, "--sync", str(x), str(y))
        self.x.xdotool("click", "--repeat", str(repeat), "--delay", str(DOUBLE_CLICK_DELAY_MS),
                       "1")
        return x, y

    def wait_focus(self, copy, element_id):
        return drv.wait_until(f"focus on #{element_id} of {copy.name}",
                              lambda: (r := ring(copy))[0] == element_id and r,
                              describe=lambda: ring(copy))

    def call(self):
        self.tech.click("#connect-btn")
        self.tech.wait_text("#call-title", RINGING)
        self.client.wait_visible("#request-dialog")
        drv.wait_until("the dialog box to take focus",
                       lambda: ring(self.client)[0] == "request-dialog",
                       describe=lambda: ring(self.client))

    def shot(self, name):
        time.sleep(SETTLE_SECONDS)
        self.x.screenshot(os.path.join(self.artifacts, f"{name}.png"))


class KeyboardAndMouse(unittest.TestCase):
    """Ordered steps on one pair; after a failed step the later ones are skipped."""

    pair = None
    failed = False

    @classmethod
    def setUpClass(cls):
        cls.pair = Pair("")

    @classmethod
    def tearDownClass(cls):
        if cls.pair:
            cls.pair.close()

    def setUp(self):
        if KeyboardAndMouse.failed:
            self.skipTest("an earlier step failed")

    def tearDown(self):
        result = self._outcome.result
        if any(test is self for test, _ in result.failures + result.errors):
            KeyboardAndMouse.failed = True
            self.pair.shot(f"{self.id().rsplit('.', 1)[-1]}-failed")

    def assertRing(self, copy, element_id, palette="light"):
        self.assertEqual(self.pair.wait_focus(copy, element_id),
                         [element_id, "solid", "3px", "2px", ACCENT[palette]])

    def assertNoRing(self, copy, element_id):
        self.assertEqual(self.pair.wait_focus(copy, element_id)[1], "none")

    def test_01_both_online_and_ready_to_call(self):
        self.pair.prepare()

    def test_02_keys_in_the_dialog_after_a_mouse_click_show_the_ring(self):
        p, client = self.pair, self.pair.client
        p.mouse_click(client, "#tab-receive")
        self.assertNoRing(client, "tab-receive")
        p.call()
        self.assertNoRing(client, "request-dialog")
        for keys, focused in ((["Tab"], "request-decline"), (["Tab"], "request-allow"),
                              (["shift+Tab"], "request-decline"),
                              (["shift+Tab"], "request-allow")):
            p.keys(client, *keys)
            self.assertRing(client, focused)
        p.shot("dialog-keyboard-light")
        p.keys(client, "Escape")
        p.tech.wait_text("#access-notice-text", DECLINED)
        client.wait_visible("#request", shown=False)
        # Focus goes back where it was; the keyboard closed the dialog, so the ring shows.
        self.assertRing(client, "tab-receive")

    def test_03_a_double_click_on_allow_allows_and_does_nothing_else(self):
        p, client = self.pair, self.pair.client
        p.call()
        password = client.js("return document.getElementById('pw-digits').textContent.trim()")
        # What reaches the page: every pointer release, clicks on anything behind the dialog,
        # and every announcement.
        client.js("""
            window.__ups = 0;
            window.__appClicks = [];
            window.__spoken = [];
            addEventListener('pointerup', () => window.__ups++, true);
            document.getElementById('app').addEventListener('click',
                (e) => window.__appClicks.push(e.target.id || e.target.tagName), true);
            const live = document.getElementById('live');
            new MutationObserver(() => window.__spoken.push(live.textContent))
                .observe(live, {childList: true, characterData: true, subtree: true});""")
        x, y = p.mouse_click(client, "#request-allow", repeat=2)
        client.wait_visible("#session-end")
        client.wait_js("both clicks to arrive", "return window.__ups >= 2")
        underneath = client.js(
            f"return document.elementFromPoint({x}, {y})?.closest('button')?.id ?? null")
        self.assertEqual(client.js("return window.__appClicks"), [],
                         f"under the pointer: {underneath}")
        self.assertNotIn(NEW_PASSWORD_DONE, client.js("return window.__spoken"))
        self.assertEqual(
            client.js("return document.getElementById('pw-digits').textContent.trim()"), password)
        self.assertFalse(client.visible("#request"))

    def test_04_ending_the_access_from_the_keyboard_keeps_focus_in_the_page(self):
        p, client = self.pair, self.pair.client
        # The dialog gave focus back to the tab; the session bar stands before the tab list.
        self.assertNoRing(client, "tab-receive")
        p.keys(client, "shift+Tab")
        self.assertRing(client, "session-end")
        p.keys(client, "Return")
        # The end banner lasts only a few seconds; the button is gone for good either way.
        client.wait_visible("#session-end", shown=False)
        self.assertNoRing(client, "panel-receive")
        # The ID is the panel's first focus stop, with the ring every control has.
        p.keys(client, "Tab")
        self.assertRing(client, "id-digits")
        p.keys(client, "Tab")
        self.assertRing(client, "pw-digits")

    def test_05_the_tab_list_and_the_id_field_from_the_keyboard(self):
        p, client = self.pair, self.pair.client
        p.mouse_click(client, "#tab-access")
        self.assertNoRing(client, "tab-access")
        client.wait_visible("#id-input")
        for keys, focused in ((["Left"], "tab-receive"), (["Right"], "tab-access"),
                              (["Tab"], "id-input"), (["shift+Tab"], "tab-access")):
            p.keys(client, *keys)
            self.assertRing(client, focused)


class DarkKeyboardFocus(unittest.TestCase):
    """GTK's dark preference: the ring in the dialog takes the dark accent."""

    pair = None
    settings = None

    @classmethod
    def setUpClass(cls):
        # A private folder with the user's GTK settings, as a desktop in dark mode writes them.
        cls.settings = drv.Stack()
        config = os.path.join(cls.settings.tmp.name, "config")
        os.makedirs(os.path.join(config, "gtk-3.0"), mode=0o700)
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-application-prefer-dark-theme=1\n")
        try:
            cls.pair = Pair("dark-", {"XDG_CONFIG_HOME": config})
        except BaseException:
            cls.settings.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.pair:
            cls.pair.close()
        if cls.settings:
            cls.settings.close()

    def test_keyboard_focus_in_the_dark_dialog(self):
        p, client = self.pair, self.pair.client
        p.prepare()
        p.mouse_click(client, "#tab-receive")
        p.call()
        p.keys(client, "Tab")
        self.assertEqual(p.wait_focus(client, "request-decline"),
                         ["request-decline", "solid", "3px", "2px", ACCENT["dark"]])
        p.keys(client, "Tab")
        self.assertEqual(p.wait_focus(client, "request-allow"),
                         ["request-allow", "solid", "3px", "2px", ACCENT["dark"]])
        p.shot("dialog-keyboard-dark")
        p.keys(client, "Escape")
        p.tech.wait_text("#access-notice-text", DECLINED)


if __name__ == "__main__":
    unittest.main(verbosity=2)
