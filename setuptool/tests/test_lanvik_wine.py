#!/usr/bin/python3
"""Lanvik under wine and Xvfb, against a stand-in appliance.

Two network namespaces made here (a PC side and an appliance side on veth
pairs, with a default route on the PC side) keep the broadcast to
255.255.255.255 between them. LanvikDriver.exe plays the user through one
script; this file checks what it saw, what the appliance received, the
desktop shortcut and the page the stand-in browser was asked to open.

Environment: LANVIK_EXE, LANVIK_DRIVER, LANVIK_OUT (work folder; screenshots
stay in LANVIK_OUT/screenshots), LANVIK_ARCH. Needs root (namespaces).
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

PC_IP = "192.168.77.10"
APPLIANCE_IP = "192.168.77.1"
DNS_IP = "192.168.77.53"
MASK = "255.255.255.0"
BOX_IP = "192.168.77.20"
# Long enough for one resend (10 s), short enough for the test.
TIMEOUT_S = 12

ID_IP, ID_MASK, ID_ANIMATION, ID_LAUNCH, ID_LICENCE = 1001, 1002, 1003, 1004, 1006
ID_RESULT, ID_SHORTCUT, ID_ADMIN, ID_GATEWAY, ID_DNS, ID_VERSION = 1009, 1010, 1011, 1012, 1013, 1014

MSG_NETWORK = "Erreur|Vous devez entrer une adresse IP valide pour la Box\\n"
MSG_TIMEOUT = ("Tolvenar|Délai dépassé\\nLa box n'a pas été trouvée :\\n- Vérifier le numéro de licence\\n"
               "- Vérifier les connexions réseau")
MSG_UNKNOWN = "Erreur|Erreur de parametrage\\n(Vérifiez que votre licence NURAK est correcte)"

# Longer than the 49 characters kept.
LONG_LICENCE = "TRUNC-" + "X" * 54

# What the appliance does for each licence.
PLAN = {
    LONG_LICENCE[:49]: ["word", "CONFIG_BAD_LICENCE"],
    "ANS-DNS": ["word", "CONFIG_BAD_DNS"],
    "ANS-GW": ["word", "CONFIG_BAD_GATEWAY"],
    "ANS-LIC": ["word", "CONFIG_BAD_LICENCE"],
    "ANS-FW": ["word", "CONFIG_BAD_FIREWALL"],
    "ANS-USER": ["word", "CONFIG_BAD_USER"],
    "ANS-OTHER": ["word", "CONFIG_MAYBE"],
    "ANS-TRAIL": ["word", "CONFIG_OK\n"],
    "ANS-SPLIT": ["split", "CONFIG_BAD_", "GATEWAY", "400"],
    "ANS-HOLD": ["hold", "CONFIG_BAD_LICENCE", "6000"],
    "ANS-RESET": ["reset"],
    "MASKED": ["word", "CONFIG_BAD_DNS"],
    "FRESH-B": ["word", "CONFIG_BAD_GATEWAY"],
    "STALE-C": ["split", "CONFIG_BAD_", "DNS", "4000"],
    "AFTER-T": ["word", "CONFIG_BAD_LICENCE"],
    "BIND": ["word", "CONFIG_BAD_DNS"],
    "OK-0": ["word", "CONFIG_OK"],
    "OK-1": ["word", "CONFIG_OK"],
    "OK-2": ["word", "CONFIG_OK"],
    "OK-3": ["word", "CONFIG_OK"],
}


def answer_case(mark, licence, ip=BOX_IP, mask=None):
    lines = [f"mark {mark}", f"set {ID_LICENCE} {licence}", f"ip {ID_IP} {ip}"]
    if mask:
        lines.append(f"ip {ID_MASK} {mask}")
    return lines + [f"click {ID_LAUNCH}", "box 8000"]


def script(user):
    desktop = f"C:\\users\\{user}\\Desktop"
    desktop_file = desktop + "\\BOX.url"
    s = [
        f"start /timeout {TIMEOUT_S}",
        "mark fill",
        f"addr {ID_IP}", f"addr {ID_MASK}", f"addr {ID_GATEWAY}", f"addr {ID_DNS}",
        f"visible {ID_ANIMATION}", f"text {ID_LAUNCH}", f"text {ID_LICENCE}",
        "shot dialog-102",
        # Validation: every field broken, then mended one at a time.
        "mark v1", f"ipclear {ID_IP}", f"ipclear {ID_MASK}", f"ipclear {ID_GATEWAY}", f"ipclear {ID_DNS}",
        f"click {ID_LAUNCH}", "box 5000 message-box", "focus",
        "mark blank", f"set {ID_LICENCE} LIC V", f"click {ID_LAUNCH}", "box 5000", "focus",
        "mark v2", f"set {ID_LICENCE} LIC-V", f"click {ID_LAUNCH}", "box 5000", "focus",
        "mark v3", f"ip {ID_IP} {BOX_IP}", f"click {ID_LAUNCH}", "box 5000", "focus",
        "mark v4", f"ip {ID_MASK} {MASK}", f"click {ID_LAUNCH}", "box 5000", "focus",
        "mark v5", f"ip {ID_GATEWAY} {APPLIANCE_IP}", f"click {ID_LAUNCH}", "box 5000", "focus",
        "mark v6", f"ip {ID_DNS} {DNS_IP}", f"ip {ID_IP} {PC_IP}", f"click {ID_LAUNCH}", "box 5000", "focus",
        "mark v7", f"ip {ID_IP} 192.168.77.0", f"click {ID_LAUNCH}", "box 5000", "focus",
        f"text {ID_LAUNCH}",
    ]
    for licence in ("ANS-DNS", "ANS-GW", "ANS-LIC", "ANS-FW", "ANS-USER", "ANS-OTHER", "ANS-TRAIL",
                    "ANS-SPLIT"):
        s += answer_case(licence, licence)
    s += answer_case("ANS-HOLD", "ANS-HOLD", mask="255.255.0.0")
    # The last mask sent (255.255.0.0) is the one the network check uses now.
    s += answer_case("MASKED", "MASKED", ip="192.168.77.0", mask=MASK)
    s += answer_case("ANS-RESET", "ANS-RESET") + ["box 2000"]
    s += answer_case("long", LONG_LICENCE)
    s += [
        # A cancelled run leaves the port, the timer and the button to the next one.
        "mark cancel", f"set {ID_LICENCE} STALE-A", f"click {ID_LAUNCH}", "sleep 700",
        f"text {ID_LAUNCH}", f"visible {ID_ANIMATION}", "shot dialog-102-running",
        f"click {ID_LAUNCH}", "sleep 300", f"text {ID_LAUNCH}", f"visible {ID_ANIMATION}",
        f"set {ID_LICENCE} FRESH-B", f"click {ID_LAUNCH}", "box 8000",
        # A run cancelled while its answer is still arriving never reports it,
        # and never touches the newer run's button or timer.
        "mark stale", f"set {ID_LICENCE} STALE-C", f"click {ID_LAUNCH}", "sleep 2000",
        f"click {ID_LAUNCH}", f"set {ID_LICENCE} STALE-D", f"click {ID_LAUNCH}",
        "nobox 4000", f"text {ID_LAUNCH}", f"visible {ID_ANIMATION}",
        f"box {TIMEOUT_S * 1000 + 5000}",
        # After a time-out the port is free for the next run.
        "mark after-timeout", f"set {ID_LICENCE} AFTER-T", f"click {ID_LAUNCH}", "box 8000",
        # A socket failure is shown and the dialog returns to idle.
        "mark bind", "hold-port", f"set {ID_LICENCE} BIND", f"click {ID_LAUNCH}", "box 8000", "sleep 500",
        f"text {ID_LAUNCH}", "free-port",
        # The version dialog, from the button and from the system menu.
        "mark about", f"click {ID_VERSION}", "target Version 3.2", "shot dialog-100", "close", "main",
        "sys 16", "target Version 3.2", "close", "main", "sleep 300",
        # Success with nothing ticked: no shortcut, no page.
        "mark ok-0", f"set {ID_LICENCE} OK-0", f"ip {ID_IP} 192.168.77.21", f"click {ID_LAUNCH}",
        "target Box configurée", f"checked {ID_SHORTCUT}", f"checked {ID_ADMIN}", "click 1", "main",
        "sleep 1000", f"exists {desktop_file}", "nobox 300",
        # Success with both ticked.
        "mark ok-1", f"set {ID_LICENCE} OK-1", f"ip {ID_IP} {BOX_IP}", f"click {ID_LAUNCH}",
        "target Box configurée", f"text {ID_RESULT}", "shot dialog-131", f"check {ID_SHORTCUT}",
        f"check {ID_ADMIN}", "click 1", "main", "sleep 2000", f"exists {desktop_file}", "nobox 300",
        f"text {ID_LAUNCH}",
        # A Desktop value stored without a terminator is read to its length.
        "mark ok-2", f"desktop-value {desktop}\\sub", f"set {ID_LICENCE} OK-2", f"ip {ID_IP} 192.168.77.22",
        f"click {ID_LAUNCH}", "target Box configurée", f"check {ID_SHORTCUT}", "click 1", "main", "sleep 1000",
        f"exists {desktop}\\sub\\BOX.url", "nobox 300",
        # One longer than the 300 bytes read: no shortcut, no message.
        "mark ok-3", f"desktop-value C:\\{'d' * 200}", f"set {ID_LICENCE} OK-3", f"ip {ID_IP} 192.168.77.23",
        f"click {ID_LAUNCH}", "target Box configurée", f"check {ID_SHORTCUT}", "click 1", "main", "sleep 1000",
        "nobox 300", f"text {ID_LAUNCH}",
        "mark end", "close", "wait-exit",
    ]
    return "\n".join(s) + "\n"


def win_path(path):
    return "Z:" + path.replace("/", "\\")


def run(*args, check=True, output=None, **kw):
    """Runs a command; `output` (an open file) takes its output instead of a
    pipe, for wine commands whose background processes keep a pipe open."""
    if output is not None:
        return subprocess.run(list(args), check=check, stdout=output, stderr=subprocess.STDOUT, **kw)
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


class Lab:
    """Namespaces, display, wine prefix and appliance; all undone by close()."""

    def __init__(self, out):
        tag = f"{os.getpid()}"
        self.out = out
        self.pc = f"lanvik-pc-{tag}"
        self.ap = f"lanvik-ap-{tag}"
        self.netns_etc = f"/etc/netns/{self.pc}"
        self.procs = []
        self.env = None
        self.closed = False
        self.wine_log = None

    def ns(self, name, *cmd):
        return ["ip", "netns", "exec", name, *cmd]

    @staticmethod
    def remove_stale():
        """Namespaces left by a run of this test that was killed."""
        names = run("ip", "netns", "list", check=False).stdout.split()
        for name in names:
            parts = name.split("-")
            if len(parts) == 3 and parts[0] == "lanvik" and parts[2].isdigit() and \
                    not os.path.exists(f"/proc/{parts[2]}"):
                run("ip", "netns", "del", name, check=False)
                shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)

    def open(self):
        self.remove_stale()
        run("ip", "netns", "add", self.pc)
        run("ip", "netns", "add", self.ap)
        for name in (self.pc, self.ap):
            run("ip", "-n", name, "link", "set", "lo", "up")
        # A first adapter without the default route, then the one with it:
        # the values of the last adapter listed fill the dialog.
        run("ip", "-n", self.pc, "link", "add", "d0", "type", "veth", "peer", "name", "d1", "netns", self.ap)
        run("ip", "-n", self.pc, "addr", "add", "10.99.0.5/16", "dev", "d0")
        run("ip", "-n", self.ap, "addr", "add", "10.99.0.1/16", "dev", "d1")
        run("ip", "-n", self.pc, "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", self.ap)
        run("ip", "-n", self.pc, "addr", "add", f"{PC_IP}/24", "dev", "v0")
        run("ip", "-n", self.ap, "addr", "add", f"{APPLIANCE_IP}/24", "dev", "v1")
        for name, dev in ((self.pc, "d0"), (self.ap, "d1"), (self.pc, "v0"), (self.ap, "v1")):
            run("ip", "-n", name, "link", "set", dev, "up")
        run("ip", "-n", self.pc, "route", "add", "default", "via", APPLIANCE_IP)
        # `ip netns exec` mounts this over /etc/resolv.conf inside the namespace.
        os.makedirs(self.netns_etc, exist_ok=True)
        with open(os.path.join(self.netns_etc, "resolv.conf"), "w") as f:
            f.write(f"nameserver {DNS_IP}\n")

        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(self.ns(self.pc, "Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                        "1024x768x24", "-nolisten", "tcp"),
                                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            display = f.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not start")

        home = os.path.join(self.out, "home")
        os.makedirs(home, exist_ok=True)
        self.prefix = os.path.join(self.out, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, HOME=home, DISPLAY=f":{display}",
                        WINEDEBUG="-all", XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d")
        self.env.pop("WINEARCH", None)
        self.wine_log = open(os.path.join(self.out, "wine.log"), "ab")
        os.makedirs(self.prefix)
        # Kept between wineboot and the driver; gone 10 s after its last client
        # even if this test is killed.
        run(*self.ns(self.pc, "wineserver", "-p10"), env=self.env, output=self.wine_log)
        run(*self.ns(self.pc, "wineboot", "-i"), env=self.env, timeout=120, output=self.wine_log)
        self.user_dir = self._real_user_folders()

        bin_dir = os.path.join(self.out, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        self.lanvik = os.path.join(bin_dir, "Lanvik.exe")
        self.driver = os.path.join(bin_dir, "LanvikDriver.exe")
        shutil.copy(os.environ["LANVIK_EXE"], self.lanvik)
        shutil.copy(os.environ["LANVIK_DRIVER"], self.driver)
        self.urls = os.path.join(bin_dir, "opened-urls.txt")
        driver = win_path(self.driver).replace("\\", "\\\\")
        reg = os.path.join(self.out, "lanvik-test.reg")
        with open(reg, "w", encoding="utf-8") as f:
            f.write("REGEDIT4\n\n[HKEY_CLASSES_ROOT\\http\\shell\\open\\command]\n"
                    f"@=\"\\\"{driver}\\\" --record-url \\\"%1\\\"\"\n")
        run(*self.ns(self.pc, "wine", "regedit", "/S", win_path(reg)), env=self.env, timeout=60,
            output=self.wine_log)

        plan = os.path.join(self.out, "plan.json")
        with open(plan, "w") as f:
            json.dump(PLAN, f)
        self.appliance_log = open(os.path.join(self.out, "appliance.log"), "w+")
        appliance = subprocess.Popen(
            self.ns(self.ap, "/usr/bin/python3", os.path.join(os.path.dirname(__file__), "fake_appliance.py"), plan),
            stdout=self.appliance_log, stderr=subprocess.STDOUT)
        self.procs.append(appliance)
        for _ in range(100):
            if "ready" in open(self.appliance_log.name).read():
                break
            time.sleep(0.1)

    def _real_user_folders(self):
        """wine links the user's folders to $HOME; make them plain folders of
        the prefix so that the shortcut lands in the prefix itself."""
        users = os.path.join(self.prefix, "drive_c", "users")
        user = next(u for u in sorted(os.listdir(users)) if u != "Public")
        user_dir = os.path.join(users, user)
        for name in os.listdir(user_dir):
            path = os.path.join(user_dir, name)
            if os.path.islink(path):
                os.unlink(path)
                os.mkdir(path)
        return user_dir

    def drive(self, text):
        path = os.path.join(self.out, "script.txt")
        log = os.path.join(self.out, "driver.log")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        shots = os.path.join(self.out, "screenshots")
        os.makedirs(shots, exist_ok=True)
        run(*self.ns(self.pc, "wine", "explorer", "/desktop=lanvik,800x600", win_path(self.driver),
                     win_path(self.lanvik), win_path(path), win_path(os.path.join(shots, "driver.log"))),
            env=self.env, timeout=200, check=False, output=self.wine_log)
        with open(os.path.join(shots, "driver.log"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        shutil.move(os.path.join(shots, "driver.log"), log)
        for name in os.listdir(shots):
            if name.endswith(".bmp"):
                bmp = os.path.join(shots, name)
                if run("convert", bmp, bmp[:-4] + ".png", check=False).returncode == 0:
                    os.unlink(bmp)
        return lines

    def appliance_records(self):
        with open(self.appliance_log.name) as f:
            return [json.loads(line) for line in f if line.startswith("{")]

    def close(self):
        if self.closed:
            return
        self.closed = True
        if self.env:
            run(*self.ns(self.pc, "wineserver", "-k"), env=self.env, check=False, timeout=30,
                output=self.wine_log)
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for name in (self.pc, self.ap):
            run("ip", "netns", "del", name, check=False)
        shutil.rmtree(self.netns_etc, ignore_errors=True)
        # The prefix is large; the screenshots and logs stay.
        if self.env:
            shutil.rmtree(self.prefix, ignore_errors=True)


LAB = None
LOG = {}
DATAGRAMS = []
RECORDS = []
SHORTCUT = None
SUB_SHORTCUT = None
URL_FILES = []


def read_shortcut(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return os.path.realpath(path), f.read()


def shortcut_bytes(ip):
    return f"[DEFAULT]\r\nBASEURL=http://{ip}/\r\n[InternetShortcut]\r\nURL=http://{ip}/\r\n".encode()


def setUpModule():
    global LAB, SHORTCUT, SUB_SHORTCUT
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root for network namespaces")
    out = os.environ["LANVIK_OUT"]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    LAB = Lab(out)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda *_: (LAB.close(), os._exit(1)))
    try:
        LAB.open()
        os.makedirs(os.path.join(LAB.user_dir, "Desktop", "sub"))
        lines = LAB.drive(script(os.path.basename(LAB.user_dir)))
        section = None
        for line in lines:
            if line.startswith("mark "):
                section = line[5:]
                LOG[section] = []
            elif section is not None:
                LOG[section].append(line)
        LOG["_all"] = lines
        RECORDS.extend(LAB.appliance_records())
        DATAGRAMS.extend(r for r in RECORDS if "datagram" in r)
        SHORTCUT = read_shortcut(os.path.join(LAB.user_dir, "Desktop", "BOX.url"))
        SUB_SHORTCUT = read_shortcut(os.path.join(LAB.user_dir, "Desktop", "sub", "BOX.url"))
        for top in (os.path.join(LAB.prefix, "drive_c"), LAB.env["HOME"]):
            for root, _, files in os.walk(top):
                URL_FILES.extend(os.path.join(root, name) for name in files if name.lower() == "box.url")
        if os.path.exists(LAB.urls):
            with open(LAB.urls) as f:
                LOG["_urls"] = f.read().splitlines()
    finally:
        LAB.close()


def tearDownModule():
    if LAB is not None:
        LAB.close()


class LanvikUnderWine(unittest.TestCase):
    def section(self, name):
        self.assertIn(name, LOG, f"driver log: {LOG.get('_all')}")
        return LOG[name]

    def boxes(self, name):
        return [line[4:] for line in self.section(name) if line.startswith("box ")]

    def test_dialog_is_filled_from_the_pc(self):
        fill = self.section("fill")
        self.assertEqual(fill[:4], [f"addr {ID_IP} 192.168.77.0", f"addr {ID_MASK} {MASK}",
                                    f"addr {ID_GATEWAY} {APPLIANCE_IP}", f"addr {ID_DNS} {DNS_IP}"])
        self.assertIn(f"visible {ID_ANIMATION} 0", fill)
        self.assertIn(f"text {ID_LAUNCH} Lancer", fill)

    def test_launch_checks_in_order_with_focus(self):
        cases = [
            ("v1", "Erreur|Vous devez entrer un # de licence", ID_LICENCE),
            ("blank", "Erreur|La licence ne doit pas contenir d'espace", ID_LICENCE),
            ("v2", "Erreur|Vous devez entrer une adresse IP", ID_IP),
            ("v3", "Erreur|Vous devez entrer un masque de sous-réseau", ID_MASK),
            ("v4", "Erreur|Vous devez entrer une Passerelle par défaut", ID_GATEWAY),
            ("v5", "Erreur|Vous devez entrer un Serveur DNS", ID_DNS),
            ("v6", "Erreur|Vous devez entrer une adresse IP valide pour la Box\\n\\t"
                   "(autre que celle de votre machine)", ID_IP),
            ("v7", MSG_NETWORK, ID_IP),
        ]
        for mark, message, focus in cases:
            with self.subTest(mark):
                lines = [line for line in self.section(mark) if not line.startswith("shot ")]
                self.assertEqual(lines[:2], [f"box {message}", f"focus {focus}"])
        self.assertIn(f"text {ID_LAUNCH} Lancer", self.section("v7"))
        # Nothing refused was sent.
        self.assertFalse([d for d in DATAGRAMS if d["datagram"].split(" ")[1].startswith("LIC")])

    def test_each_answer_gives_its_message(self):
        cases = {
            "ANS-DNS": ["Erreur|Le Serveur DNS est incorrect"],
            "ANS-GW": ["Erreur|La passerelle par défaut est incorrecte"],
            "ANS-LIC": ["Erreur|La licence est incorrecte"],
            "ANS-FW": ["Erreur|Votre routeur/firewall ne laisse pas sortir NURAK.\\nVeuillez contacter votre "
                       "administrateur réseau\\nen lui demandant de permettre l'accés \\nau port 6666 en sortie "
                       "vers internet."],
            "ANS-USER": ["Tolvenar|La box ne sait pas s'authentifier avec le Tarnel\\nSi vous voyez ce message, "
                         "veuillez contacter\\nle support technique NURAK."],
            "ANS-OTHER": [MSG_UNKNOWN],
            "ANS-TRAIL": [MSG_UNKNOWN],
            # The word arrives in two pieces: it is read whole.
            "ANS-SPLIT": ["Erreur|La passerelle par défaut est incorrecte"],
            # The appliance keeps the connection open after the word.
            "ANS-HOLD": ["Erreur|La licence est incorrecte"],
            "MASKED": ["Erreur|Le Serveur DNS est incorrect"],
            "long": ["Erreur|La licence est incorrecte"],
        }
        for mark, boxes in cases.items():
            with self.subTest(mark):
                self.assertEqual(self.boxes(mark), boxes)

    def test_reset_counts_as_an_unlisted_answer(self):
        # wine may report a reset connection as a receive failure (which
        # shows "connection reset" first) or as a plain close.
        boxes = [b for b in self.boxes("ANS-RESET") if b != "none"]
        self.assertIn(boxes, ([MSG_UNKNOWN], ["NURAK|connection reset", MSG_UNKNOWN]))

    def test_datagram_reaches_the_appliance(self):
        sent = [d for d in DATAGRAMS if d["datagram"].startswith("config OK-1 ")]
        self.assertEqual(sent[0], {"datagram": f"config OK-1 {BOX_IP} {MASK} {APPLIANCE_IP} {DNS_IP}", "from": PC_IP})
        hold = [d["datagram"] for d in DATAGRAMS if d["datagram"].startswith("config ANS-HOLD ")]
        self.assertEqual(hold[0], f"config ANS-HOLD {BOX_IP} 255.255.0.0 {APPLIANCE_IP} {DNS_IP}")
        long = [d["datagram"] for d in DATAGRAMS if d["datagram"].startswith("config TRUNC-")]
        self.assertEqual(long[0].split(" ")[1], LONG_LICENCE[:49])
        masked = [d["datagram"] for d in DATAGRAMS if d["datagram"].startswith("config MASKED ")]
        self.assertEqual(masked[0], f"config MASKED 192.168.77.0 {MASK} {APPLIANCE_IP} {DNS_IP}")

    def test_no_answer_resends_then_times_out(self):
        self.assertEqual(self.boxes("stale")[-1], MSG_TIMEOUT)
        silent = [d for d in DATAGRAMS if d["datagram"].split(" ")[1] == "STALE-D"]
        self.assertEqual(len(silent), 2, "one datagram at the start, one 10 s later")
        self.assertEqual(self.boxes("after-timeout"), ["Erreur|La licence est incorrecte"])

    def test_cancel_leaves_the_next_run_alone(self):
        cancel = self.section("cancel")
        self.assertEqual([line for line in cancel if line.startswith(("text", "visible"))],
                         [f"text {ID_LAUNCH} ", f"visible {ID_ANIMATION} 1",
                          f"text {ID_LAUNCH} Lancer", f"visible {ID_ANIMATION} 0"])
        # The next run binds the port and gets its answer.
        self.assertEqual(self.boxes("cancel"), ["Erreur|La passerelle par défaut est incorrecte"])

    def test_stale_worker_never_reports_nor_touches_the_new_run(self):
        stale = self.section("stale")
        # The old run was reading its answer when it was cancelled.
        self.assertIn({"connected": "STALE-C"}, RECORDS)
        self.assertIn("nobox", stale)
        # Still running after the old run's answer came in: button empty,
        # animation shown, and the timer still fires.
        self.assertIn(f"text {ID_LAUNCH} ", stale)
        self.assertIn(f"visible {ID_ANIMATION} 1", stale)
        self.assertEqual(self.boxes("stale"), [MSG_TIMEOUT])

    def test_socket_failure_returns_to_idle(self):
        bind = self.section("bind")
        self.assertIn("port held", bind)
        self.assertEqual(self.boxes("bind"), ["Tebrin|Pas pu bind"])
        self.assertIn(f"text {ID_LAUNCH} Lancer", bind)

    def test_version_dialog_opens_from_button_and_system_menu(self):
        about = self.section("about")
        self.assertEqual(about.count("target Version 3.2"), 2)

    def test_success_dialog_writes_shortcut_and_opens_page(self):
        ok0 = self.section("ok-0")
        self.assertEqual(ok0[:3], ["target Box configurée", f"checked {ID_SHORTCUT} 0", f"checked {ID_ADMIN} 0"])
        self.assertIn("exists 0", ok0)
        self.assertIn("nobox", ok0)
        ok1 = self.section("ok-1")
        self.assertIn(f"text {ID_RESULT} La Box OK-1 a été configurée :\\nIP : {BOX_IP}\\nMasque : {MASK}", ok1)
        self.assertIn("exists 1", ok1)
        self.assertIn("nobox", ok1)
        self.assertIn(f"text {ID_LAUNCH} Lancer", ok1)
        self.assertIsNotNone(SHORTCUT)
        path, data = SHORTCUT
        self.assertTrue(path.startswith(os.path.realpath(os.environ["LANVIK_OUT"]) + os.sep), path)
        self.assertEqual(data, shortcut_bytes(BOX_IP))
        self.assertEqual(LOG.get("_urls"), [f"http://{BOX_IP}/"])

    def test_desktop_value_is_read_to_its_length_and_bounded(self):
        self.assertIn("desktop-value set", self.section("ok-2"))
        self.assertIn("exists 1", self.section("ok-2"))
        self.assertIn("nobox", self.section("ok-2"))
        self.assertIsNotNone(SUB_SHORTCUT)
        self.assertEqual(SUB_SHORTCUT[1], shortcut_bytes("192.168.77.22"))
        ok3 = self.section("ok-3")
        self.assertEqual([line for line in ok3 if not line.startswith("target")],
                         ["desktop-value set", "nobox", f"text {ID_LAUNCH} Lancer"])
        # Only the two shortcuts asked for exist in the whole prefix.
        self.assertEqual(sorted(os.path.relpath(p, LAB.user_dir) for p in URL_FILES),
                         ["Desktop/BOX.url", "Desktop/sub/BOX.url"])

    def test_program_ends_and_screenshots_are_kept(self):
        self.assertEqual(self.section("end"), ["exit 0"])
        shots = os.listdir(os.path.join(os.environ["LANVIK_OUT"], "screenshots"))
        for name in ("dialog-102", "dialog-102-running", "dialog-131", "dialog-100", "message-box"):
            self.assertTrue(any(s.startswith(name + ".") for s in shots), (name, shots))


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
