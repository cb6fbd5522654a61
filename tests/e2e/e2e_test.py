#!/usr/bin/python3
"""End to end: two copies of the real program under Xvfb, talking through the test signaling
server, worked through their pages as a person would.

The copy "PC-Cliente" asks for help; "PC-Técnico" helps. The steps run in order and build on each
other; after a failed step the later ones are skipped. A screenshot of the screen is kept after
each step in the artefacts folder (ONDREL_E2E_ARTIFACTS, default artifacts/e2e), together with
the programs' standard error. A second pair of copies runs with GTK's dark preference set, as a
desktop in dark mode sets it, for screenshots of the online windows and of the request dialog.

Environment: ONDREL_EXECUTABLE, the program to run (required).
"""

import json
import math
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ondrel_driver as drv  # noqa: E402

ONLINE = "Pronto. Só entra quem tiver seu ID e senha."
OFFLINE = "Sem conexão com o servidor. Verifique sua internet."
COPIED = "Copiado! Agora cole no WhatsApp."
CALLING = "Chamando…"
RINGING = "O computador recebeu o pedido"
DECLINED = "O cliente recusou o acesso."
ENDED_BY_CLIENT = "O cliente encerrou o acesso."
ENDED_TITLE = "Acesso encerrado"
NEW_PASSWORD = "Por segurança, a senha foi trocada."
COUNTDOWN = re.compile(r"^Sem resposta, o pedido é recusado em (\d+) s\.$")
ELAPSED = re.compile(r"^Há (\d+):(\d\d)$")

CLIENT_NAME = "PC-Cliente"
TECH_NAME = "PC-Técnico"
VIEWER_NAME = "Olavo Técnico"
DARK_CLIENT_NAME = "PC-Cliente-Escuro"
DARK_TECH_NAME = "PC-Técnico-Escuro"
# The dark palette's surface (the page, the dialog) and background (the footer).
DARK_SURFACE = "rgb(20, 50, 46)"
DARK_BACKGROUND = "rgb(15, 36, 33)"

# Where each window goes, so that a screenshot shows both side by side.
CLIENT_AT = (60, 100)
TECH_AT = (700, 100)
# The end banner shows for this long after the end.
BANNER_LIFE_SECONDS = 5.0
# The consent dialog's countdown starts at this many seconds.
COUNTDOWN_SECONDS = 60
# The server holds the technician's request for this long at most; the test lets it go sooner,
# once it has seen the calling stage.
HOLD_SECONDS = 4 * drv.STEP_SECONDS
# How long the page's transitions (the dialog fading in) take before a screenshot shows them.
SETTLE_SECONDS = 0.4
# The back-off after a lost connection starts at about 1 s and grows while the server is away.
RECONNECT_SECONDS = 60.0


def icon_sizes(icon):
    """The sizes in an _NET_WM_ICON property: width, height and the pixels of each image."""
    sizes, at = [], 0
    while icon and at + 2 <= len(icon):
        width, height = icon[at], icon[at + 1]
        sizes.append(width if width == height else (width, height))
        at += 2 + width * height
    return sorted(sizes)


def grouped(digits):
    return " ".join(digits[i:i + 3] for i in range(0, len(digits), 3))


def artifacts_dir():
    return os.environ.get("ONDREL_E2E_ARTIFACTS", os.path.join(drv.ROOT, "artifacts", "e2e"))


def setUpModule():
    # Screenshots and logs of an earlier run go once, before any pair of copies starts.
    folder = artifacts_dir()
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        if old.endswith((".png", ".log")):
            os.remove(os.path.join(folder, old))


def program_under_test():
    """The program the tests run (ONDREL_EXECUTABLE); without one they are skipped."""
    executable = os.environ.get("ONDREL_EXECUTABLE")
    if not executable or not os.access(executable, os.X_OK):
        raise unittest.SkipTest("ONDREL_EXECUTABLE does not name the program")
    return executable


