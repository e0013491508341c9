"""What the Python tests and the bench share: which skips pass, what they
require, network namespaces of their own with private name files, how a
program is run and what a run left, the ways the program may reach ICMP,
Wine prepared for them, and cores kept busy.

Everything here that touches the network does so inside namespaces the
caller created: loopback only, nothing that leaves the machine.
"""
import contextlib
import dataclasses
import fcntl
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
NOBODY = "65534"

# net.ipv4.ping_group_range: who may open a datagram ICMP socket.
NO_GROUPS = "1 0"
ROOT_GROUP = "0 0"
ALL_GROUPS = "0 2147483647"

# The names the tests resolve; nothing else resolves unless a name server
# the test starts serves it.
HOSTS = """\
127.0.0.1\tlocalhost
127.0.0.2\tzentrale.nivor.test zentrale
127.0.0.4\tdoppel.nivor.test doppel
127.0.0.3\tdoppel.nivor.test doppel
127.0.0.7\trechner.nivor.test rechner
"""
# The namespace's own host name, so that a lookup of it stays in the file.
HOST_NAME = "rechner"
# Nothing listens at the name server's address unless a test starts one
# there, so a lookup that reaches DNS fails at once; one that a test's server
# holds may wait up to 30 s without being asked again.
NAME_SERVER = "127.0.0.53"
RESOLV_CONF = "nameserver %s\noptions timeout:30 attempts:1\n" % NAME_SERVER
HOST_CONF = "multi on\n"
NSSWITCH_CONF = "hosts: files dns\n"


# -------------------------------------------------------------------- skips --

# The only reasons a test may skip on CI (CI=true), what the platform itself
# cannot do, by their names in the header that keeps them for every test.
ALLOWED_SKIPS_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "allowed_skips.h")


def read_allowed_skips(header: str = ALLOWED_SKIPS_HEADER) -> Dict[str, str]:
    with open(header) as source:
        return dict(re.findall(r'^constexpr const char\* (kSkip\w+) =\s*"([^"]+)";$', source.read(), re.MULTILINE))


ALLOWED_SKIPS = read_allowed_skips()


def skip_accepted(reason: str) -> bool:
    """Anywhere but on CI every skip is; there only one that starts with a
    reason the platform gives (ALLOWED_SKIPS)."""
    return os.environ.get("CI") != "true" or reason.startswith(tuple(ALLOWED_SKIPS.values()))


def refused_skip(reason: str) -> str:
    return ('skipped for "%s": on CI a case may skip only where the platform cannot do what it tests (the reasons '
            'in tests/support/allowed_skips.h)' % reason)


def skip_program(reason: str) -> NoReturn:
    """Skips the whole test program (exit 77) where that is accepted
    (skip_accepted); fails it otherwise."""
    if not skip_accepted(reason):
        sys.exit(refused_skip(reason))
    print("SKIP: " + reason)
    sys.exit(SKIP)


def exit_listing_test_classes_if_asked() -> None:
    """With the one argument --list-classes: prints the names of the test
    program's classes of cases, separated by semicolons (a CMake list), and
    exits, so that the build can make a test of each to run side by side."""
    if sys.argv[1:] != ["--list-classes"]:
        return
    program = sys.modules["__main__"]
    classes = [name for name, value in vars(program).items() if isinstance(value, type)
               and issubclass(value, unittest.TestCase) and unittest.defaultTestLoader.getTestCaseNames(value)]
    print(";".join(classes))
    sys.exit(0)


def run_unittests() -> NoReturn:
    """unittest.main, verbose; a case skipped for a reason CI refuses
    (skip_accepted) fails the program."""
    result = unittest.main(verbosity=2, exit=False).result
    refused = [(test, reason) for test, reason in result.skipped if not skip_accepted(reason)]
    for test, reason in refused:
        print("FAIL: %s %s" % (test.id(), refused_skip(reason)))
    sys.exit(0 if result.wasSuccessful() and not refused else 1)


# ------------------------------------------------------------- requirements --

def require_root(why: str, skip: bool = True) -> None:
    """Without root: skips the whole program (skip_program: never on CI);
    with skip=False, fails everywhere."""
    if os.geteuid() == 0:
        return
    if not skip:
        sys.exit("this needs root (%s)" % why)
    skip_program("these tests need root (%s)" % why)


def require_tools(tools: Sequence[str], hint: str = "tools/install-deps.sh installs them") -> None:
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        sys.exit("missing: %s (%s)" % (", ".join(missing), hint))


# --------------------------------------------------------------- namespaces --

def isolate(argv: Sequence[str]) -> List[str]:
    """The command that runs argv in new network, mount, UTS and PID
    namespaces: when argv ends, everything it started ends with it."""
    return ["unshare", "--net", "--mount", "--propagation", "private", "--uts", "--pid", "--fork", "--kill-child",
            "--mount-proc", "--"] + list(argv)


