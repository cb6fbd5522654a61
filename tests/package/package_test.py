#!/usr/bin/python3
"""The Debian package: built from the release tree with CPack into a temporary folder, then read
as an installer reads it (dpkg-deb) and unpacked to run the program from there, far from the
source and build trees.

Environment (set by CTest):
  ONDREL_CPACK_CONFIG  the build's CPackConfig.cmake
  ONDREL_IDENTIFIER    the application identifier (desktop entry, icons, window class)
  ONDREL_ICON_SIZES    the icon sizes, separated by ","
  ONDREL_SOURCE_DIR, ONDREL_BUILD_DIR  the trees the installed program must not refer to
  ONDREL_PACKAGE_ARTIFACTS  where the screenshot and the program's log go
"""

import ctypes
import ctypes.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import ondrel_driver as drv  # noqa: E402

PACKAGE = "ondrel"
EXECUTABLE = "usr/bin/ondrel"
CPACK_SECONDS = 300
# A window showing the page has many colours (text edges, the logo); a blank view one or two.
PAINTED_COLOURS = 50


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, check=True,
                          timeout=drv.START_SECONDS, **kwargs).stdout


def png_size(path):
    """Width and height from a PNG's header chunk."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class _XClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_void_p), ("res_class", ctypes.c_void_p)]


def window_class(display_name, window):
    """The window's WM_CLASS as (instance name, class name)."""
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XClassHint)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(display_name.encode())
    if not display:
        raise AssertionError(f"cannot open the display {display_name}")
    try:
        hint = _XClassHint()
        if not x.XGetClassHint(display, int(window), ctypes.byref(hint)):
            return None
        names = tuple(ctypes.string_at(p).decode() if p else None
                      for p in (hint.res_name, hint.res_class))
        for p in (hint.res_name, hint.res_class):
            if p:
                x.XFree(p)
        return names
    finally:
        x.XCloseDisplay(display)


def colours(path):
    """How many distinct colours an image has (ImageMagick)."""
    out = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True,
                         timeout=drv.STEP_SECONDS)
    return int(out.stdout) if out.returncode == 0 and out.stdout.isdigit() else 0


def desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key.strip()] = value.strip()
    return keys


