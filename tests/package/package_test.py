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
  ONDREL_PAGE_ROOT     the page files compiled into the program (its fonts among them)
  ONDREL_ROOT_CERTIFICATES_DIR  the root certificates compiled into the program
"""

import ctypes
import ctypes.util
import fnmatch
import gzip
import os
import platform
import re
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
DOC_DIR = f"usr/share/doc/{PACKAGE}"
CPACK_SECONDS = 300
LINTIAN_SECONDS = 300
COPYRIGHT_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
# Where the program's own code is, and one file of Boost.JSON's sources it compiles in.
OWN_SOURCE = "app/src/main/main.cpp"
BOOST_JSON_SOURCES = "/usr/include/boost/json/src.hpp"
# The properties hardening-check must find. Its control-flow check is left to this test: it
# reads the ELF property note, which Debian 12's C start files (Scrt1.o, crti.o, crtn.o) keep
# off every program, while the code compiled here carries the instructions; and its stack clash
# check looks for the probing loop of variable-sized frames only.
HARDENING = ("Position Independent Executable", "Stack protected", "Fortify Source functions",
             "Read-only relocations", "Immediate binding")
PAGE_SIZE = 4096
PEM = re.compile(rb"-----BEGIN CERTIFICATE-----([A-Za-z0-9+/=\s]+)-----END CERTIFICATE-----")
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


def font_names(path):
    """The English (Windows platform) records of a TrueType or OpenType font's name table, by
    name ID: 0 copyright notice, 1 family, 13 licence description."""
    with open(path, "rb") as f:
        data = f.read()
    (tables,) = struct.unpack(">H", data[4:6])
    for i in range(tables):
        tag, _, offset, _ = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
        if tag != b"name":
            continue
        _, count, strings = struct.unpack(">HHH", data[offset:offset + 6])
        names = {}
        for j in range(count):
            record = data[offset + 6 + 12 * j:offset + 18 + 12 * j]
            platform, encoding, language, name_id, length, at = struct.unpack(">6H", record)
            if (platform, encoding, language) == (3, 1, 0x409):
                start = offset + strings + at
                names[name_id] = data[start:start + length].decode("utf-16-be")
        return names
    return {}


def deb822(text):
    """The paragraphs of a deb822 file: field name -> value, continuation lines joined with
    newlines."""
    paragraphs = []
    for block in re.split(r"\n[ \t]*\n", text.strip("\n")):
        fields, name = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t"):
                if name is None:
                    raise AssertionError(f"continuation line with no field: {line!r}")
                fields[name] += "\n" + line[1:]
            else:
                name, sep, value = line.partition(":")
                if not sep or name in fields:
                    raise AssertionError(f"not a new field: {line!r}")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


class CopyrightFile:
    """Debian's machine-readable copyright file (copyright-format 1.0), with the checks of its
    structure that lintian does not make for a binary package."""

    def __init__(self, text):
        self.header, *rest = deb822(text)
        self.files = [p for p in rest if "Files" in p]
        self.licenses = {}
        for p in rest:
            if "Files" in p:
                continue
            name, _, body = p.get("License", "").partition("\n")
            if not name or not body.strip() or name in self.licenses:
                raise AssertionError(f"a stand-alone paragraph that is no licence: {p}")
            self.licenses[name] = body

    def problems(self):
        found = []
        if self.header.get("Format") != COPYRIGHT_FORMAT:
            found.append(f"Format: {self.header.get('Format')}")
        for p in self.files:
            for field in ("Copyright", "License"):
                if not p.get(field, "").strip():
                    found.append(f"{p['Files']}: no {field}")
            name, _, body = p.get("License", "").partition("\n")
            names = self.license_names(name)
            if body.strip() and len(names) == 1:
                continue
            found += [f"{p['Files']}: licence {n} has no text" for n in names
                      if n not in self.licenses]
        return found

    @staticmethod
    def license_names(expression):
        return [n for n in re.split(r"\s+(?:and|or)\s+|,\s*", expression.strip()) if n]

    def paragraph_of(self, path):
        """The paragraph that covers `path`: the last one with a matching pattern."""
        covering = [p for p in self.files
                    if any(fnmatch.fnmatchcase(path, pattern) for pattern in p["Files"].split())]
        return covering[-1] if covering else None

    def license_of(self, path):
        paragraph = self.paragraph_of(path)
        return paragraph["License"].split("\n")[0] if paragraph else None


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


def cpack_setting(config, name):
    """A variable's value in a CPack configuration file."""
    with open(config, encoding="utf-8") as f:
        match = re.search(rf'^set\({name} "([^"]*)"\)', f.read(), re.M)
    return match.group(1) if match else None


