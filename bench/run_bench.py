#!/usr/bin/env python3
"""NIVOR against iputils ping and fping, side by side on loopback.

    bench/run_bench.py --out DIR [--runs N] [--busy-runs N] [--only PHASE ...]
                       [--nivor PATH] [--nivor-exe PATH] [--no-wine]

Prints a table of medians, each with its ratio to both peers and the goal
beside it, and writes into DIR: table.txt (the same table), results.json
(every sample), accuracy.png (round-trip error against the scripted delay)
and busy-host.png (each reading against the wire's round trip, idle and with
every core kept busy). The tools take turns run by run, each run in a
network namespace the bench creates, with echoes only to 127.0.0.0/8; the
scripted remote host of the end-to-end tests answers where a delay is
wanted. NIVOR.EXE runs under Wine in the same namespace for a table of its
own. Needs root.
"""

import argparse
import contextlib
import json
import os
import re
import select
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
BENCH = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(REPOSITORY, "tests", "support"))
sys.path.insert(0, BENCH)

import report  # noqa: E402
from nivor_testing import (ALL_GROUPS, NO_GROUPS, NOBODY, ROOT_GROUP, cores_kept_busy, loaded_sections,  # noqa: E402
                           prepare_namespace, private_copy, run_isolated, prepare_wine_prefix, private_wine_server,
                           require_root, require_tools, wine_environment, write_sysctl)
from scripted_host import Reply, Responder, in_arrival_order  # noqa: E402

# The scripted host wakes this long before a reply is due and spins the rest:
# after half a second of idling, a virtual machine's cores can take most of a
# millisecond to wake, which would make every late reply later still.
HOST_SPIN_NS = 2_000_000

INSIDE_MARK = "NIVOR_BENCH_INSIDE"
WORK = os.path.join(REPOSITORY, "build", "bench")
LAUNCHER = os.path.join(WORK, "launcher")
WINE_PREFIX = os.path.join(WORK, "wine-prefix")

DELAYS_MS = (0, 1, 5, 20, 100, 500)
# A dotted address that /etc/hosts names (localhost), so NIVOR resolves it
# back as it does for every dotted address.
TARGET = "127.0.0.1"
# Lost echoes: the tools wait side by side, each for its own address.
LOST_TARGETS = {"nivor": "127.0.0.2", "ping": "127.0.0.3", "fping": "127.0.0.4"}
LOST_STAGGER_S = 0.3
RUN_DEADLINE_S = 60
# The busy-host figure: one delay, idle and with every core kept busy
# (report.BUSY_STATES).
BUSY_DELAY_MS = 10
# The footprint: each program file's sections, and what is resident, by
# mapping, while a three-echo run waits on its last reply: the scripted host
# answers every request this late, and the pages are read halfway through
# the wait for the last one.
FOOTPRINT_REPLY_DELAY_MS = 300
# How nivor is installed or started, each mode a three-echo run against the
# kernel's answers: the mark on its copy, whom it runs as (the launcher
# changes ids right before the exec), whether its parent hands it
# CAP_NET_RAW, and who may open datagram ICMP sockets.
INSTALL_MODES = {
    "root": (None, None, False, NO_GROUPS),
    "file capability": ("cap_net_raw+p", NOBODY, False, NO_GROUPS),
    "setuid root": ("setuid root", NOBODY, False, NO_GROUPS),
    "capability passed on": (None, NOBODY, True, NO_GROUPS),
    "datagram, no privilege": (None, NOBODY, False, ALL_GROUPS),
}
# valgrind runs no program with a file capability, nor one setuid.
COUNTED_MODES = ("root", "capability passed on", "datagram, no privilege")
# Datagram ICMP sockets held on the host beside a run that reads the
# kernel's table of them (a datagram run without privilege).
TABLE_SOCKETS = (0, 60000)
PHASES = ("start-up", "three-echoes", "instructions", "footprint", "accuracy", "lost-echo", "wine", "busy-host",
          "install-modes", "socket-table")
TOOL_ENVIRONMENT = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}


# ------------------------------------------------------------------- tools --

