#!/usr/bin/python3
"""The program users run holds against what the user's own machine hands it.

Copies of the real program (the release build, without the automation hook) run under Xvfb
against the test signaling server:
  - started with the web engine's inspector variables set to loopback ports, nothing listens
    there and the program comes online as usual;
  - no descriptor of the processes the web view starts refers to the guard's socket or lock, to
    a file in the program's data folder or to the connection to the server, and each of those
    descriptors is close-on-exec in the program itself;
  - a FIFO or a folder at the key's and the settings' names hangs nothing and stays as it was:
    the program says in one line that it cannot read the key, does not log in, says nothing
    about the settings, and ends at SIGTERM;
  - a key behind a link into a folder not there yet (a disk mounted late) is a read error, set
    aside nowhere; once the folder holds the key of an earlier run, the next start logs in with
    that run's ID;
  - a key and settings kept elsewhere behind links at their names are used: the program logs in
    with that key's ID, the key is closed to others with one line, and the links stay;
  - a server address the client refuses is named, with the reason, in one line at start;
  - upgrades refused with "200 OK" and an 8 MiB body are retried with the usual pauses and
    leave the program's own process no larger; it comes online once the server lets it.

Environment: ONDREL_EXECUTABLE (the program), ONDREL_IDENTIFIER (its identifier),
ONDREL_E2E_ARTIFACTS (where the programs' logs go; optional).
"""

import importlib.util
import os
import signal
import stat
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nacl.signing  # noqa: E402
import ondrel_driver as drv  # noqa: E402

O_CLOEXEC = 0o2000000
TCP_ESTABLISHED = "01"
TCP_LISTEN = "0A"
WEB_HELPERS = ("WebKitWebProcess", "WebKitNetworkProcess")
LARGE_REFUSALS = 4
LARGE_BODY_BYTES = 8 << 20
# The shortest pauses after the four refused attempts (0.8 times 1, 2, 4 and 8 s); pauses that
# did not grow would sum to about 4 s.
SHORTEST_PAUSES_SECONDS = 0.8 * (1 + 2 + 4 + 8)
# How much larger the program's own process may grow meanwhile; reading each body whole grows
# it by 8 MiB or more per attempt.
LARGE_REFUSALS_GROWTH_BYTES = 5_000_000


