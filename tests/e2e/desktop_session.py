"""A desktop's accessibility stack for tests: a private session D-Bus and AT-SPI, as a desktop
session starts them, all below a test's own temporary folder.

  DesktopSession  a session bus (dbus-daemon) whose activation starts the AT-SPI bus and its
                  registry when the first program asks for them; `env` gives the variables a
                  program of this session gets; `close()` stops the bus and all it started.
  Speech          speech-dispatcher with espeak-ng speaking to no sound device, its
                  configuration and logs in the test's folder.
  Orca            the screen reader, with settings of its own and a debug log of everything it
                  speaks; `spoken()` gives the utterances so far.

Runs with /usr/bin/python3 and its standard library only; the AT-SPI reads of the tests use
pyatspi (python3-pyatspi) once `DesktopSession.enter()` has put its variables in this process.
"""

import os
import re
import shutil
import subprocess

from ondrel_driver import START_SECONDS, descendants, own_home, stop_process_tree, wait_until

A11Y_SERVICE = "org.a11y.Bus"
# Whatever a session starts ends after this long, even when the test that started it was killed
# before it could stop it (as the test signaling server does).
LIFETIME = ["timeout", "--kill-after=5", "1800"]


class DesktopSession:
    def __init__(self, folder, display):
        self.folder = folder
        self.home = os.path.join(folder, "home")
        self.runtime_dir = os.path.join(folder, "runtime")
        for path in (self.home, self.runtime_dir):
            os.makedirs(path, mode=0o700, exist_ok=True)
            os.chmod(path, 0o700)
        self.bus_path = os.path.join(self.runtime_dir, "bus")
        self.address = f"unix:path={self.bus_path}"
        env = {k: os.environ[k] for k in ("PATH", "LANG") if k in os.environ}
        env.update(own_home(self.home))
        env.update(DISPLAY=display, XDG_RUNTIME_DIR=self.runtime_dir,
                   XDG_DATA_HOME=os.path.join(self.home, "data"),
                   DBUS_SESSION_BUS_ADDRESS=self.address, GSETTINGS_BACKEND="memory")
        env.setdefault("LANG", "C.UTF-8")
        self._env = env
        self.log_path = os.path.join(folder, "dbus.log")
        with open(self.log_path, "ab") as log:
            # The services the bus starts (the AT-SPI bus launcher, its bus and registry) are its
            # children, in its process group: stopping the tree stops them all.
            self.proc = subprocess.Popen(
                [*LIFETIME, "dbus-daemon", "--session", "--nofork", "--nopidfile",
                 f"--address={self.address}"],
                env=env, stdout=log, stderr=log, start_new_session=True)
        wait_until("the session bus", lambda: os.path.exists(self.bus_path), START_SECONDS)
        # As at log-in: the accessibility bus is there before the first program starts.
        self.a11y_address = wait_until("the accessibility bus", self._a11y_address, START_SECONDS,
                                       every=0.2)

    def _a11y_address(self):
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", f"--dest={A11Y_SERVICE}",
             "/org/a11y/bus", f"{A11Y_SERVICE}.GetAddress"],
            env=self._env, capture_output=True, text=True, timeout=30)
        return out.stdout.strip() if out.returncode == 0 and out.stdout.strip() else None

    @property
    def env(self):
        """What a program of this session gets: the session bus and the accessibility toolkit
        switched on (no NO_AT_BRIDGE)."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.address, "NO_AT_BRIDGE": None,
                "GSETTINGS_BACKEND": "memory"}

    def enter(self):
        """Puts this session's bus and display in this process, for pyatspi."""
        for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"):
            os.environ[name] = self._env[name]
        os.environ.pop("NO_AT_BRIDGE", None)

    def close(self):
        stop_process_tree(self.proc)


SPEECHD_CONF = """\
AudioOutputMethod "alsa"
AudioALSADevice "null"
DefaultModule espeak-ng
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
DefaultLanguage "pt"
LogLevel 2
LogDir "{logs}"
CommunicationMethod "unix_socket"
SocketPath "{socket}"
"""


class Speech:
    """speech-dispatcher of the session, speaking into ALSA's null device."""

    def __init__(self, session):
        self.folder = os.path.join(session.folder, "speechd")
        os.makedirs(os.path.join(self.folder, "modules"), exist_ok=True)
        self.socket = os.path.join(session.runtime_dir, "speech-dispatcher", "speechd.sock")
        os.makedirs(os.path.dirname(self.socket), mode=0o700, exist_ok=True)
        conf = os.path.join(self.folder, "speechd.conf")
        with open(conf, "w") as f:
            f.write(SPEECHD_CONF.format(logs=self.folder, socket=self.socket))
        system_module = "/etc/speech-dispatcher/modules/espeak-ng.conf"
        if os.path.exists(system_module):
            shutil.copy(system_module, os.path.join(self.folder, "modules"))
        self.env = {"SPEECHD_ADDRESS": f"unix_socket:{self.socket}"}
        env = dict(session._env, **self.env)
        with open(os.path.join(self.folder, "speechd.stderr.log"), "ab") as log:
            self.proc = subprocess.Popen(
                # In the foreground, and gone a minute after its last client (Orca) has.
                [*LIFETIME, "speech-dispatcher", "--run-single", "--config-dir", self.folder,
                 "--timeout", "60",
                 "--log-dir", self.folder, "--socket-path", self.socket,
                 "--communication-method", "unix_socket"],
                env=env, stdout=log, stderr=log, start_new_session=True)
        wait_until("speech-dispatcher", lambda: os.path.exists(self.socket), START_SECONDS)

    def close(self):
        stop_process_tree(self.proc)