def tool_commands(nivor: str) -> dict:
    """Per tool: the three-echo run, the same with replies up to 500 ms late,
    and one lost echo, as argument lists without the target."""
    ping, fping = shutil.which("ping"), shutil.which("fping")
    return {
        "nivor": {"run": [nivor], "late": [nivor], "lost": [nivor]},
        "ping": {"run": [ping, "-n", "-c", "3", "-i", "0.2"], "late": [ping, "-n", "-c", "3", "-i", "0.2"],
                 "lost": [ping, "-n", "-c", "1", "-W", "5"]},
        # fping drops a reply that comes after its timeout, which in count
        # mode is the period: 200 ms would lose every 500 ms reply.
        "fping": {"run": [fping, "-c", "3", "-p", "200"], "late": [fping, "-c", "3", "-p", "200", "-t", "1000"],
                  "lost": [fping, "-c", "1", "-t", "5000"]},
        # fping doing NIVOR's work: the address looked up back to its name,
        # as NIVOR does for every dotted address. Only where cost is measured.
        report.SAME_WORK: {"run": [fping, "-n", "-c", "3", "-p", "200"],
                           "late": [fping, "-n", "-c", "3", "-p", "200", "-t", "1000"]},
    }


def compared(commands) -> dict:
    """The tools every figure compares: NIVOR and its peers as they run by
    default."""
    return {tool: commands[tool] for tool in report.TOOLS}


def tool_versions() -> dict:
    """"iputils ping 20221126", "fping 5.1": the last word of each one's
    version line."""
    versions = {}
    for tool, argument, name in (("ping", "-V", "iputils ping"), ("fping", "-v", "fping")):
        done = subprocess.run([shutil.which(tool), argument], capture_output=True, text=True)
        versions[tool] = name + " " + (done.stdout + done.stderr).strip().splitlines()[0].split()[-1]
    return versions


def take_turns(tools, run: int):
    """The order of one run: each tool leads in turn."""
    shift = run % len(tools)
    return list(tools[shift:]) + list(tools[:shift])


# ---------------------------------------------------------------- launcher --

def build_launcher() -> None:
    source = os.path.join(BENCH, "launcher.c")
    if os.path.exists(LAUNCHER) and os.path.getmtime(LAUNCHER) >= os.path.getmtime(source):
        return
    os.makedirs(WORK, exist_ok=True)
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        sys.exit("the bench needs a C compiler for its launcher (tools/install-deps.sh bench installs one)")
    flags = ["-O2", "-std=c11", "-Wall", "-Wextra", "-Werror"]
    # Static where the C library allows it: the fewer pages the launcher's
    # child brings to its exec, the less they can count in a peak.
    if subprocess.run([compiler] + flags + ["-static", "-o", LAUNCHER, source]).returncode != 0:
        subprocess.run([compiler] + flags + ["-o", LAUNCHER, source], check=True)


def launch(argv, output: str, terminal: bool = False, stop_after_line: bool = False, environment=None,
           user=None, pass_net_raw: bool = False) -> dict:
    """Runs argv through the launcher (as `user`, handing it CAP_NET_RAW where
    asked): its times (ns, CLOCK_MONOTONIC), CPU time and peak memory, and
    what it wrote."""
    command = [LAUNCHER, "--output", output] + (["--pty"] if terminal else []) + \
              (["--stop-after-line"] if stop_after_line else []) + \
              (["--as", user] if user else []) + (["--pass-net-raw"] if pass_net_raw else []) + ["--"] + list(argv)
    done = subprocess.run(command, capture_output=True, env=environment or TOOL_ENVIRONMENT, timeout=RUN_DEADLINE_S)
    return launched(done.stdout, done.stderr, output)


def launched(report_text: bytes, errors: bytes, output: str) -> dict:
    if not report_text.startswith(b"exec_ns="):
        raise RuntimeError("the launcher failed: " + errors.decode("utf-8", "replace"))
    sample = {key: int(value) for key, value in (item.split("=") for item in report_text.decode().split())}
    with open(output, "rb") as handle:
        sample["output"] = handle.read()
    return sample


# --------------------------------------------------------------- measuring --

def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def record(phase: str, tool: str, run: int, sample: dict, **figures) -> dict:
    entry = {"phase": phase, "tool": tool, "run": run, "status": sample["status"], "signal": sample["signal"],
             "output": sample["output"].decode("latin-1")}
    entry.update(figures)
    problem = report.problem_of(entry)
    if problem:
        entry["problem"] = problem
    return entry


def kernel_answers(on: bool) -> None:
    # Per namespace: the kernel answers loopback echoes itself, or leaves
    # them to the scripted host.
    write_sysctl("net.ipv4.icmp_echo_ignore_all", "0" if on else "1")