def root_certificate_files():
    folder = os.environ["ONDREL_ROOT_CERTIFICATES_DIR"]
    return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                  if name.endswith(".crt"))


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
        cls.program = os.path.join(cls.root, EXECUTABLE)
        cls.version = run("dpkg-deb", "-f", cls.deb, "Version").strip()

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
        expected = {EXECUTABLE, self.entry_path(), *(self.icon_path(s) for s in self.sizes),
                    f"{DOC_DIR}/copyright", f"{DOC_DIR}/changelog.gz"}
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

    def test_program_is_built_with_debians_hardening(self):
        checked = subprocess.run(["hardening-check", "--nocfprotection", self.program],
                                 capture_output=True, text=True, timeout=drv.STEP_SECONDS)
        report = dict(line.strip().split(": ", 1) for line in checked.stdout.splitlines()[1:]
                      if ": " in line)
        for name in HARDENING:
            self.assertTrue(report.get(name, "").startswith("yes"), checked.stdout)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_program_code_carries_stack_clash_and_control_flow_protection(self):
        if platform.machine() != "x86_64":
            self.skipTest("reads x86-64 instructions")
        code = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-M", "intel",
                               self.program], capture_output=True, text=True, check=True,
                              timeout=drv.START_SECONDS).stdout
        # Stack clash protection: no frame grows by more than a page at once, and the frames
        # larger than a page are probed as they grow.
        grows = [int(n, 16) for n in re.findall(r"\bsub\s+rsp,0x([0-9a-f]+)$", code, re.M)]
        self.assertEqual([n for n in grows if PAGE_SIZE < n < 1 << 63], [])
        self.assertIn(PAGE_SIZE, grows)
        self.assertRegex(code, r"\bor\s+QWORD PTR \[rsp\],0x0")
        # Control-flow protection: every function the program exports (it exports its own for
        # GTK's signal lookup) starts at an end-branch instruction, but for the entry point,
        # which the C start file brings.
        first = dict(re.findall(r"^\s*([0-9a-f]+):\s+(\S+)", code, re.M))
        entry = int(re.search(r"Entry point address:\s+0x([0-9a-f]+)",
                              run("readelf", "-h", self.program)).group(1), 16)
        text_index = next(line.split("]")[0].strip(" [") for line in
                          run("readelf", "-SW", self.program).splitlines()
                          if re.search(r"\]\s+\.text\s", line))
        exported = [(int(f[1], 16), f[7]) for f in
                    (line.split() for line in
                     run("readelf", "--dyn-syms", "-W", self.program).splitlines())
                    if len(f) >= 8 and f[3] == "FUNC" and f[6] == text_index
                    and int(f[1], 16) != entry]
        self.assertGreater(len(exported), 100)
        missing = [name for address, name in exported if first.get(f"{address:x}") != "endbr64"]
        self.assertEqual(missing, [])

    def test_lintian_finds_no_error_and_no_hardening_fault(self):
        home = os.path.join(self.tmp.name, "lintian")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, TMPDIR=home, XDG_CACHE_HOME=home)
        checked = subprocess.run(["lintian", "--tag-display-limit", "0", "--display-info",
                                  self.deb], capture_output=True, text=True, env=env,
                                 timeout=LINTIAN_SECONDS)
        tags = re.findall(r"^([EWIPXO]): \S+: (\S+)", checked.stdout, re.M)
        # Warnings and notes stay visible in the test's output without failing it.
        sys.stderr.write("lintian: " + (checked.stdout.strip() or "no tags") + "\n")
        self.assertEqual([t for level, t in tags if level == "E"], [], checked.stdout)
        self.assertEqual([t for _, t in tags if t.startswith("hardening-")], [], checked.stdout)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_copyright_file_names_each_part_compiled_in(self):
        with open(os.path.join(self.root, DOC_DIR, "copyright"), encoding="utf-8") as f:
            copyright = CopyrightFile(f.read())
        self.assertEqual(copyright.problems(), [])
        # The program's own code: its maker holds the copyright.
        own = copyright.paragraph_of(OWN_SOURCE)
        self.assertEqual(own["Files"], "*")
        self.assertIn(cpack_setting(os.environ["ONDREL_CPACK_CONFIG"], "CPACK_PACKAGE_VENDOR"),
                      own["Copyright"])
        # Each font compiled in with the page: its own copyright notice, under its licence.
        fonts = [os.path.join(folder, name) for folder, _, names
                 in os.walk(os.environ["ONDREL_PAGE_ROOT"]) for name in names
                 if name.rsplit(".", 1)[-1].lower() in ("ttf", "otf", "woff", "woff2")]
        self.assertTrue(fonts)
        for font in fonts:
            self.assertRegex(font, r"\.(ttf|otf)$", "read the name table of this font format")
            names = font_names(font)
            holder = re.sub(r"^(Copyright\s*)?(\(c\)|©)?\s*", "", names.get(0, ""), flags=re.I)
            self.assertTrue(holder, font)
            covering = [p for p in copyright.files if holder in p["Copyright"]]
            self.assertTrue(covering, f"{names.get(1)}: no paragraph names {holder!r}")
            if "Open Font License, Version 1.1" in names.get(13, ""):
                self.assertEqual(covering[-1]["License"], "OFL-1.1", names.get(1))
        self.assertIn("SIL OPEN FONT LICENSE Version 1.1", copyright.licenses["OFL-1.1"])
        # The root certificates, Mozilla's, and Boost.JSON's sources.
        certificates = root_certificate_files()
        self.assertTrue(certificates)
        for path in certificates:
            self.assertEqual(copyright.license_of(path), "MPL-2.0", path)
        self.assertIn("Mozilla Public License Version 2.0", copyright.licenses["MPL-2.0"])
        self.assertEqual(copyright.license_of(BOOST_JSON_SOURCES), "BSL-1.0")
        self.assertIn("Boost Software License - Version 1.0", copyright.licenses["BSL-1.0"])

    def test_program_trusts_exactly_debians_mozilla_root_certificates(self):
        def certificates(data):
            return {re.sub(rb"\s", b"", m) for m in PEM.findall(data)}
        with open(self.program, "rb") as f:
            compiled_in = certificates(f.read())
        debian = set()
        for path in root_certificate_files():
            with open(path, "rb") as f:
                debian |= certificates(f.read())
        self.assertGreater(len(debian), 50)
        self.assertEqual((len(compiled_in - debian), len(debian - compiled_in)), (0, 0),
                         "(compiled in from elsewhere, Debian's left out)")

    def test_changelog_is_debians_for_this_version(self):
        path = os.path.join(self.root, DOC_DIR, "changelog.gz")
        with open(path, "rb") as f:
            head = f.read(10)
        # gzip -9n: best compression, and neither the file's name nor a time stamp.
        magic, flags, mtime, extra = struct.unpack("<2sxBIB", head[:9])
        self.assertEqual((magic, flags & 0x08, mtime, extra), (b"\x1f\x8b", 0, 0, 2))
        with gzip.open(path, "rt", encoding="utf-8") as f:
            top = f.readline()
        self.assertRegex(top, rf"^{PACKAGE} \({re.escape(self.version)}\) \S+; urgency=\w+$")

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
               **drv.own_home(home), "LANG": "C.UTF-8", "DISPLAY": x.display, "GDK_BACKEND": "x11",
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