class Package(unittest.TestCase):
    deb = None

    @classmethod
    def setUpClass(cls):
        config = os.environ.get("ONDREL_CPACK_CONFIG")
        if not config or not os.path.exists(config):
            raise unittest.SkipTest("ONDREL_CPACK_CONFIG does not name a CPack configuration")
        cls.identifier = os.environ["ONDREL_IDENTIFIER"]
        cls.sizes = [int(s) for s in os.environ["ONDREL_ICON_SIZES"].split(",")]
        cls.trees = [os.path.realpath(os.environ[v]) for v in ("ONDREL_SOURCE_DIR",
                                                               "ONDREL_BUILD_DIR")]
        cls.artifacts = os.environ.get("ONDREL_PACKAGE_ARTIFACTS",
                                       os.path.join(drv.ROOT, "artifacts", "package"))
        os.makedirs(cls.artifacts, exist_ok=True)
        cls.tmp = tempfile.TemporaryDirectory(prefix="ondrel-package-")
        out = os.path.join(cls.tmp.name, "out")
        built = subprocess.run(["cpack", "--config", config, "-B", out], capture_output=True,
                               text=True, timeout=CPACK_SECONDS)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")] if os.path.isdir(out) else []
        if built.returncode != 0 or len(debs) != 1:
            cls.tmp.cleanup()
            raise AssertionError(f"cpack gave {debs}:\n{built.stdout}\n{built.stderr}")
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.tmp.name, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def entry_path(self):
        return f"usr/share/applications/{self.identifier}.desktop"

    def icon_path(self, size):
        return f"usr/share/icons/hicolor/{size}x{size}/apps/{self.identifier}.png"

    def test_file_list_holds_the_program_its_entry_and_icons_and_nothing_else(self):
        files = {}
        for line in run("dpkg-deb", "-c", self.deb).splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        expected = {EXECUTABLE, self.entry_path(), *(self.icon_path(s) for s in self.sizes)}
        self.assertEqual(set(files), expected)
        self.assertEqual(files[EXECUTABLE], "-rwxr-xr-x")
        for path in expected - {EXECUTABLE}:
            self.assertEqual(files[path], "-rw-r--r--", path)

    def test_icons_have_the_size_their_folder_names(self):
        for size in self.sizes:
            self.assertEqual(png_size(os.path.join(self.root, self.icon_path(size))),
                             (size, size), size)

    def test_control_data_names_the_libraries_the_program_links(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Maintainer", "Section",
                     "Description", "Depends"):
            fields[name] = run("dpkg-deb", "-f", self.deb, name).strip()
        self.assertEqual(fields["Package"], PACKAGE)
        self.assertEqual(fields["Version"], "0.1.0")
        self.assertEqual(fields["Architecture"], run("dpkg", "--print-architecture").strip())
        self.assertEqual(fields["Section"], "net")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
        self.assertTrue(fields["Description"])
        depends = {d.split()[0] for part in fields["Depends"].split(",")
                   for d in part.split("|")}
        # Every shared library the executable asks for comes from a package it depends on.
        needed = [line.split("[", 1)[1].rstrip("]") for line in
                  run("readelf", "-d", os.path.join(self.root, EXECUTABLE)).splitlines()
                  if "(NEEDED)" in line]
        self.assertIn("libwebkit2gtk-4.1.so.0", needed)
        for soname in needed:
            owners = {line.split(":")[0] for line in run("dpkg", "-S", soname).splitlines()
                      if line.rstrip().endswith("/" + soname)}
            self.assertTrue(owners, soname)
            self.assertTrue(owners & depends, f"{soname} (from {owners}) not in {depends}")

    def test_desktop_entry_is_valid_and_starts_the_installed_program(self):
        path = os.path.join(self.root, self.entry_path())
        checked = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True,
                                 timeout=drv.STEP_SECONDS)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        keys = desktop_entry(path)
        self.assertEqual(keys.get("Name"), "Ondrel")
        self.assertEqual(keys.get("Exec"), "ondrel")
        self.assertEqual(keys.get("Icon"), self.identifier)
        self.assertEqual(keys.get("StartupWMClass"), self.identifier)
        self.assertEqual(keys.get("Categories"), "Network;RemoteAccess;")
        self.assertTrue(keys.get("Comment"))

    def test_program_refers_to_neither_source_nor_build_tree(self):
        program = os.path.join(self.root, EXECUTABLE)
        dynamic = run("readelf", "-d", program)
        self.assertNotIn("RPATH", dynamic)
        self.assertNotIn("RUNPATH", dynamic)
        sections = run("readelf", "-S", "-W", program)
        self.assertNotIn(".debug_info", sections, "the packaged program is not stripped")
        with open(program, "rb") as f:
            image = f.read()
        for tree in self.trees:
            self.assertNotIn(tree.encode(), image)

    def test_unpacked_program_comes_online_and_closes_with_code_0(self):
        stack = drv.Stack()
        self.addCleanup(stack.close)
        x = stack.add(drv.Xvfb())
        server = stack.add(drv.SignalingServer(
            log_path=os.path.join(self.artifacts, "server.log")))
        home = os.path.join(stack.tmp.name, "home")
        data, runtime = os.path.join(home, "data"), os.path.join(home, "runtime")
        for folder in (data, runtime):
            os.makedirs(folder, mode=0o700)
        env = {"PATH": os.path.join(self.root, "usr", "bin") + ":/usr/bin:/bin",
               "HOME": home, "LANG": "C.UTF-8", "DISPLAY": x.display, "GDK_BACKEND": "x11",
               "XDG_DATA_HOME": data, "XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1",
               "DBUS_SESSION_BUS_ADDRESS": "disabled:", "COMPUTERNAME": "PC-Pacote",
               "ONDREL_SERVER": server.url}
        log_path = os.path.join(self.artifacts, "ondrel.stderr.log")
        # Started as the desktop entry starts it: its Exec line, found on PATH.
        command = desktop_entry(os.path.join(self.root, self.entry_path()))["Exec"].split()
        self.assertEqual(shutil.which(command[0], path=env["PATH"]),
                         os.path.join(self.root, EXECUTABLE))
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(command, env=env, cwd=home, stdout=log, stderr=log,
                                    start_new_session=True)
        self.addCleanup(drv.stop_process_tree, proc)

        def window():
            if proc.poll() is not None:
                self.fail(f"the program ended with {proc.returncode}; see {log_path}")
            try:
                out = x.xdotool("search", "--all", "--onlyvisible", "--pid", str(proc.pid),
                                "--name", "Ondrel")
            except subprocess.CalledProcessError:
                return None
            return out.split()[0] if out.split() else None

        window_id = drv.wait_until("the program's window", window, drv.START_SECONDS)
        online = drv.wait_until("the program to log in", server.online, drv.START_SECONDS,
                                describe=server.online)
        self.assertEqual(len(online), 1)
        # The window's class is the desktop entry's StartupWMClass, so a dock groups them.
        self.assertEqual(window_class(x.display, window_id), (self.identifier, self.identifier))
        # The window shows the compiled-in page: text and colours, not a blank view.
        shot = os.path.join(self.artifacts, "online.png")

        def painted():
            subprocess.run(["import", "-display", x.display, "-window", window_id, shot],
                           timeout=drv.STEP_SECONDS, capture_output=True)
            return colours(shot) >= PAINTED_COLOURS
        drv.wait_until("the page to show in the window", painted, drv.STEP_SECONDS, 0.5,
                       describe=lambda: f"{colours(shot)} colours in {shot}")

        x.close_window(window_id)
        try:
            code = proc.wait(drv.STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("the program still runs after its window was closed")
        self.assertEqual(code, 0, f"see {log_path}")
        drv.wait_until("the server to see the program go",
                       lambda: server.online() == [], describe=server.online)


if __name__ == "__main__":
    unittest.main(verbosity=2)