def measure_start_up(commands, runs: int, scratch: str) -> list:
    """Exec to the first line on a terminal: NIVOR's banner, ping's banner,
    fping's first reply (it writes nothing before)."""
    kernel_answers(True)
    output = os.path.join(scratch, "start-up.out")
    samples = []
    for run in range(runs):
        for tool in take_turns(list(commands), run):
            sample = launch(commands[tool]["run"] + [TARGET], output, terminal=True, stop_after_line=True)
            startup = (sample["first_line_ns"] - sample["exec_ns"]) / 1e6 if sample["first_line_ns"] > 0 else None
            samples.append(record("start-up", tool, run, sample, startup_ms=startup))
    return samples


def measure_three_echoes(commands, runs: int, scratch: str) -> list:
    """The whole run against the kernel's own answers: wall time from exec to
    exit, CPU time and peak memory from wait4, output to a file."""
    kernel_answers(True)
    output = os.path.join(scratch, "three-echoes.out")
    samples = []
    for run in range(runs):
        for tool in take_turns(list(commands), run):
            sample = launch(commands[tool]["run"] + [TARGET], output)
            samples.append(record("three echoes", tool, run, sample,
                                  wall_ms=(sample["exit_ns"] - sample["exec_ns"]) / 1e6,
                                  cpu_ms=(sample["user_us"] + sample["system_us"]) / 1e3,
                                  rss_kb=sample["max_rss_kb"],
                                  readings=report.readings(tool, sample["output"])))
    return samples


# A run started as root that ends as nobody (nivor) cannot reopen, to write
# its counts at exit, the file valgrind created for them at its start,
# root's, mode 0600. In the bench's PID namespace the next process ids are
# set (ns_last_pid) and their files made beforehand, writable by anyone:
# the launcher, then valgrind with the program, then what that forks.
PIDS_PREPARED = 4


def prepare_count_files(counts: str) -> None:
    with open("/proc/sys/kernel/ns_last_pid") as last:
        first = int(last.read()) + 1000
    for pid in range(first, first + PIDS_PREPARED):
        with open("%s.%d" % (counts, pid), "w"):
            pass
        os.chmod("%s.%d" % (counts, pid), 0o666)
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(first - 1))


def counted_run(argv, folder: str, name: str, user=None, pass_net_raw: bool = False) -> dict:
    """One run under valgrind's callgrind, from a copy (valgrind runs no
    program that carries a file capability): its output, and its instructions
    by object, of every process it forked summed."""
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o777)  # nivor writes its counts as nobody
    copy = private_copy(argv[0], folder, name)
    counts = os.path.join(folder, name + ".callgrind")
    if user is None:
        prepare_count_files(counts)
    output = os.path.join(folder, name + ".out")
    # A forked child starts with its parent's counts: they are set to zero
    # where nivor's resolver process begins its own work, asking whether its
    # parent still lives (nothing else of the tools asks for its parent).
    sample = launch(["/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + counts + ".%p",
                     "--zero-before=getppid", copy] + list(argv[1:]) + [TARGET], output, user=user,
                    pass_net_raw=pass_net_raw)
    by_object = {}
    for written in os.listdir(folder):
        if written.startswith(name + ".callgrind."):
            for object_name, count in report.instructions_by_object(os.path.join(folder, written)).items():
                by_object[object_name] = by_object.get(object_name, 0) + count
    return dict(sample=sample, by_object=by_object)


def measure_instructions(commands, scratch: str, counted_nivor: str) -> list:
    """The instructions one three-echo run executes, counted by valgrind's
    callgrind: the one CPU figure that does not drift with the machine's load
    or clock. NIVOR's from a build without its system-call filter, which
    valgrind's own calls, in the same process, could not pass. The kernel
    answers."""
    kernel_answers(True)
    samples = []
    for tool in commands:
        argv = [counted_nivor] if tool == "nivor" else commands[tool]["run"]
        name = tool.replace(" ", "")
        counted = counted_run(argv, os.path.join(scratch, "instructions", name), name)
        by_object, sample = counted["by_object"], counted["sample"]
        loader = sum(count for name, count in by_object.items() if os.path.basename(name).startswith("ld-linux"))
        samples.append(record("instructions", tool, 0, sample, instructions=sum(by_object.values()) or None,
                              loader_instructions=loader, readings=report.readings(tool, sample["output"])))
    return samples


def mode_copy(program: str, mode: str, folder: str) -> str:
    """A copy of `program` installed as `mode` (INSTALL_MODES) installs it."""
    marked = INSTALL_MODES[mode][0]
    copy = private_copy(program, folder, mode.replace(" ", "-").replace(",", ""))
    if marked == "setuid root":
        os.chown(copy, 0, 0)
        os.chmod(copy, 0o4755)
    elif marked:
        subprocess.run(["setcap", marked, copy], check=True)
    return copy