def run_isolated(argv: Sequence[str], marker: str, **options) -> subprocess.CompletedProcess:
    """Runs argv in new namespaces (isolate), handing it an empty scratch
    folder, named in the environment variable `marker`; `options` go to
    subprocess.run (a timeout raises as there)."""
    scratch = tempfile.mkdtemp(prefix="nivor-")
    try:
        environment = dict(options.pop("env", os.environ), **{marker: scratch})
        return subprocess.run(isolate(argv), env=environment, **options)
    finally:
        os.rmdir(scratch)  # its contents lived in the namespace only


def reenter_isolated(marker: str) -> str:
    """Runs this program once more, with its arguments, inside new namespaces
    (run_isolated) and returns there the path of its scratch folder. The
    first run waits for it and exits with its status."""
    scratch = os.environ.get(marker)
    if scratch is not None:
        return scratch
    sys.exit(run_isolated([sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:], marker).returncode)


def enter_test_namespaces(marker: str, why: str, outside: Optional[Callable[[], None]] = None,
                          **namespace) -> str:
    """For a test program that runs whole inside namespaces of its own: needs
    root (for `why`); calls `outside` first, once, outside them; then runs
    again inside (reenter_isolated), prepares them (prepare_namespace with
    `namespace`) and returns the scratch folder there."""
    if marker not in os.environ:
        require_root(why)
        if outside is not None:
            outside()
    scratch = reenter_isolated(marker)
    prepare_namespace(scratch, **namespace)
    return scratch


def write_sysctl(name: str, value: str) -> None:
    """Network settings are the namespace's own: this touches only ours."""
    with open("/proc/sys/" + name.replace(".", "/"), "w") as handle:
        handle.write(value)


def bind_file(text: str, target: str, scratch: str) -> None:
    source = os.path.join(scratch, os.path.basename(target))
    with open(source, "w") as handle:
        handle.write(text)
    subprocess.run(["mount", "--bind", source, target], check=True)


def prepare_namespace(scratch: str, hosts: str = HOSTS, ping_groups: str = NO_GROUPS,
                      kernel_answers: bool = False) -> None:
    """Makes the current, freshly isolated namespaces a closed loopback world:
    lo up, the kernel's echo replies on or off, names only from `hosts` (the
    host's own name, HOST_NAME, among them), datagram ICMP sockets open to
    `ping_groups`. `scratch`, an existing folder, becomes a tmpfs private to
    the namespace for the files (it keeps file capabilities)."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", scratch], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    socket.sethostname(HOST_NAME)
    write_sysctl("net.ipv4.icmp_echo_ignore_all", "0" if kernel_answers else "1")
    write_sysctl("net.ipv4.ping_group_range", ping_groups)
    bind_file(hosts, "/etc/hosts", scratch)
    bind_file(RESOLV_CONF, "/etc/resolv.conf", scratch)
    bind_file(HOST_CONF, "/etc/host.conf", scratch)
    bind_file(NSSWITCH_CONF, "/etc/nsswitch.conf", scratch)


def private_copy(program: str, folder: str, name: Optional[str] = None) -> str:
    """A copy of `program` in `folder` (made if need be), where any user may
    run it (the build folder may be closed to them)."""
    os.makedirs(folder, mode=0o755, exist_ok=True)
    copy = os.path.join(folder, name or os.path.basename(program))
    shutil.copy(program, copy)
    os.chmod(copy, 0o755)
    return copy


def emulated(program: str) -> List[str]:
    """The command that runs `program`: through the emulator a cross build
    names in NIVOR_EMULATOR (qemu-user and its options), or as it is."""
    return shlex.split(os.environ.get("NIVOR_EMULATOR", "")) + [program]


def as_user(user: Optional[str], *settings: str) -> List[str]:
    """The command prefix that runs what follows as `user` with no group but
    its own, and with setpriv's further `settings` (nothing, for None: as
    the caller)."""
    if user is None:
        return []
    return ["setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"] + list(settings) + ["--"]


# ------------------------------------------------------------------ running --

@dataclasses.dataclass
class Run:
    """What one run of a program left: its exit status (None where it had to
    be killed), what it wrote, and when it started and ended
    (CLOCK_MONOTONIC, ns)."""
    status: Optional[int]
    stdout: bytes
    stderr: bytes
    started_ns: int
    exited_ns: int

    @property
    def seconds(self) -> float:
        return (self.exited_ns - self.started_ns) / 1e9


def run_program(command: Sequence, timeout: float, stdout=subprocess.PIPE, **options) -> Run:
    """Runs `command` to its end (subprocess.run, whose `options` it takes),
    its standard error and, unless `stdout` says otherwise, its standard
    output captured."""
    started_ns = time.monotonic_ns()
    finished = subprocess.run(list(command), stdout=stdout, stderr=subprocess.PIPE, timeout=timeout, **options)
    return Run(finished.returncode, finished.stdout or b"", finished.stderr, started_ns, time.monotonic_ns())


# How the program may reach ICMP, as root inside the tests' namespaces: who
# ping_group_range lets open datagram sockets, and the command prefix that
# runs it. "raw": no group is let in, so root takes a raw socket; "datagram":
# root's group is, and CAP_NET_RAW is out of reach, so a datagram socket is
# the only one; "nobody" and "no-net-raw": neither kind.
WITHOUT_NET_RAW = ("setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw", "--")
SOCKET_MODES = {
    "raw": (NO_GROUPS, ()),
    "datagram": (ROOT_GROUP, WITHOUT_NET_RAW),
    "nobody": (NO_GROUPS, tuple(as_user(NOBODY))),
    "no-net-raw": (NO_GROUPS, WITHOUT_NET_RAW),
}
SOCKET_KINDS = ("datagram", "raw")


def socket_mode(mode: str) -> List[str]:
    """Sets the namespace's ping_group_range for `mode` (SOCKET_MODES) and
    returns the command prefix that runs the program in it."""
    groups, prefix = SOCKET_MODES[mode]
    write_sysctl("net.ipv4.ping_group_range", groups)
    return list(prefix)


# --------------------------------------------------------------------- Wine --

def wine_server_directory() -> str:
    """Where Wine keeps its server's socket, whatever the prefix: a tmpfs over it
    inside a namespace makes the server started there private to it."""
    directory = "/tmp/.wine-%d" % os.geteuid()
    os.makedirs(directory, mode=0o700, exist_ok=True)
    return directory


def private_wine_server() -> None:
    """Inside a mount namespace: the Wine server started from here on is this
    namespace's own, not one left running outside it."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", wine_server_directory()], check=True)