def server_module():
    """The test signaling server's own code, for the ID it gives a public key."""
    spec = importlib.util.spec_from_file_location("signaling_server", drv.SERVER_SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fd_targets(pid):
    """{fd: what /proc/PID/fd/fd links to} for a process; empty once it is gone."""
    targets = {}
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return targets
    for name in names:
        try:
            targets[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            pass
    return targets


def fd_flags(pid, fd):
    with open(f"/proc/{pid}/fdinfo/{fd}") as f:
        for line in f:
            if line.startswith("flags:"):
                return int(line.split()[1], 8)
    raise AssertionError(f"no flags for descriptor {fd} of {pid}")


def tcp_sockets():
    """(inode, local port, remote port, state) of every TCP socket of this network namespace."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
            found.append((inode, int(local.rsplit(":", 1)[1], 16),
                          int(remote.rsplit(":", 1)[1], 16), state))
    return found


def unix_socket_inodes(path_suffix):
    """The inodes of the Unix sockets bound at a path that ends with `path_suffix`."""
    inodes = set()
    with open("/proc/net/unix") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if len(fields) >= 8 and fields[7].endswith(path_suffix):
                inodes.add(fields[6])
    return inodes


def resident_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def program_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0].decode(errors="replace"))
    except OSError:
        return ""


def environment_names(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return {entry.split(b"=", 1)[0].decode(errors="replace")
                    for entry in f.read().split(b"\0") if entry}
    except OSError:
        return set()


class Copy:
    """One copy of the program with its own folders below `home`; its standard error is kept."""

    def __init__(self, executable, display, home, name, server_url, extra_env=None, log_dir=None):
        self.home = home
        self.data_home = os.path.join(home, "data")
        self.runtime_dir = os.path.join(home, "runtime")
        self.data_folder = os.path.join(self.data_home, "Ondrel")
        for folder in (self.data_home, self.runtime_dir):
            os.makedirs(folder, mode=0o700, exist_ok=True)
            os.chmod(folder, 0o700)
        keep = ("PATH", "LANG", "LC_ALL")
        env = {k: os.environ[k] for k in keep if k in os.environ}
        env.update(drv.own_home(home))
        env.update(DISPLAY=display, XDG_DATA_HOME=self.data_home, XDG_RUNTIME_DIR=self.runtime_dir,
                   COMPUTERNAME=name, ONDREL_SERVER=server_url, GDK_BACKEND="x11",
                   NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS="disabled:")
        env.setdefault("LANG", "C.UTF-8")
        env.update(extra_env or {})
        self.log_path = os.path.join(log_dir or home, f"{name}.stderr.log")
        os.makedirs(os.path.dirname(self.log_path), exist_ok=True)
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([executable], env=env, cwd=home, stdout=log, stderr=log,
                                         start_new_session=True)

    def log_lines(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace").splitlines()

    def alive(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"the program ended with {self.proc.returncode}; "
                                 f"see {self.log_path}")
        return True

    def helpers(self):
        """{name: [pid]} of the web view's helper processes."""
        found = {}
        for pid in drv.descendants(self.proc.pid):
            name = program_name(pid)
            if name in WEB_HELPERS:
                found.setdefault(name, []).append(pid)
        return found

    def wait_helpers(self):
        return drv.wait_until("the web view's helper processes",
                              lambda: self.alive() and len(self.helpers()) == len(WEB_HELPERS)
                              and self.helpers(), drv.START_SECONDS, describe=self.helpers)

    def window(self, xvfb):
        def find():
            self.alive()
            try:
                out = xvfb.xdotool("search", "--all", "--onlyvisible", "--pid",
                                   str(self.proc.pid), "--name", "Ondrel")
            except subprocess.CalledProcessError:
                return None
            return out.split()[0] if out.split() else None
        return drv.wait_until("the program's window", find, drv.START_SECONDS)

    def terminate(self):
        """SIGTERM, as at log-out; the exit code."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(drv.STEP_SECONDS)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program still runs {drv.STEP_SECONDS:.0f} s after SIGTERM")

    def close(self):
        drv.stop_process_tree(self.proc)


class LocalMachine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.executable = os.environ.get("ONDREL_EXECUTABLE")
        cls.identifier = os.environ.get("ONDREL_IDENTIFIER")
        if not cls.executable or not os.access(cls.executable, os.X_OK) or not cls.identifier:
            raise unittest.SkipTest("ONDREL_EXECUTABLE and ONDREL_IDENTIFIER name the program")
        cls.artifacts = os.environ.get("ONDREL_E2E_ARTIFACTS")
        if cls.artifacts:
            os.makedirs(cls.artifacts, exist_ok=True)
        cls.stack = drv.Stack()
        try:
            cls.x = cls.stack.add(drv.Xvfb())
            cls.server = cls.stack.add(drv.SignalingServer(
                log_path=os.path.join(cls.artifacts, "local-machine-server.log")
                if cls.artifacts else None))
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def start(self, name, extra_env=None, server_url=None, before=None, home_of=None):
        """A new copy with a home of its own, or the home of the earlier copy `home_of`."""
        if home_of:
            home = home_of.home
        else:
            home = os.path.join(self.stack.tmp.name, name)
            os.makedirs(home, mode=0o700)
        if before:
            before(home)
        copy = Copy(self.executable, self.x.display, home, name, server_url or self.server.url,
                    extra_env, self.artifacts)
        self.addCleanup(copy.close)
        return copy

    def wait_online(self, copy, count=1):
        return drv.wait_until("the program to log in",
                              lambda: copy.alive() and len(self.server.online()) == count,
                              drv.START_SECONDS, describe=self.server.online)

    def connections(self):
        """How many upgrade requests the server has had so far."""
        return int(self.server.command("connections").split()[1])

    def wait_read_error(self, copy, key):
        """Waits for the line that says the key cannot be read; all the lines about the key."""
        expected = f"não consegui ler a identidade {key}: "
        drv.wait_until("the line that the key cannot be read",
                       lambda: copy.alive() and any(expected in line for line in copy.log_lines()),
                       drv.START_SECONDS, describe=copy.log_lines)
        # Once the window is up the start is over: no second line may follow.
        copy.window(self.x)
        return [line for line in copy.log_lines() if "identidade" in line]

    def test_inspector_variables_open_nothing(self):
        ports = {"WEBKIT_INSPECTOR_SERVER": free_loopback_port(),
                 "WEBKIT_INSPECTOR_HTTP_SERVER": free_loopback_port()}
        copy = self.start("inspector", {name: f"127.0.0.1:{port}" for name, port in ports.items()})
        copy.window(self.x)
        helpers = copy.wait_helpers()
        self.wait_online(copy)

        for name, port in ports.items():
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.settimeout(drv.STEP_SECONDS)
                self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0,
                                    f"something listens on {name}'s port {port}")
        # Nor does any process of the program listen anywhere else.
        pids = [copy.proc.pid, *drv.descendants(copy.proc.pid)]
        held = {target[len("socket:["):-1] for pid in pids for target in fd_targets(pid).values()
                if target.startswith("socket:[")}
        listening = [(inode, port) for inode, port, _, state in tcp_sockets()
                     if state == TCP_LISTEN and inode in held]
        self.assertEqual(listening, [])
        # The helpers never saw the variables.
        for pid in (pid for pids_of in helpers.values() for pid in pids_of):
            self.assertFalse(environment_names(pid) & set(ports), program_name(pid))
        self.assertEqual(copy.terminate(), 0)

    def test_no_descriptor_of_the_program_reaches_the_web_views_processes(self):
        copy = self.start("descriptors")
        copy.window(self.x)
        self.wait_online(copy)
        helpers = copy.wait_helpers()

        guard_sockets = unix_socket_inodes(f"/{self.identifier}-siw")
        lock_path = os.path.join(copy.runtime_dir, f"{self.identifier}-sim")
        server_connections = {inode for inode, _, remote, state in tcp_sockets()
                              if remote == self.server.port and state == TCP_ESTABLISHED}

        def ours(target):
            """What of the program's own a descriptor's target is, or None."""
            if target.startswith("socket:["):
                inode = target[len("socket:["):-1]
                if inode in guard_sockets:
                    return "the guard's socket"
                if inode in server_connections:
                    return "the connection to the server"
                return None
            if target == lock_path:
                return "the guard's lock"
            if target.startswith(copy.data_folder + os.sep) or target == copy.data_folder:
                return f"the data folder's {target}"
            return None

        # The program holds them (so the search can see them), each close-on-exec.
        program = {fd: ours(t) for fd, t in fd_targets(copy.proc.pid).items() if ours(t)}
        seen = set(program.values())
        for what in ("the guard's socket", "the guard's lock", "the connection to the server"):
            self.assertIn(what, seen, f"the program's descriptors: {fd_targets(copy.proc.pid)}")
        for fd, what in program.items():
            self.assertTrue(fd_flags(copy.proc.pid, fd) & O_CLOEXEC,
                            f"descriptor {fd} ({what}) is not close-on-exec")
        for name, pids in helpers.items():
            for pid in pids:
                leaked = {fd: ours(t) for fd, t in fd_targets(pid).items() if ours(t)}
                self.assertEqual(leaked, {}, f"{name} ({pid}) holds them")
        self.assertEqual(copy.terminate(), 0)

    def test_what_is_no_regular_file_at_the_key_and_the_settings_stays_and_hangs_nothing(self):
        def fifo(path):
            os.mkfifo(path, 0o600)

        def folder(path):
            os.makedirs(path, mode=0o700)
            with open(os.path.join(path, "kept"), "w") as f:
                f.write("kept")

        def state(path):
            info = os.lstat(path)
            kept = None
            if stat.S_ISDIR(info.st_mode):
                with open(os.path.join(path, "kept")) as f:
                    kept = (os.listdir(path), f.read())
            return (info.st_mode, info.st_ino, kept)
        # The cause of the read error: the program's own words for a FIFO; the system's, in the
        # program's locale, for a folder.
        for what, make, cause in (("fifos", fifo, "não é um arquivo comum"),
                                  ("folders", folder, None)):
            with self.subTest(what):
                before = {}

                def plant(home):
                    data = os.path.join(home, "data", "Ondrel")
                    os.makedirs(data, mode=0o700)
                    for name in ("identity.key", "settings.json"):
                        make(os.path.join(data, name))
                        before[os.path.join(data, name)] = state(os.path.join(data, name))
                connections = self.connections()
                copy = self.start(what, before=plant)
                key = os.path.join(copy.data_folder, "identity.key")
                settings = os.path.join(copy.data_folder, "settings.json")
                lines = self.wait_read_error(copy, key)
                prefix = (f"Ondrel: não deu para abrir a identidade em {key}: "
                          f"não consegui ler a identidade {key}: ")
                self.assertEqual(len(lines), 1, copy.log_lines())
                self.assertTrue(lines[0].startswith(prefix), lines)
                if cause:
                    self.assertEqual(lines[0], prefix + cause)
                self.assertEqual([line for line in copy.log_lines() if "configurações" in line],
                                 [], "nothing is said about the settings")
                self.assertEqual(self.connections(), connections, "no login was tried")
                self.assertEqual({path: state(path) for path in (key, settings)}, before)
                self.assertEqual(sorted(n for n in os.listdir(copy.data_folder)
                                        if n.startswith(("identity.key", "settings.json"))),
                                 ["identity.key", "settings.json"], "nothing was set aside")
                self.assertEqual(copy.terminate(), 0)

    def test_a_key_on_a_disk_mounted_late_keeps_its_id(self):
        server = server_module()

        def id_of(path):
            with open(path, "rb") as f:
                seed = f.read()
            return server.first_candidate_id(nacl.signing.SigningKey(seed).verify_key.encode())
        first = self.start("late-disk")
        key = os.path.join(first.data_folder, "identity.key")
        # The key is published whole, so once it has its name it can be read.
        drv.wait_until("the first run to log in with the key it made",
                       lambda: first.alive() and os.path.isfile(key)
                       and self.server.online() == [id_of(key)],
                       drv.START_SECONDS, describe=self.server.online)
        original = id_of(key)
        with open(key, "rb") as f:
            seed = f.read()
        self.assertEqual(first.terminate(), 0)
        drv.wait_until("the first run to leave the server",
                       lambda: original not in self.server.online(), drv.STEP_SECONDS,
                       describe=self.server.online)

        # The key is kept on a disk that is not there yet, behind a link at its name.
        disk = os.path.join(first.home, "disk")
        on_disk = os.path.join(disk, "Ondrel", "identity.key")
        os.remove(key)
        os.symlink(on_disk, key)
        names = sorted(os.listdir(first.data_folder))
        connections = self.connections()
        early = self.start("late-disk-early", home_of=first)
        lines = self.wait_read_error(early, key)
        self.assertEqual(len(lines), 1, early.log_lines())
        self.assertIn(f"não consegui ler a identidade {key}: ", lines[0])
        self.assertEqual(self.connections(), connections, "no login was tried")
        self.assertEqual(os.readlink(key), on_disk)
        self.assertFalse(os.path.lexists(disk), "nothing was made where the link leads")
        self.assertEqual(sorted(os.listdir(first.data_folder)), names, "nothing was set aside")
        self.assertEqual(early.terminate(), 0)

        # The disk comes, holding the key of the first run.
        os.makedirs(os.path.dirname(on_disk), mode=0o700)
        with open(on_disk, "wb") as f:
            f.write(seed)
        os.chmod(on_disk, 0o600)
        later = self.start("late-disk-later", home_of=first)
        drv.wait_until("the program to log in with the first run's ID",
                       lambda: later.alive() and self.server.online() == [original],
                       drv.START_SECONDS, describe=self.server.online)
        self.assertEqual(os.readlink(key), on_disk)
        with open(on_disk, "rb") as f:
            self.assertEqual(f.read(), seed)
        self.assertEqual(sorted(os.listdir(first.data_folder)), names)
        self.assertEqual([line for line in later.log_lines() if "identidade" in line], [])
        self.assertEqual(later.terminate(), 0)

    def test_a_key_and_settings_behind_links_are_used(self):
        seed = bytes(range(1, 33))
        public_key = nacl.signing.SigningKey(seed).verify_key.encode()
        elsewhere = {}

        def plant(home):
            folder = os.path.join(home, "data", "Ondrel")
            kept = os.path.join(home, "kept")
            os.makedirs(folder, mode=0o700)
            os.makedirs(kept, mode=0o700)
            elsewhere["key"] = os.path.join(kept, "identity.key")
            elsewhere["settings"] = os.path.join(kept, "settings.json")
            with open(elsewhere["key"], "wb") as f:
                f.write(seed)
            os.chmod(elsewhere["key"], 0o644)
            with open(elsewhere["settings"], "w") as f:
                f.write('{\n  "viewer_name": "Suporte 1"\n}')
            os.symlink(elsewhere["key"], os.path.join(folder, "identity.key"))
            os.symlink(os.path.join("..", "..", "kept", "settings.json"),
                       os.path.join(folder, "settings.json"))
        copy = self.start("links", before=plant)
        copy.window(self.x)
        self.wait_online(copy)
        self.assertEqual(self.server.online(), [server_module().first_candidate_id(public_key)])
        key = os.path.join(copy.data_folder, "identity.key")
        self.assertEqual(os.readlink(key), elsewhere["key"])
        with open(elsewhere["key"], "rb") as f:
            self.assertEqual(f.read(), seed)
        self.assertEqual(os.stat(elsewhere["key"]).st_mode & 0o7777, 0o600)
        self.assertTrue(os.path.islink(os.path.join(copy.data_folder, "settings.json")))
        self.assertEqual([n for n in os.listdir(copy.data_folder) if n.startswith("identity.key.")],
                         [], "nothing was set aside")
        lines = copy.log_lines()
        self.assertEqual(
            [line for line in lines if "identidade" in line or "configurações" in line],
            ["Ondrel: a identidade estava aberta a outros usuários; permissões trocadas para "
             f"0600: {key}"], lines)
        self.assertEqual(copy.terminate(), 0)

    def test_a_refused_server_address_is_named_once_at_start(self):
        url = "ws://192.0.2.1/ws"
        expected = ("Ondrel: endereço do servidor recusado: ws://192.0.2.1/ws: ws:// sem TLS só "
                    "vale para este computador; use wss:// para 192.0.2.1")
        copy = self.start("refused", server_url=url)
        copy.window(self.x)
        drv.wait_until("the line about the address", lambda: expected in copy.log_lines(),
                       drv.STEP_SECONDS, describe=copy.log_lines)
        self.assertEqual([line for line in copy.log_lines() if url in line], [expected])
        self.assertEqual(copy.terminate(), 0)

    def test_refusals_with_large_bodies_are_retried_and_cost_no_memory(self):
        server = drv.SignalingServer(
            log_path=os.path.join(self.artifacts, "local-machine-refusals-server.log")
            if self.artifacts else None,
            extra_args=("--fault", f"1-{LARGE_REFUSALS}:http=200,{LARGE_BODY_BYTES}"))
        self.addCleanup(server.close)

        def connections():
            return int(server.command("connections").split()[1])
        started = time.monotonic()
        copy = self.start("refusals", server_url=server.url)
        # Once the window and its web view are up, and the first attempt has failed (the second
        # begins only then).
        copy.window(self.x)
        copy.wait_helpers()
        drv.wait_until("the second attempt", lambda: copy.alive() and connections() >= 2,
                       drv.START_SECONDS)
        before = resident_bytes(copy.proc.pid)
        drv.wait_until("the program to log in after the refusals",
                       lambda: copy.alive() and len(server.online()) == 1, drv.START_SECONDS)
        after = resident_bytes(copy.proc.pid)
        self.assertEqual(connections(), LARGE_REFUSALS + 1)
        self.assertGreaterEqual(time.monotonic() - started, SHORTEST_PAUSES_SECONDS)
        self.assertLess(after - before, LARGE_REFUSALS_GROWTH_BYTES, f"{before} -> {after}")
        self.assertEqual(copy.terminate(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