def measure_install_modes(programs: dict, counted: dict, runs: int, scratch: str) -> list:
    """A three-echo run in every way nivor is installed or started, of each
    program given (this build and, where asked, an earlier one): wall time,
    CPU time and peak memory, the separate resolver's fork included (wait4
    counts a process's children); instructions where valgrind can run it."""
    kernel_answers(True)
    output = os.path.join(scratch, "install-modes.out")
    copies = {(label, mode): mode_copy(program, mode, os.path.join(scratch, "modes", label.replace(" ", "-")))
              for label, program in programs.items() for mode in INSTALL_MODES}
    samples = []
    for run in range(runs):
        for mode, (_, user, passes_net_raw, groups) in INSTALL_MODES.items():
            write_sysctl("net.ipv4.ping_group_range", groups)
            for label in take_turns(list(programs), run):
                sample = launch([copies[(label, mode)], TARGET], output, user=user, pass_net_raw=passes_net_raw)
                samples.append(record("install modes", label, run, sample, mode=mode,
                                      wall_ms=(sample["exit_ns"] - sample["exec_ns"]) / 1e6,
                                      cpu_ms=(sample["user_us"] + sample["system_us"]) / 1e3,
                                      rss_kb=sample["max_rss_kb"], readings=report.readings("nivor", sample["output"])))
    for mode in COUNTED_MODES:
        _, user, passes_net_raw, groups = INSTALL_MODES[mode]
        write_sysctl("net.ipv4.ping_group_range", groups)
        for label, program in counted.items():
            name = "%s-%s" % (label.replace(" ", "-"), mode.replace(" ", "-").replace(",", ""))
            result = counted_run([program], os.path.join(scratch, "modes-counted", name), name, user, passes_net_raw)
            samples.append(record("install modes", label, 0, result["sample"], mode=mode, counted=True,
                                  instructions=sum(result["by_object"].values()) or None,
                                  readings=report.readings("nivor", result["sample"]["output"])))
    return samples


# Holds datagram ICMP sockets, each bound to an identifier the kernel
# chooses, until its standard input closes; says "+" once all are held.
HOLDER = """
import resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(int(sys.argv[1])):
    one = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
    one.bind(("0.0.0.0", 0))
    held.append(one)
sys.stdout.write("+")
sys.stdout.flush()
sys.stdin.read()
"""
# Per holding process: fewer than the descriptors one may have here.
SOCKETS_PER_HOLDER = 15000


class HeldSockets:
    """`count` datagram ICMP sockets, as any user may hold them where
    ping_group_range is open, spread over processes of their own."""

    def __init__(self, count: int):
        self.count = count
        self.holders = []

    def __enter__(self):
        left = self.count
        while left > 0:
            share = min(left, SOCKETS_PER_HOLDER)
            self.holders.append(subprocess.Popen([sys.executable, "-c", HOLDER, str(share)], stdin=subprocess.PIPE,
                                                 stdout=subprocess.PIPE))
            left -= share
        for holder in self.holders:
            if holder.stdout.read(1) != b"+":
                raise RuntimeError("a process could not hold its sockets")
        return self

    def __exit__(self, *exc_info):
        for holder in self.holders:
            holder.stdin.close()
            holder.wait()
            holder.stdout.close()


def measure_socket_table(programs: dict, runs: int, scratch: str) -> list:
    """A three-echo run of a datagram socket without privilege, the run that
    reads the kernel's table of ICMP sockets, with none and with many held
    on the host: its cost must not grow with them."""
    kernel_answers(True)
    write_sysctl("net.ipv4.ping_group_range", ALL_GROUPS)
    output = os.path.join(scratch, "socket-table.out")
    copies = {label: private_copy(program, os.path.join(scratch, "table", label.replace(" ", "-")), "nivor")
              for label, program in programs.items()}
    samples = []
    for held in TABLE_SOCKETS:
        progress("  %d sockets held" % held)
        with HeldSockets(held):
            for run in range(runs):
                for label in take_turns(list(programs), run):
                    sample = launch([copies[label], TARGET], output, user=NOBODY)
                    samples.append(record("socket table", label, run, sample, held=held,
                                          wall_ms=(sample["exit_ns"] - sample["exec_ns"]) / 1e6,
                                          cpu_ms=(sample["user_us"] + sample["system_us"]) / 1e3,
                                          readings=report.readings("nivor", sample["output"])))
    return samples