def wine_environment(prefix: str, base: Optional[dict] = None, **settings: str) -> dict:
    """Runs Wine in `prefix`, quietly, without a display, and without the
    .NET and HTML engines it would otherwise offer to install."""
    environment = {key: value for key, value in (os.environ if base is None else base).items()
                   if not key.startswith("WINE") and key != "DISPLAY"}
    environment.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    environment.update(settings)
    return environment


def prepare_wine_prefix(prefix: str) -> None:
    """Fills a Wine prefix once (the first start takes a while); later calls,
    from any process, find it ready. Done in namespaces of its own, so that
    its Wine server is private."""
    stamp = os.path.join(prefix, ".nivor-ready")
    os.makedirs(os.path.dirname(os.path.abspath(prefix)), exist_ok=True)
    with open(prefix.rstrip("/") + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(stamp):
            return
        shutil.rmtree(prefix, ignore_errors=True)
        script = 'set -e; mount -t tmpfs tmpfs "$1"; wineboot --init; wineserver --wait'
        subprocess.run(isolate(["sh", "-c", script, "sh", wine_server_directory()]),
                       env=wine_environment(prefix), check=True, timeout=600,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        open(stamp, "w").close()


def mount_wine_prefix(prepared: str, scratch: str) -> str:
    """Inside a mount namespace: a private, copy-on-write view of a prefix
    that prepare_wine_prefix filled, so that no run changes it for the next."""
    parts = {name: os.path.join(scratch, "wine-" + name) for name in ("upper", "work", "prefix")}
    for path in parts.values():
        os.mkdir(path)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%s,upperdir=%s,workdir=%s" % (prepared, parts["upper"], parts["work"]),
                    parts["prefix"]], check=True)
    return parts["prefix"]


# ------------------------------------------------------------------- load --

# A CPU-bound process: it dies with the process that started it (should that
# be killed before it can stop it), says when it spins, and never sleeps.
SPINNER = """
import ctypes, os, signal, sys
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() != int(sys.argv[1]):
    os._exit(0)
os.write(1, b"+")
while True:
    pass
"""
SPINNERS_PER_CORE = 2


@contextlib.contextmanager
def cores_kept_busy(per_core: int = SPINNERS_PER_CORE) -> Iterator[int]:
    """Keeps every core busy while the block runs: `per_core` CPU-bound
    processes for each core (os.cpu_count()), all spinning before the block
    starts, at the caller's priority and in its cgroup, so that what the
    block starts competes with them as an equal. They are killed when the
    block ends, however it ends. Yields how many there are."""
    count = per_core * (os.cpu_count() or 1)
    spinners: List[subprocess.Popen] = []
    try:
        for _ in range(count):
            spinners.append(subprocess.Popen([sys.executable, "-S", "-c", SPINNER, str(os.getpid())],
                                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE))
        for spinner in spinners:
            if spinner.stdout.read(1) != b"+":
                raise RuntimeError("a CPU-bound process did not start")
        yield count
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()
            spinner.stdout.close()


# ------------------------------------------------------------ program files --

def loaded_sections(program: str, readelf: str = "readelf") -> List[Tuple[str, int, str]]:
    """Name, bytes and flags of each section of an ELF program that the
    loader maps (readelf's A flag): what `size` counts, section by section;
    its text are those without the W flag."""
    listing = subprocess.run([readelf, "--section-headers", "--wide", program], capture_output=True, text=True,
                             check=True).stdout
    sections = []
    for line in listing.splitlines():
        match = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+(\S*)\s",
                         line)
        if match and "A" in match.group(3):
            sections.append((match.group(1), int(match.group(2), 16), match.group(3)))
    return sections