# A key press Orca handled, up to where it says whether it takes the key for a command of its
# own. (It says the same of the release of such a key, which runs nothing.)
_PRESS_TAKEN = re.compile(r"vvvvv PROCESS ATSPI_KEY_PRESSED_EVENT[^\n]*\n(?:(?!\^\^\^\^\^ )[^\n]*\n)*?"
                          r"[^\n]*CONSUME:  True \(Script indication\)")

# What Orca logs for each utterance: a text it reads ('…'{…}; flat review's with a list after it),
# a character it reads ('…' {…}) and a key it echoes ('… ' {…}), which the tests leave out.
_SPEECH = re.compile(r"SPEECH OUTPUT: '(.*)'(?:\[?\{| \{|$| voice=)", re.M)


# Orca's own launcher ends (with --replace) or refuses to start beside every process of this user
# named "orca", whatever its session; so the test's Orca is started without it, under a name of its
# own, and neither ends nor is ended by the user's screen reader. Its debug log is written line by
# line: through Orca's buffer, what it has spoken would reach the file only in large pieces.
ORCA_NAME = "ondrel-orca"
_ORCA_OF_THE_TEST = """
import ctypes, sys
log, name = sys.argv[1], sys.argv[2]
PR_SET_NAME = 15
ctypes.CDLL(None).prctl(PR_SET_NAME, ctypes.c_char_p(name.encode()), 0, 0, 0)
sys.argv = [name]
from orca import debug
debug.debugLevel = debug.LEVEL_ALL
debug.eventDebugLevel = debug.LEVEL_OFF
debug.debugFile = open(log, "w", 1, encoding="utf-8")
from orca import orca
manager = orca.getSettingsManager()
manager.activate()
sys.path.insert(0, manager.getPrefsDir())
sys.exit(orca.main())
"""


class Orca:
    """The screen reader of the session, logging what it speaks."""

    def __init__(self, session, speech):
        self.log_path = os.path.join(session.folder, "orca.debug.log")
        self.home = session.home
        env = dict(session._env, **speech.env)
        with open(os.path.join(session.folder, "orca.stderr.log"), "ab") as log:
            self.proc = subprocess.Popen([*LIFETIME, "/usr/bin/python3", "-c", _ORCA_OF_THE_TEST,
                                          self.log_path, ORCA_NAME],
                                         env=env, stdout=log, stderr=log, start_new_session=True)
        wait_until("Orca to start", lambda: bool(_SPEECH.search(self._log())), START_SECONDS,
                   every=0.2)

    def _log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def pids(self):
        """The processes of this Orca: the lifetime guard and what it started."""
        return [self.proc.pid, *descendants(self.proc.pid)] if self.proc.poll() is None else []

    def spoken(self):
        return [s for s in _SPEECH.findall(self._log()) if not s.endswith(" ")]

    def finished_keys(self, since):
        """Whether Orca has finished with the keys pressed after its first `since` characters of
        log: it has handled a key release, each key it took for itself has run its command to the
        end (a command can wait for the page, and a key pressed meanwhile is handled inside it,
        out of order), and every event the keys brought from the program has been handled."""
        log = self._log()
        after = log[since:]
        return ("vvvvv PROCESS ATSPI_KEY_RELEASED_EVENT" in after
                and after.count("^^^^^ CONSUME ATSPI_KEY_PRESSED_EVENT")
                >= len(_PRESS_TAKEN.findall(after))
                and log.count("EVENT MANAGER: Queueing ") <= log.count("EVENT MANAGER: Dequeued "))

    def log_size(self):
        return len(self._log())

    def position(self, text, since=0):
        """Where `text` first stands in Orca's debug log after its first `since` characters."""
        return self._log().find(text, since)

    def wait_logged(self, text, since=0, seconds=60.0):
        """Waits until Orca's debug log holds `text` after its first `since` characters."""
        wait_until(f"Orca to log {text!r}", lambda: text in self._log()[since:], seconds,
                   every=0.1)

    def wait_spoken(self, what, predicate, seconds=60.0):
        return wait_until(what, lambda: predicate(self.spoken()), seconds, every=0.2,
                          describe=lambda: self.spoken()[-12:])

    def close(self):
        stop_process_tree(self.proc)