def host_round_trips(requests) -> list:
    """What each answered request really took on the wire, in ms: from its
    arrival to its reply's, both the kernel's stamps on loopback."""
    trips = []
    for request in requests:
        answer = request.first_answer()
        trips.append(request.trip_ms(answer) if answer is not None else None)
    return trips


def delayed_run(tool: str, argv, delay_ms: int, output: str, environment=None) -> dict:
    """One run with the scripted host answering every request delay_ms late."""
    responder = Responder(in_arrival_order([[Reply(delay_ms=delay_ms)]]), spin_ns=HOST_SPIN_NS).start()
    try:
        sample = launch(argv, output, environment=environment)
    finally:
        requests = responder.stop()
    # The echo series on the wire, from the first request to the last reply,
    # and on to the process's exit.
    last_reply = requests[-1].answered_ns() if requests else None
    series = (last_reply - requests[0].time_ns) / 1e6 if last_reply is not None else None
    to_exit = (sample["exit_ns"] - requests[0].time_ns) / 1e6 if requests else None
    return dict(sample=sample, delay_ms=delay_ms, readings=report.readings(tool, sample["output"]),
                host_ms=host_round_trips(requests), requests=len(requests),
                wall_ms=(sample["exit_ns"] - sample["exec_ns"]) / 1e6, series_ms=series, to_exit_ms=to_exit)


def measure_accuracy(commands, runs: int, scratch: str) -> list:
    kernel_answers(False)
    output = os.path.join(scratch, "accuracy.out")
    samples = []
    for delay in DELAYS_MS:
        progress("  replies %d ms late" % delay)
        for run in range(runs):
            for tool in take_turns(list(commands), run):
                result = delayed_run(tool, commands[tool]["late"] + [TARGET], delay, output)
                sample = result.pop("sample")
                samples.append(record("accuracy", tool, run, sample, **result))
    return samples


def measure_busy_host(commands, runs: int, scratch: str):
    """Each tool's readings against the wire's round trips at one delay,
    first with the machine idle, then with every core kept busy by CPU-bound
    processes at the tools' own priority. Returns the samples and how many
    such processes ran."""
    kernel_answers(False)
    output = os.path.join(scratch, "busy-host.out")
    samples, spinners = [], 0
    for state in report.BUSY_STATES:
        progress("  %s" % state)
        with cores_kept_busy() if state == "busy" else contextlib.nullcontext(0) as count:
            spinners = max(spinners, count)
            for run in range(runs):
                for tool in take_turns(list(commands), run):
                    result = delayed_run(tool, commands[tool]["run"] + [TARGET], BUSY_DELAY_MS, output)
                    sample = result.pop("sample")
                    samples.append(record("busy host", tool, run, sample, state=state, **result))
    return samples, spinners


def measure_lost_echo(commands, runs: int, scratch: str) -> list:
    """One echo nobody answers, the three tools waiting side by side: from
    the request on the wire to the tool's last output (its status line),
    which a terminal receives as it is written. They start apart, so that no
    two give up at the same moment and wait for the same two cores."""
    kernel_answers(False)
    samples = []
    for run in range(runs):
        responder = Responder(in_arrival_order([[]]), spin_ns=HOST_SPIN_NS).start()
        waiting = {}
        try:
            for tool in take_turns(list(commands), run):
                output = os.path.join(scratch, "lost-%s.out" % tool)
                command = [LAUNCHER, "--pty", "--output", output, "--"] + commands[tool]["lost"] + [LOST_TARGETS[tool]]
                if waiting:
                    time.sleep(LOST_STAGGER_S)
                waiting[tool] = (subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                  env=TOOL_ENVIRONMENT), output)
            finished = {tool: process.communicate(timeout=RUN_DEADLINE_S) + (output,)
                        for tool, (process, output) in waiting.items()}
        finally:
            requests = responder.stop()
        for tool, (report_text, errors, output) in finished.items():
            sample = launched(report_text, errors, output)
            sent = [request.time_ns for request in requests if request.destination == LOST_TARGETS[tool]]
            lost = (sample["last_output_ns"] - sent[0]) / 1e6 if sent and sample["last_output_ns"] > 0 else None
            samples.append(record("lost echo", tool, run, sample, lost_ms=lost, requests=len(sent)))
    return samples


# --------------------------------------------------------------- footprint --