def add_display_and_server(cls, log_name):
    """A virtual display and the test signaling server on the class's stack."""
    cls.x = cls.stack.add(drv.Xvfb())
    cls.server = cls.stack.add(drv.SignalingServer(
        log_path=os.path.join(cls.artifacts, log_name)))


def place_side_by_side(cls):
    """The class's two copies' windows, found and moved apart so that a screenshot shows both."""
    for copy, (left, top) in ((cls.client, CLIENT_AT), (cls.tech, TECH_AT)):
        copy.window = copy.window_id(cls.x)
        cls.x.xdotool("windowmove", "--sync", copy.window, str(left), str(top))


def shown_id(copy):
    boxes = copy.js("return [...document.querySelectorAll('#id-digits .digit-box')]"
                    ".map((b) => b.textContent)")
    return "".join(boxes)


def start_copy(cls, name, folder, extra_env=None):
    """One copy of the program for the test class `cls` (its stack, display and server)."""
    home = os.path.join(cls.stack.tmp.name, folder)
    os.makedirs(home, mode=0o700)
    env = {"ASAN_OPTIONS": "detect_leaks=0", **(extra_env or {})}
    copy = drv.Program(cls.executable, cls.x.display, home, name, cls.server.url,
                       extra_env=env, log_dir=cls.artifacts)
    copy.connect_driver()
    return cls.stack.add(copy)