def resident_by_mapping(pid: int, program: str) -> dict:
    """KB resident per mapped file (the program's own as "program file",
    libraries by name), and for the heap, the stack, anonymous memory and
    the kernel's pages, from /proc/PID/smaps."""
    by_mapping, name = {}, None
    with open("/proc/%d/smaps" % pid) as smaps:
        for line in smaps:
            fields = line.split()
            if re.match(r"[0-9a-f]+-[0-9a-f]+ ", line):
                path = fields[5] if len(fields) > 5 else ""
                name = "program file" if path == program else os.path.basename(path) or "anonymous"
            elif fields[0] == "Rss:":
                by_mapping[name] = by_mapping.get(name, 0) + int(fields[1])
    return by_mapping


def memory_status(pid: int) -> dict:
    """VmHWM, the peak so far, and VmRSS, in KB."""
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":", 1) for line in status if line.startswith(("VmHWM", "VmRSS")))
    return {key: int(value.split()[0]) for key, value in fields.items()}


def footprint_run(tool: str, argv, output: str) -> dict:
    """One three-echo run, every reply FOOTPRINT_REPLY_DELAY_MS late, its
    pages read halfway through the wait for the last one. Started from here,
    not by the launcher: the figures are the process's own (smaps, VmHWM),
    which its exec starts afresh."""
    last_arrived, arrival_noted = os.pipe()

    def plan(request):
        # Runs in the host's process: the moment the last request arrives.
        if request.index == 2:
            os.write(arrival_noted, b"x")
        return [Reply(delay_ms=FOOTPRINT_REPLY_DELAY_MS)]
    responder = Responder(plan, spin_ns=HOST_SPIN_NS).start()
    os.close(arrival_noted)
    read_ns, mappings, status = None, {}, {}
    try:
        with open(output, "wb") as written:
            process = subprocess.Popen(argv, stdout=written, stderr=subprocess.STDOUT, env=TOOL_ENVIRONMENT)
            try:
                if select.select([last_arrived], [], [], RUN_DEADLINE_S)[0]:
                    time.sleep(FOOTPRINT_REPLY_DELAY_MS / 2e3)
                    read_ns = time.monotonic_ns()
                    mappings = resident_by_mapping(process.pid, os.path.realpath(argv[0]))
                    status = memory_status(process.pid)
            finally:
                process.wait(timeout=RUN_DEADLINE_S)
    finally:
        requests = responder.stop()
        os.close(last_arrived)
    with open(output, "rb") as written:
        text = written.read()
    last = requests[2] if len(requests) == 3 else None
    waiting = None not in (last, read_ns) and last.time_ns < read_ns < (last.answered_ns() or 0)
    sample = {"status": process.returncode, "signal": 0, "output": text}
    return dict(sample=sample, readings=report.readings(tool, text), requests=len(requests),
                read_while_waiting=waiting, resident_kb=mappings, peak_kb=status.get("VmHWM"),
                resident_total_kb=status.get("VmRSS"))


def measure_footprint(commands, runs: int, scratch: str) -> list:
    kernel_answers(False)
    output = os.path.join(scratch, "footprint.out")
    samples = []
    for run in range(runs):
        for tool in take_turns(list(commands), run):
            result = footprint_run(tool, commands[tool]["late"] + [TARGET], output)
            samples.append(record("footprint", tool, run, result.pop("sample"), **result))
    return samples


# -------------------------------------------------------------------- wine --

def bench_wine_environment() -> dict:
    # Wine reads the command line by the locale's character set.
    return wine_environment(WINE_PREFIX, base=TOOL_ENVIRONMENT, HOME=os.environ.get("HOME", "/root"),
                            LC_ALL="C.UTF-8")


def start_private_wine_server() -> None:
    """In the bench's namespaces, on the prefix the outside run filled."""
    private_wine_server()
    # Kept running between the runs: its start-up is Wine's, not NIVOR's.
    subprocess.run(["wineserver", "--persistent"], env=bench_wine_environment(), check=True)
    # The first program started also starts Wine's services (the one that
    # owns the ICMP sockets among them): not a figure either.
    subprocess.run(["wine", "cmd", "/c", "exit"], env=bench_wine_environment(), timeout=300,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def measure_wine(exe: str, runs: int, scratch: str) -> list:
    kernel_answers(False)
    start_private_wine_server()
    program = os.path.join(scratch, "NIVOR.EXE")
    shutil.copy(exe, program)
    argv = [shutil.which("wine"), program, TARGET]
    output = os.path.join(scratch, "wine.out")
    delayed_run("NIVOR.EXE", argv, 0, output, bench_wine_environment())  # warm-up, not counted
    samples = []
    try:
        for delay in DELAYS_MS:
            progress("  NIVOR.EXE, replies %d ms late" % delay)
            for run in range(runs):
                result = delayed_run("NIVOR.EXE", argv, delay, output, bench_wine_environment())
                sample = result.pop("sample")
                samples.append(record("wine", "NIVOR.EXE", run, sample, **result))
    finally:
        subprocess.run(["wineserver", "--kill"], env=bench_wine_environment(), stderr=subprocess.DEVNULL)
    return samples


# ------------------------------------------------------------------ inside --

def run_inside(arguments) -> int:
    scratch = os.environ.pop(INSIDE_MARK)
    prepare_namespace(scratch, ping_groups=ROOT_GROUP)
    costed = tool_commands(arguments.nivor)
    commands = compared(costed)
    phases = arguments.only or PHASES
    machine = report.machine()  # before the bench adds its own load
    started = time.monotonic()
    progress("warming up")
    measure_three_echoes(costed, 1, scratch)
    samples, spinners, sections = [], 0, {}
    if "start-up" in phases:
        progress("start-up: exec to the first line, %d runs per tool" % arguments.runs)
        samples += measure_start_up(commands, arguments.runs, scratch)
    if "three-echoes" in phases:
        loopback_runs = arguments.runs * 3  # cheap, and memory varies with the address layout
        progress("three echoes on loopback: %d runs per tool" % loopback_runs)
        samples += measure_three_echoes(costed, loopback_runs, scratch)
    if "instructions" in phases:
        progress("instructions of a three-echo run, counted by valgrind")
        samples += measure_instructions(costed, scratch, arguments.nivor_counted)
    if "footprint" in phases:
        progress("footprint: the programs' sections, and their pages by mapping while a run waits on a reply, "
                 "%d runs per tool" % arguments.runs)
        sections = {tool: loaded_sections(commands[tool]["run"][0]) for tool in commands}
        samples += measure_footprint(costed, arguments.runs, scratch)
    if "accuracy" in phases:
        progress("round-trip accuracy against the scripted host: %d runs per tool and delay" % arguments.runs)
        samples += measure_accuracy(commands, arguments.runs, scratch)
    if "lost-echo" in phases:
        progress("lost echo: %d runs, the tools side by side, 5 s each" % arguments.runs)
        samples += measure_lost_echo(commands, arguments.runs, scratch)
    if "busy-host" in phases:
        progress("busy host: %d ms replies, %d runs per tool, idle and with every core kept busy"
                 % (BUSY_DELAY_MS, arguments.busy_runs))
        busy_samples, spinners = measure_busy_host(commands, arguments.busy_runs, scratch)
        samples += busy_samples
    programs = {"nivor": arguments.nivor}
    counted = {"nivor": arguments.nivor_counted}
    if arguments.nivor_before:
        programs["nivor before"] = arguments.nivor_before
        counted["nivor before"] = arguments.nivor_before
    if "install-modes" in phases:
        progress("install modes: a three-echo run in each, %d runs per program and mode" % arguments.runs)
        samples += measure_install_modes(programs, counted, arguments.runs, scratch)
    if "socket-table" in phases:
        progress("socket table: a datagram run beside %s held sockets, %d runs per program"
                 % (" and ".join(str(count) for count in TABLE_SOCKETS), arguments.runs))
        samples += measure_socket_table(programs, arguments.runs, scratch)
    if arguments.nivor_exe and "wine" in phases:
        progress("NIVOR.EXE under Wine: %d runs per delay" % arguments.runs)
        samples += measure_wine(arguments.nivor_exe, arguments.runs, scratch)
    results = {"runs": arguments.runs, "delays_ms": list(DELAYS_MS), "target": TARGET,
               "lost_stagger_s": LOST_STAGGER_S, "busy_runs": arguments.busy_runs, "busy_delay_ms": BUSY_DELAY_MS,
               "busy_processes": spinners, "phases": list(phases), "machine": machine,
               "versions": tool_versions(), "commands": costed, "nivor": arguments.nivor,
               "nivor_exe": arguments.nivor_exe, "nivor_before": arguments.nivor_before,
               "nivor_counted": arguments.nivor_counted, "seconds": round(time.monotonic() - started, 1),
               "sections": sections, "footprint_reply_delay_ms": FOOTPRINT_REPLY_DELAY_MS, "samples": samples}
    with open(os.path.join(arguments.out, "results.json"), "w") as handle:
        json.dump(results, handle, indent=1)
    return 0


# ----------------------------------------------------------------- outside --

def require_what_the_bench_needs(arguments) -> None:
    require_root("it creates network namespaces, switches the kernel's echo replies off there and opens raw "
                 "sockets: run it as root, e.g. `sudo make bench OUT=dir`", skip=False)
    require_tools(["ping", "fping", "valgrind", "readelf", "unshare", "ip", "mount"],
                  "tools/install-deps.sh bench installs them")
    for program in (arguments.nivor, arguments.nivor_counted) + ((arguments.nivor_before,) if arguments.nivor_before
                                                                 else ()):
        if not os.access(program, os.X_OK):
            sys.exit("no program at %s: build it first (make bench builds both of this commit)" % program)


def wine_program(arguments):
    """NIVOR.EXE's path, or None with the reason printed."""
    if arguments.no_wine:
        return None
    if not os.path.exists(arguments.nivor_exe):
        progress("no %s: the Wine table is left out (make windows builds it)" % arguments.nivor_exe)
        return None
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        progress("Wine is not installed: the Wine table is left out (tools/install-deps.sh all installs it)")
        return None
    return os.path.abspath(arguments.nivor_exe)


def run_outside(arguments) -> int:
    require_what_the_bench_needs(arguments)
    build_launcher()
    exe = wine_program(arguments) if "wine" in (arguments.only or PHASES) else None
    os.makedirs(arguments.out, exist_ok=True)
    out = os.path.abspath(arguments.out)
    if exe:
        progress("a Wine prefix for the bench, filled once: %s" % WINE_PREFIX)
        prepare_wine_prefix(WINE_PREFIX)
    inner = [sys.executable, os.path.abspath(__file__), "--inside", "--out", out, "--runs", str(arguments.runs),
             "--busy-runs", str(arguments.busy_runs), "--nivor", os.path.abspath(arguments.nivor),
             "--nivor-counted", os.path.abspath(arguments.nivor_counted)] + \
        (["--nivor-before", os.path.abspath(arguments.nivor_before)] if arguments.nivor_before else []) + \
        ["--only=" + phase for phase in arguments.only] + (["--nivor-exe", exe] if exe else ["--no-wine"])
    status = run_isolated(inner, INSIDE_MARK).returncode
    if status != 0:
        sys.exit("the bench failed (status %d)" % status)
    with open(os.path.join(out, "results.json")) as handle:
        results = json.load(handle)
    table = report.render(results)
    print(table)
    with open(os.path.join(out, "table.txt"), "w") as handle:
        handle.write(table)
    draw_plots(os.path.join(out, "results.json"), out)
    print("\nfigures: %s\nplots:   %s" % (os.path.join(out, "results.json"),
                                         ", ".join(sorted(name for name in os.listdir(out) if name.endswith(".png")))))
    return 0


def draw_plots(results: str, folder: str) -> None:
    """With matplotlib where this interpreter has it, else with the system's
    Python, which Debian's python3-matplotlib serves."""
    script = os.path.join(BENCH, "plot.py")
    try:
        import matplotlib  # noqa: F401
        interpreter = sys.executable
    except ImportError:
        interpreter = "/usr/bin/python3"
    subprocess.run([interpreter, script, results, folder], check=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True, help="folder for table.txt, results.json and the plots")
    parser.add_argument("--runs", type=int, default=10, help="runs per tool and figure (at least 10 for medians "
                        "worth quoting; the three-echo runs take three times as many)")
    parser.add_argument("--busy-runs", type=int, default=25, help="runs per tool and state for the busy-host "
                        "figure, 3 echoes each (default 25: enough for a p90)")
    parser.add_argument("--only", action="append", choices=PHASES, default=[], metavar="PHASE",
                        help="measure only this phase (repeatable): %s" % ", ".join(PHASES))
    parser.add_argument("--nivor", default=os.path.join(REPOSITORY, "build", "release", "nivor"))
    parser.add_argument("--nivor-counted", default=os.path.join(REPOSITORY, "build", "bench", "unconfined", "nivor"),
                        help="the same program built without its system-call filter (NIVOR_ALLOW_LIST=OFF), for "
                        "valgrind, whose own calls the filter would stop")
    parser.add_argument("--nivor-before", help="an earlier build, measured beside this one in the install-modes "
                        "and socket-table figures")
    parser.add_argument("--nivor-exe", default=os.path.join(REPOSITORY, "build", "windows", "NIVOR.EXE"))
    parser.add_argument("--no-wine", action="store_true", help="leave out NIVOR.EXE under Wine")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.runs < 1 or arguments.busy_runs < 1:
        parser.error("--runs and --busy-runs must be at least 1")
    if arguments.inside:
        if arguments.no_wine:
            arguments.nivor_exe = None
        return run_inside(arguments)
    return run_outside(arguments)


if __name__ == "__main__":
    sys.exit(main())