class TwoComputers(unittest.TestCase):
    stack = None
    failed = False

    @classmethod
    def setUpClass(cls):
        cls.executable = program_under_test()
        cls.artifacts = artifacts_dir()
        cls.stack = drv.Stack()
        try:
            add_display_and_server(cls, "server.stderr.log")
            cls.client = cls.start_copy(CLIENT_NAME, "client")
            cls.tech = cls.start_copy(TECH_NAME, "tech")
            place_side_by_side(cls)
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def start_copy(cls, name, folder):
        return start_copy(cls, name, folder)

    @classmethod
    def tearDownClass(cls):
        if cls.stack:
            cls.stack.close()

    def setUp(self):
        if TwoComputers.failed:
            self.skipTest("an earlier step failed")

    def tearDown(self):
        result = self._outcome.result  # a failure is recorded there before the tear-down
        if any(test is self for test, _ in result.failures + result.errors):
            # The step failed: keep the screen, and skip the steps that build on it.
            TwoComputers.failed = True
            self.shot("failed")

    def shot(self, step):
        time.sleep(SETTLE_SECONDS)  # let the page's transitions finish
        self.x.screenshot(os.path.join(self.artifacts, f"{self.id().rsplit('.', 1)[-1]}-{step}.png"))

    # --- what the pages show ---

    def shown_id(self, copy):
        return shown_id(copy)

    def shown_password(self, copy):
        boxes = copy.js("return [...document.querySelectorAll('#pw-digits .digit-box')]"
                        ".map((b) => b.textContent)")
        return "".join(boxes)

    def wait_online(self, copy, seconds=drv.START_SECONDS):
        copy.wait_text("#status-text", ONLINE, seconds)
        return drv.wait_until(f"the ID of {copy.name}",
                              lambda: re.fullmatch(r"[1-9]\d{8}", self.shown_id(copy)) and
                              self.shown_id(copy), describe=lambda: self.shown_id(copy))

    def record_texts(self, copy, selector):
        """From now on, keeps every text that the element shows (read with `recorded`)."""
        copy.js(f"""
            const el = document.querySelector({json.dumps(selector)});
            window.__seen = [el.textContent];
            new MutationObserver(() => {{
              if (window.__seen.at(-1) !== el.textContent) window.__seen.push(el.textContent);
            }}).observe(el, {{childList: true, characterData: true, subtree: true}});""")

    def recorded(self, copy):
        return copy.js("return window.__seen")

    def wait_recorded(self, copy, text):
        """Waits until the recorded element has shown `text`, however briefly."""
        drv.wait_until(f"{copy.name} to show {text!r}", lambda: text in self.recorded(copy),
                       describe=lambda: self.recorded(copy))

    def record_session_bar(self, copy):
        """From now on, keeps each look of the session bar with the page's time (read with
        `recorded_session_bar`)."""
        copy.js("""
            const bar = document.getElementById('session-bar');
            const shown = (id) => !document.getElementById(id).hidden;
            const text = (id) => document.getElementById(id).textContent;
            const look = () => ({shown: !bar.hidden, ended: bar.classList.contains('is-ended'),
                                 title: text('session-title'), detail: text('session-detail'),
                                 end: shown('session-end')});
            const same = (a, b) => ['shown', 'ended', 'title', 'detail', 'end']
                .every((k) => a[k] === b[k]);
            window.__bar = [{at: Date.now(), ...look()}];
            new MutationObserver(() => {
              const now = look();
              if (!same(window.__bar.at(-1), now)) window.__bar.push({at: Date.now(), ...now});
            }).observe(bar, {attributes: true, childList: true, characterData: true,
                             subtree: true});""")

    def recorded_session_bar(self, copy):
        return copy.js("return window.__bar")

    def call_client(self):
        """The technician asks for access to the client's computer with the ID in the field."""
        self.tech.click("#connect-btn")
        self.tech.wait_text("#call-title", RINGING)
        self.client.wait_visible("#request-dialog")

    # --- the steps ---

    def test_01_both_come_online_with_distinct_ids(self):
        ids = [self.wait_online(copy) for copy in (self.client, self.tech)]
        self.shot("online")
        self.assertNotEqual(ids[0], ids[1])
        self.assertEqual(sorted(int(i) for i in ids), self.server.online())
        self.assertEqual(self.client.text("#this-computer"), f"Este computador: {CLIENT_NAME}")
        self.assertEqual(self.tech.text("#this-computer"), f"Este computador: {TECH_NAME}")
        # The window has the configured size.
        geometry = self.x.xdotool("getwindowgeometry", self.client.window)
        self.assertIn("Geometry: 520x640", geometry)
        # What a window manager is told: no resizing (smallest = largest size), of the Motif
        # functions all but resize (2) and maximize (16), closable, and the nine icon sizes.
        hints = self.x.window_property(self.client.window, "WM_NORMAL_HINTS")
        self.assertEqual(hints[5:9], [520, 640, 520, 640])
        motif = self.x.window_property(self.client.window, "_MOTIF_WM_HINTS")
        self.assertEqual(motif[:2], [1, 1 | 2 | 16])
        self.assertIn("WM_DELETE_WINDOW", self.x.window_atoms(self.client.window, "WM_PROTOCOLS"))
        self.assertEqual(icon_sizes(self.x.window_property(self.client.window, "_NET_WM_ICON")),
                         [16, 20, 24, 32, 40, 48, 64, 128, 256])
        TwoComputers.client_id, TwoComputers.tech_id = ids
        TwoComputers.password = self.shown_password(self.client)
        self.assertRegex(self.password, r"^\d{6}$")

    def test_02_copy_puts_the_credentials_on_the_clipboard(self):
        # "Copiado!" shows for a moment only: recorded, so that a slow look cannot miss it.
        self.record_texts(self.client, "#copy-text")
        label = self.client.text("#copy-text")
        self.client.click("#copy")
        self.wait_recorded(self.client, COPIED)
        self.shot("copied")
        self.client.wait_text("#copy-text", label)
        expected = f"Ondrel\nID: {grouped(self.client_id)}\nSenha: {grouped(self.password)}"
        clipboard = drv.wait_until("the credentials on the clipboard",
                                   lambda: self.x.read_clipboard() == expected,
                                   describe=self.x.read_clipboard)
        self.assertTrue(clipboard)

    def test_03_technician_names_himself_and_types_the_id(self):
        tech = self.tech
        tech.click("#tab-access")
        tech.wait_visible("#name-form")  # no name yet: the form comes first
        tech.type_text("#name-input", VIEWER_NAME)
        tech.click("#name-form button[type=submit]")
        tech.wait_visible("#connect-form")
        self.assertEqual(tech.text("#name-line-text"), f"O cliente vê você como {VIEWER_NAME}.")
        self.assertEqual(tech.js("return document.querySelector('#name-line-text strong')"
                                 "?.textContent"), VIEWER_NAME)
        # Real keys from the X server into the focused field; the field groups them as typed.
        self.x.xdotool("windowfocus", "--sync", tech.window)
        tech.focus("#id-input")
        self.x.xdotool("type", "--delay", "40", self.client_id)
        drv.wait_until("the typed ID", lambda: tech.value("#id-input") == grouped(self.client_id),
                       describe=lambda: tech.value("#id-input"))
        self.shot("typed")

    def test_04_technician_pastes_the_id_from_a_message(self):
        tech = self.tech
        tech.clear_field("#id-input")
        self.assertEqual(tech.value("#id-input"), "")
        message = (f"Oi! Pedido 111 222 333 aqui.\nOndrel\nID: {grouped(self.client_id)}\n"
                   f"Senha: {grouped(self.password)}")
        self.x.write_clipboard(message)
        self.x.xdotool("windowfocus", "--sync", tech.window)
        tech.focus("#id-input")
        self.x.xdotool("key", "ctrl+v")
        drv.wait_until("the pasted ID", lambda: tech.value("#id-input") == grouped(self.client_id),
                       describe=lambda: tech.value("#id-input"))
        self.shot("pasted")

    def test_05_calling_then_ringing_with_the_other_computers_name(self):
        tech = self.tech
        # The server passes the request on only when the test lets it go: until then the
        # technician's page stays in its calling stage, however quick the server would be.
        self.assertEqual(self.server.command(f"hold-connect {self.tech_id} {HOLD_SECONDS}"), "OK")
        try:
            tech.click("#connect-btn")
            tech.wait_text("#call-title", CALLING)
            tech.wait_text("#call-detail", f"ID {grouped(self.client_id)}")
            # Once the request is on its way it can be cancelled, still calling.
            tech.wait_js("the request to be cancellable",
                         "return !document.getElementById('call-cancel').disabled")
            # The indicator pulses: its halo takes one pose after another.
            poses = set()

            def pulsing():
                pose = tech.js("""
                    const el = document.getElementById('call-indicator');
                    const halo = el.querySelector('.halo');
                    if (!el.classList.contains('is-calling') || !halo) return false;
                    const look = getComputedStyle(halo);
                    return look.display !== 'none' && `${look.opacity} ${look.transform}`;""")
                if pose:
                    poses.add(pose)
                return len(poses) > 1

            drv.wait_until("the calling indicator to pulse", pulsing, describe=lambda: poses)
            self.shot("calling")
            self.assertEqual(tech.text("#call-title"), CALLING)
            self.assertFalse(self.client.visible("#request"), "the client is not asked yet")
        finally:
            TwoComputers.released_at = time.time()
            self.assertEqual(self.server.command(f"release-connect {self.tech_id}"), "OK")
        tech.wait_text("#call-title", RINGING)
        self.assertEqual(tech.text("#call-detail"), f"{CLIENT_NAME} (ID {grouped(self.client_id)})")
        self.shot("ringing")

    def test_06_client_sees_the_consent_dialog_with_its_countdown(self):
        client = self.client
        client.wait_visible("#request-dialog")
        self.shot("dialog")
        self.assertEqual(client.text("#request-title"), f"{VIEWER_NAME} quer acessar este computador")
        self.assertEqual(client.text("#request-from"), f"ID {grouped(self.tech_id)}")
        self.assertEqual(client.text("#request-avatar"), "O")
        first = COUNTDOWN.match(client.text("#request-countdown"))
        read_at = time.time()
        self.assertTrue(first, client.text("#request-countdown"))
        # The request came after the release, so no more than the time since then has gone.
        gone = read_at - self.released_at
        self.assertTrue(
            COUNTDOWN_SECONDS - math.ceil(gone) <= int(first.group(1)) <= COUNTDOWN_SECONDS,
            f"{first.group(0)}, {gone:.1f} s after the release")
        drv.wait_until("the countdown to go down",
                       lambda: (m := COUNTDOWN.match(client.text("#request-countdown")))
                       and int(m.group(1)) < int(first.group(1)),
                       describe=lambda: client.text("#request-countdown"))
        # Nothing behind the dialog can be used while it is open.
        self.assertTrue(client.js("return document.getElementById('app').inert"))

    def test_07_decline_tells_the_technician(self):
        self.client.click("#request-decline")
        self.tech.wait_text("#access-notice-text", DECLINED)
        self.client.wait_visible("#request", shown=False)
        self.assertFalse(self.tech.visible("#call"))
        self.shot("declined")

    def test_08_allow_starts_the_session(self):
        self.call_client()
        self.client.click("#request-allow")
        client = self.client
        client.wait_visible("#session-bar")
        title = f"{VIEWER_NAME} está acessando este computador"
        client.wait_text("#session-title", title)
        client.wait_visible("#request", shown=False)
        self.assertRegex(client.text("#session-detail"), ELAPSED)
        self.assertTrue(client.visible("#session-end"))
        # The footer speaks of the session too.
        client.wait_text("#status-text", title)
        drv.wait_until("the elapsed time to count",
                       lambda: (m := ELAPSED.match(client.text("#session-detail")))
                       and int(m.group(2)) >= 2,
                       describe=lambda: client.text("#session-detail"))
        self.shot("session")

    def test_09_ending_the_access_changes_the_password(self):
        client = self.client
        # The end banner lasts five seconds from the end: each look of the bar is recorded with
        # the page's time, so that neither a slow look nor a slow machine decides what is seen.
        self.record_session_bar(client)
        clicked_ms = int(time.time() * 1000)
        client.click("#session-end")
        drv.wait_until("the end of the session", lambda: any(
            look["ended"] or not look["shown"] for look in self.recorded_session_bar(client)),
            describe=lambda: self.recorded_session_bar(client))
        self.shot("ended")
        looks = drv.wait_until("the session bar to go",
                               lambda: (looks := self.recorded_session_bar(client)) and
                               not looks[-1]["shown"] and looks,
                               BANNER_LIFE_SECONDS + drv.STEP_SECONDS,
                               describe=lambda: self.recorded_session_bar(client))
        banners = [look for look in looks if look["shown"] and look["ended"]]
        for banner in banners:
            self.assertEqual((banner["title"], banner["detail"], banner["end"]),
                             (ENDED_TITLE, NEW_PASSWORD, False), looks)
        # The bar goes no sooner than five seconds after the end. A page that got the end only
        # after those seconds rightly shows no banner at all.
        gone = next(look for look in looks if not look["shown"])
        self.assertGreaterEqual(gone["at"] - clicked_ms, BANNER_LIFE_SECONDS * 1000,
                                (clicked_ms, looks))
        new_password = self.shown_password(client)
        self.assertRegex(new_password, r"^\d{6}$")
        self.assertNotEqual(new_password, self.password)
        self.tech.wait_text("#access-notice-text", ENDED_BY_CLIENT)
        client.wait_text("#status-text", ONLINE)
        TwoComputers.password = new_password

    def test_10_server_away_and_back(self):
        # Offline alternates with the short tries to connect again: recorded, not looked for.
        for copy in (self.client, self.tech):
            self.record_texts(copy, "#status-text")
        self.server.proc.kill()
        self.server.proc.wait(drv.STOP_SECONDS)
        for copy in (self.client, self.tech):
            self.wait_recorded(copy, OFFLINE)
        self.shot("offline")
        # The last known ID stays, dimmed.
        self.assertEqual(self.shown_id(self.client), self.client_id)
        self.assertTrue(self.client.js(
            "return document.getElementById('id-digits').classList.contains('is-stale')"))
        self.server.close()
        self.server.start()  # the same port
        for copy, known in ((self.client, self.client_id), (self.tech, self.tech_id)):
            copy.wait_text("#status-text", ONLINE, RECONNECT_SECONDS)
            self.assertEqual(self.shown_id(copy), known)
        self.shot("back")

    def test_11_second_start_hands_over_to_the_first(self):
        # Focus on the other copy's window first, so that the hand-over has something to change.
        self.x.xdotool("windowfocus", "--sync", self.tech.window)
        elsewhere = os.path.join(self.stack.tmp.name, "elsewhere")
        os.makedirs(elsewhere)
        env = dict(self.client.env)
        env.pop("ONDREL_TEST_DRIVER")
        started = subprocess.Popen([self.executable, "um argumento", "--outro"], cwd=elsewhere,
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            output, _ = started.communicate(timeout=drv.STEP_SECONDS)
        except subprocess.TimeoutExpired:
            started.kill()
            output, _ = started.communicate()
            self.fail("the second start did not end: " + output.decode(errors="replace"))
        self.assertEqual(started.returncode, 0, output.decode(errors="replace"))
        drv.wait_until("the first copy's window to take the focus",
                       lambda: self.x.xdotool("getwindowfocus").strip() == self.client.window,
                       describe=lambda: self.x.xdotool("getwindowfocus").strip())
        # The first copy goes on as before.
        self.assertEqual(self.client.text("#status-text"), ONLINE)
        self.shot("handed-over")

    def test_12_closing_the_window_ends_the_program_with_code_0(self):
        for copy in (self.client, self.tech):
            guard_sockets = lambda: [f for f in os.listdir(copy.runtime_dir) if f.endswith("-siw")]
            self.assertTrue(guard_sockets(), f"{copy.name} runs without its guard")
            copy.disconnect_driver()
            self.x.close_window(copy.window)
            try:
                code = copy.proc.wait(drv.STEP_SECONDS)
            except subprocess.TimeoutExpired:
                self.fail(f"{copy.name} still runs after its window was closed")
            self.assertEqual(code, 0, f"{copy.name}: see {copy.log_path}")
            # The guard's socket goes at exit, so that the next start becomes the first copy.
            self.assertEqual(guard_sockets(), [])
        drv.wait_until("the server to see both copies go",
                       lambda: self.server.command("online").strip() == "OK",
                       describe=lambda: self.server.command("online"))
        self.shot("closed")


class DarkPreference(unittest.TestCase):
    """Two more copies, with GTK's dark preference in their settings: the pages take the dark
    palette. Screenshots of the online windows and of the request dialog show how it looks."""

    stack = None

    @classmethod
    def setUpClass(cls):
        cls.executable = program_under_test()
        cls.artifacts = artifacts_dir()
        cls.stack = drv.Stack()
        try:
            # The user's GTK settings, as a desktop in dark mode writes them.
            config = os.path.join(cls.stack.tmp.name, "config")
            os.makedirs(os.path.join(config, "gtk-3.0"), mode=0o700)
            with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
                f.write("[Settings]\ngtk-application-prefer-dark-theme=1\n")
            dark = {"XDG_CONFIG_HOME": config}
            add_display_and_server(cls, "server-dark.stderr.log")
            cls.client = start_copy(cls, DARK_CLIENT_NAME, "client", dark)
            cls.tech = start_copy(cls, DARK_TECH_NAME, "tech", dark)
            place_side_by_side(cls)
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.stack:
            cls.stack.close()

    def shot(self, step):
        time.sleep(SETTLE_SECONDS)
        self.x.screenshot(os.path.join(self.artifacts, f"dark-{step}.png"))

    def palette(self, copy, selector):
        """Whether the page sees the dark preference, and the background of an element."""
        return copy.js(f"""
            return [matchMedia('(prefers-color-scheme: dark)').matches,
                    getComputedStyle(document.querySelector({json.dumps(selector)}))
                        .backgroundColor];""")

    def test_the_online_windows_and_the_request_dialog_are_dark(self):
        client, tech = self.client, self.tech
        for copy in (client, tech):
            copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
            self.assertEqual(self.palette(copy, "body"), [True, DARK_SURFACE], copy.name)
            self.assertEqual(self.palette(copy, "#status"), [True, DARK_BACKGROUND], copy.name)
        client_id = drv.wait_until("the client's ID",
                                   lambda: re.fullmatch(r"[1-9]\d{8}", shown_id(client)) and
                                   shown_id(client), describe=client.state)
        self.shot("online")

        tech.click("#tab-access")
        tech.wait_visible("#name-form")
        tech.type_text("#name-input", VIEWER_NAME)
        tech.click("#name-form button[type=submit]")
        tech.wait_visible("#connect-form")
        tech.type_text("#id-input", client_id)
        tech.click("#connect-btn")
        tech.wait_text("#call-title", RINGING)
        client.wait_visible("#request-dialog")
        self.assertEqual(self.palette(client, "#request-dialog"), [True, DARK_SURFACE])
        self.shot("dialog")

        client.click("#request-decline")
        tech.wait_text("#access-notice-text", DECLINED)


class SignalsEndTheProgram(unittest.TestCase):
    """Ctrl-C in the terminal (SIGINT to the process group) and the SIGTERM of a log-out end the
    program the way closing its window does: exit code 0, the guard's socket gone, the device
    gone from the server."""

    stack = None

    @classmethod
    def setUpClass(cls):
        cls.executable = program_under_test()
        # A folder of its own: the other class empties the main one when it starts.
        cls.artifacts = os.path.join(os.environ.get("ONDREL_E2E_ARTIFACTS",
                                                    os.path.join(drv.ROOT, "artifacts", "e2e")),
                                     "signals")
        os.makedirs(cls.artifacts, exist_ok=True)
        cls.stack = drv.Stack()
        try:
            add_display_and_server(cls, "server.stderr.log")
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.stack:
            cls.stack.close()

    def end_by(self, name, send):
        home = os.path.join(self.stack.tmp.name, name)
        os.makedirs(home, mode=0o700)
        copy = self.stack.add(drv.Program(self.executable, self.x.display, home, name,
                                          self.server.url,
                                          extra_env={"ASAN_OPTIONS": "detect_leaks=0"},
                                          log_dir=self.artifacts))
        copy.connect_driver()
        # The page says so only once the web engine's helper processes run: an interrupt to the
        # group while the engine still starts one makes the engine abort the program.
        copy.wait_text("#status-text", ONLINE, drv.START_SECONDS)
        online = drv.wait_until(f"{name} to come online", self.server.online,
                                seconds=drv.START_SECONDS)
        self.assertEqual(len(online), 1, online)
        device_id = online[0]
        guard_sockets = lambda: [f for f in os.listdir(copy.runtime_dir) if f.endswith("-siw")]
        self.assertTrue(guard_sockets(), f"{name} runs without its guard")
        copy.disconnect_driver()

        send(copy.proc)
        try:
            code = copy.proc.wait(drv.STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail(f"{name} still runs after the signal")
        self.assertEqual(code, 0, f"{name}: see {copy.log_path}")
        self.assertEqual(guard_sockets(), [], "the guard's socket was left behind")
        drv.wait_until(f"the server to see {name} go", lambda: self.server.online() == [],
                       describe=self.server.online)
        self.assertTrue(self.server.command(f"seen {device_id}").startswith("OK"))

    def test_interrupt_from_the_terminal(self):
        # The terminal sends it to the whole foreground group, the web processes included.
        self.end_by("PC-Interrompido", lambda proc: os.killpg(proc.pid, signal.SIGINT))

    def test_termination_request(self):
        self.end_by("PC-Encerrado", lambda proc: proc.send_signal(signal.SIGTERM))


if __name__ == "__main__":
    unittest.main(verbosity=2)
