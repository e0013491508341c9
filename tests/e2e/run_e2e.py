#!/usr/bin/env python3
"""Runs the end-to-end table against one program: the Linux `nivor`, or
NIVOR.EXE under Wine.

    run_e2e.py --program native --binary build/release/nivor [--scenario NAME ...]
    run_e2e.py --program wine --binary build/windows/NIVOR.EXE --wine-prefix DIR [...]
    run_e2e.py --program native --binary build/s390x/nivor --emulator "qemu-s390x-static -L ..." [...]
    run_e2e.py --program native|wine --list

Every scenario runs once per mode, each run in namespaces of its own (network,
mount, UTS, PID: whatever it starts ends with it) with the scripted host
serving. Needs root; without it the run is skipped (exit 77), except under
CI=true, where it fails.
"""

import argparse
import contextlib
import json
import os
import re
import select
import shlex
import subprocess
import sys
import tempfile
import time
from typing import List, Optional, Sequence

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import scenarios  # noqa: E402
from nivor_testing import (ALLOWED_SKIPS, SOCKET_MODES, Run, cores_kept_busy, mount_wine_prefix,  # noqa: E402
                           prepare_namespace, prepare_wine_prefix, private_copy, private_wine_server, require_root,
                           require_tools, run_isolated, wine_environment)
import scripted_host  # noqa: E402
from scripted_host import NameServer, Responder, Request, whole_ms_of  # noqa: E402

INSIDE_MARK = "NIVOR_E2E_INSIDE"
LATE_ONLY = 3  # a run whose only fault is a statistical one, worth one more try
ECHO_TIMEOUT_MS = 5000
PAUSE_MS = 200

# Programs whose echo service takes a round trip from the kernel's stamps of
# the request leaving and the reply arriving, the same stamps the host reads:
# each reading must be the wire's round trip in whole ms, the fraction
# dropped, however late the process wakes (see whole_ms_of for the one
# leeway, the stamps' own distance).
KERNEL_TIMED = ("native",)
# Wine's echo service (winedevice.exe, another process) times a round trip
# itself, after its wake-up: its reading should lie at most its slack above
# the wire's, never below. A figure beyond the slack is reported, not failed:
# a busy machine (two cores, thirty pingers) can delay any wake-up by tens of
# milliseconds. Only a figure beyond GROSS_MS is a wrong measure.
ROUND_TRIP_SLACK_MS = {"wine": 2}
# Its readings judged by the majority rule: those of packets whose real trip
# lies less than this past a whole ms, where a reading rounded to the nearest
# ms and one truncated agree.
EXACT_FRACTION = {"wine": 0.5}
PAUSE_SLACK_MS = {"native": 5, "wine": 10}
# The time from the unanswered request to the process's exit.
TIMEOUT_SLACK_MS = {"native": 50, "wine": 100}
GROSS_MS = 1000
# A program built for another of Debian's architectures runs under
# qemu-user (--emulator) and is judged as "emulated", by the figures below
# alone. qemu 7.2 hands it the kernel's receive stamps (SO_TIMESTAMP) but no
# send stamps, so its round trip runs from the clock read just before the
# send to the kernel's receive stamp: the emulated code between that read
# and the send can add to a reading, never take from it. A reading may
# therefore lie up to EMULATED_SEND_SLACK_MS above the whole ms of the
# host's round trip and never below it; beyond that it is reported. That
# code takes microseconds once translated, so most readings of trips less
# than 0.7 ms past a whole ms must still be exact, as natively: a measure
# that rounds reads the trips from 0.5 ms on one higher. Pauses and
# timeouts end in emulated code, so they get Wine's slack.
EMULATED = "emulated"
EMULATED_SEND_SLACK_MS = 1
ROUND_TRIP_SLACK_MS[EMULATED] = EMULATED_SEND_SLACK_MS
EXACT_FRACTION[EMULATED] = 0.7
PAUSE_SLACK_MS[EMULATED] = 10
TIMEOUT_SLACK_MS[EMULATED] = 100
# qemu-user 7.2 writes no offender (the sockaddr_in after sock_extended_err
# in the IP_RECVERR message) for a 32-bit guest: there a datagram socket's
# ICMP error names no sender, and the program rightly takes it for no
# answer. (Seen for armel, armhf, i386 and mipsel; the same i386 program
# gets the sender from the kernel natively, and 64-bit guests get it under
# qemu.) The datagram runs of rows that expect an error's sender, the
# router, are left out under qemu for those; the i386 preset runs the whole
# table natively.
NO_OFFENDER_UNDER_QEMU = ("armel", "armhf", "i386", "mipsel")
ROUTER = scripted_host.ROUTER.encode()


def emulator_limit(arguments, scenario, mode: str) -> Optional[str]:
    """Why the emulator cannot run this row in this mode, if it cannot."""
    row = scenario.for_program(arguments.program, mode)
    if (arguments.emulator and arguments.architecture in NO_OFFENDER_UNDER_QEMU and mode == "datagram"
            and ROUTER in row.expect):
        return ALLOWED_SKIPS["kSkipNoErrorSender"]
    return None

# What Wine's relay trace shows of NIVOR.EXE, in rows that check its calls.
TRACED_FUNCTIONS = ("KERNEL32.LoadLibraryA", "KERNEL32.GetProcAddress", "KERNEL32.FreeLibrary", "KERNEL32.Sleep",
                    "KERNEL32.SetDefaultDllDirectories", "KERNEL32.SetDllDirectoryA", "KERNEL32.GetSystemDirectoryA",
                    "KERNEL32.LoadLibraryExA",
                    "ws2_32.*", "IcmpCreateFile", "IcmpSendEcho", "IcmpCloseHandle")
# Per run: far beyond the slowest scenario, so a hang fails instead of blocking.
RUN_DEADLINE_S = {"native": 30, "wine": 120, EMULATED: 60}


# ------------------------------------------------------------------ outside --

def require_what_runs_need(program: str) -> None:
    require_root("network namespaces, raw sockets")
    require_tools(["unshare", "ip", "mount", "setpriv"] + (["wine", "wineserver"] if program == "wine" else []))


def modes_of(scenario, program: str):
    return scenario.for_program(program).modes


def run_outside(arguments) -> int:
    require_what_runs_need(arguments.program)
    if arguments.program == "wine":
        prepare_wine_prefix(arguments.wine_prefix)
    chosen = [scenarios.scenario_named(name) for name in arguments.scenario] or scenarios.SCENARIOS
    passed, failed, figures = 0, 0, []
    started = time.monotonic()
    for scenario in chosen:
        for mode in modes_of(scenario, arguments.program):
            limit = emulator_limit(arguments, scenario, mode)
            if limit is not None:
                print("skip %s [%s] on %s: %s" % (scenario.name, mode, arguments.architecture, limit), flush=True)
                continue
            ok, run_figures = run_row(arguments, scenario.name, mode)
            passed, failed = passed + ok, failed + (not ok)
            figures.extend(run_figures)
    print_figures(figures, time.monotonic() - started)
    print("e2e %s: %d passed, %d failed" % (arguments.program, passed, failed))
    return 0 if failed == 0 else 1


def run_row(arguments, name: str, mode: str):
    """Runs one scenario in one mode; once more if it only ran late. Returns
    whether it passed, and its figures (of every attempt)."""
    figures = []
    for attempt in (1, 2):
        status, output, seconds = run_once(arguments, name, mode)
        for line in output.splitlines():
            if line.startswith("FIGURES "):
                figures += json.loads(line[len("FIGURES "):])
            else:
                print("    " + line)
        verdict = "ok  " if status == 0 else "late" if status == LATE_ONLY and attempt == 1 else "FAIL"
        print("%s %s [%s] %.1f s%s" % (verdict, name, mode, seconds, ", once more" if verdict == "late" else ""),
              flush=True)
        if verdict != "late":
            return status == 0, figures
    return False, figures


def run_once(arguments, name: str, mode: str):
    """The row in one mode, in namespaces of its own: its status, what it
    printed, and how long it took."""
    argv = ([sys.executable, os.path.abspath(__file__), "--inside", "--program", arguments.program,
             "--binary", os.path.abspath(arguments.binary), "--scenario", name, "--mode", mode]
            + (["--emulator", arguments.emulator] if arguments.emulator else [])
            + (["--log-dir", os.path.abspath(arguments.log_dir)] if arguments.log_dir else [])
            + (["--wine-prefix", os.path.abspath(arguments.wine_prefix)] if arguments.wine_prefix else []))
    started = time.monotonic()
    try:
        finished = run_isolated(argv, INSIDE_MARK, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=RUN_DEADLINE_S[arguments.program] + 60)
        output, status = finished.stdout.decode("utf-8", "replace"), finished.returncode
    except subprocess.TimeoutExpired as expired:
        output, status = (expired.stdout or b"").decode("utf-8", "replace") + "\nthe run did not end\n", 1
    return status, output, time.monotonic() - started


def print_figures(figures: List[dict], seconds: float) -> None:
    trips = [figure for figure in figures if figure["kind"] == "round trip"]
    if trips:
        errors = [figure["value"] - figure["truth"] for figure in trips]
        counts = {error: errors.count(error) for error in sorted(set(errors))}
        lags = [figure["host"] - figure["truth"] for figure in trips]
        real = [figure["value"] - figure["host"] for figure in trips]
        exact = sum(figure["value"] in whole_ms_of(figure["host"]) for figure in trips)
        print("round trips: %d measured; read minus scripted delay (ms) -> count: %s; the host's packets came %.2f "
              "to %.2f ms after the delay; read minus their real time: %.2f to %.2f ms; %d read the wire's whole ms"
              % (len(trips), counts, min(lags), max(lags), min(real), max(real), exact))
    for kind in ("pause", "timeout"):
        values = [figure["value"] - figure["truth"] for figure in figures if figure["kind"] == kind]
        if values:
            print("%s: %d measured, %.2f to %.2f ms over %d ms" % (kind, len(values), min(values), max(values),
                                                                 PAUSE_MS if kind == "pause" else ECHO_TIMEOUT_MS))
    print("suite time: %.1f s" % seconds)


# ------------------------------------------------------------------- inside --

def program_command(program: str, binary: str, mode: str, emulator: Optional[str] = None) -> List[bytes]:
    runner = ["wine"] if program == "wine" else shlex.split(emulator or "")
    return [os.fsencode(part) for part in list(SOCKET_MODES[mode][1]) + runner + [binary]]


def start_processes(scenario, command: List[bytes], environment: dict):
    started = []
    for _ in range(scenario.processes):
        stdout = tempfile.TemporaryFile()
        stderr = tempfile.TemporaryFile()
        started_ns = time.monotonic_ns()
        process = subprocess.Popen(command + list(scenario.arguments), stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=stderr, env=environment)
        started.append((process, stdout, stderr, started_ns))
    return started


def wait_for(started, deadline_s: float) -> List[Run]:
    """Waits for every process, noting when each ended; kills what is still
    running at the deadline."""
    deadline = time.monotonic() + deadline_s
    pending = {os.pidfd_open(process.pid): process for process, _, _, _ in started}
    exited_ns = {}
    while pending:
        ready, _, _ = select.select(list(pending), [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        for descriptor in ready:
            exited_ns[pending.pop(descriptor).pid] = time.monotonic_ns()
            os.close(descriptor)
    for descriptor, process in pending.items():
        process.kill()
        os.close(descriptor)
    runs = []
    for process, stdout, stderr, started_ns in started:
        process.wait()
        status = process.returncode if process.pid in exited_ns else None
        stdout.seek(0)
        stderr.seek(0)
        runs.append(Run(status, stdout.read(), stderr.read(), started_ns,
                        exited_ns.get(process.pid, time.monotonic_ns())))
    return runs


def write_run_log(arguments, rounds: List["Round"]) -> None:
    """What the host saw and what each process wrote, round by round, for a
    look after a failure."""
    os.makedirs(arguments.log_dir, exist_ok=True)
    stem = os.path.join(arguments.log_dir, "%s-%s-%s" % (arguments.program, arguments.scenario[0], arguments.mode))
    with open(stem + ".json", "w") as handle:
        json.dump({"rounds": [{"requests": [request.as_json() for request in done.requests],
                               "runs": [{"status": run.status, "stdout": run.stdout.decode("latin-1"),
                                         "stderr": run.stderr.decode("latin-1"), "exited_ns": run.exited_ns}
                                        for run in done.runs]} for done in rounds]},
                  handle, indent=1)


def trace_calls(scenario, environment: dict) -> None:
    """Has Wine log NIVOR.EXE's calls of the listed functions (its relay
    trace) on standard error; the setting lives in the run's own prefix."""
    subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/d",
                    ";".join(TRACED_FUNCTIONS), "/f"], env=environment, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)
    environment["WINEDEBUG"] = "-all,+pid,+relay"


class Round:
    """One round of a row: what its processes did, what the host saw, and
    how many lookups the name server held at once (None without one)."""

    def __init__(self, runs: List[Run], requests: List[Request], lookups_held: Optional[int]):
        self.runs, self.requests, self.lookups_held = runs, requests, lookups_held


def run_round(scenario, command: List[bytes], environment: dict, deadline: float) -> Round:
    """The row's processes against a scripted host (and name server) of their
    own, until they end or the deadline (time.monotonic) comes."""
    # The responder forks: before any thread is started.
    responder = Responder(scenario.plan, spin_ns=int(scenario.host_spin_ms * 1e6)).start()
    name_server = NameServer(scenario.names, hold=scenario.processes).start() if scenario.names else None
    try:
        runs = wait_for(start_processes(scenario, command, environment), max(0.0, deadline - time.monotonic()))
    finally:
        requests = responder.stop()
        if name_server is not None:
            name_server.stop()
    return Round(runs, requests, name_server.released_count if name_server is not None else None)


def run_rounds(scenario, program: str, command: List[bytes], environment: dict) -> List[Round]:
    """Every round of the row, in turn, the cores kept busy throughout where
    it says so; all within the row's deadline."""
    deadline = time.monotonic() + RUN_DEADLINE_S[program]
    with cores_kept_busy() if scenario.busy else contextlib.nullcontext():
        return [run_round(scenario, command, environment, deadline) for _ in range(scenario.rounds)]


def run_inside(arguments) -> int:
    program, mode = arguments.program, arguments.mode
    scenario = scenarios.scenario_named(arguments.scenario[0]).for_program(program, mode)
    scratch = os.environ.pop(INSIDE_MARK)
    prepare_namespace(scratch, ping_groups=SOCKET_MODES[mode][0])
    binary = private_copy(arguments.binary, scratch)
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    if program == "wine":
        private_wine_server()
        environment = wine_environment(mount_wine_prefix(arguments.wine_prefix, scratch))
        # Wine reads the command line by the locale's character set.
        environment["LC_ALL"] = "C.UTF-8"
        if scenario.calls is not None:
            trace_calls(scenario, environment)
    command = program_command(program, binary, mode, arguments.emulator)
    judged_as = EMULATED if arguments.emulator else program
    rounds = run_rounds(scenario, judged_as, command, environment)
    findings = Findings()
    for number, done in enumerate(rounds):
        findings.add(judge(scenario, judged_as, done), "round %d: " % (number + 1) if len(rounds) > 1 else "")
    if arguments.log_dir:
        write_run_log(arguments, rounds)
    for message in findings.failed + findings.late:
        print(message)
    for message in findings.slow:
        print("slow: " + message)
    print("FIGURES " + json.dumps(findings.figures))
    return 1 if findings.failed else LATE_ONLY if findings.late else 0


# -------------------------------------------------------------------- judge --

TOKEN = re.compile(rb"<(\d+(?:\.\d+)?)>")


class Findings:
    """What a run got wrong, and what it measured. `late` holds faults that
    only most of a run's figures can show (a busy machine can delay a
    wake-up), or a crash of Wine's own code, so such a run is tried once more; `slow` holds figures over
    their slack, reported only; everything in `failed` is final."""

    def __init__(self):
        self.failed: List[str] = []
        self.late: List[str] = []
        self.slow: List[str] = []
        self.figures: List[dict] = []

    def add(self, other: "Findings", prefix: str) -> None:
        """Another's findings (of one round of a row), its messages marked."""
        self.failed += [prefix + message for message in other.failed]
        self.late += [prefix + message for message in other.late]
        self.slow += [prefix + message for message in other.slow]
        self.figures += other.figures

    def fail(self, message: str) -> None:
        self.failed.append(message)

    def overran(self, message: str) -> None:
        self.late.append(message)

    def over_slack(self, value: float, lowest: float, slack: float, message: str) -> None:
        """A figure above its lowest value: slow beyond the slack, wrong beyond GROSS_MS."""
        if value > lowest + GROSS_MS:
            self.fail(message)
        elif value > lowest + slack:
            self.slow.append(message)


def output_pattern(template: bytes) -> "re.Pattern":
    pieces = TOKEN.split(template)
    pattern = b"".join(re.escape(piece) if index % 2 == 0 else rb"(\d+)" for index, piece in enumerate(pieces))
    return re.compile(pattern, re.DOTALL)


def shown(data: bytes) -> str:
    text = repr(data)
    return text if len(text) <= 400 else text[:180] + " ... " + text[-180:] + " (%d bytes)" % len(data)


def expected_output(scenario, program: str) -> bytes:
    return scenario.expect.replace(b"\n", b"\r\n") if program == "wine" else scenario.expect


def expected_exit(scenario, measured: List[int]) -> int:
    if scenario.exit != scenarios.MEAN:
        return scenario.exit & 0xFF
    counted = measured[:scenario.mean_of] if scenario.mean_of is not None else measured
    return (sum(counted) // len(counted)) & 0xFF


def packet_taken(request: Request, delay_ms: float) -> Optional[dict]:
    """The packet the host sent `delay_ms` after the request; for no such
    packet, its first answer (None without one)."""
    for sent in request.sent:
        if abs(sent["delay_ms"] - delay_ms) < 0.5:
            return sent
    return request.first_answer()


def judge_exactly(truth: float, value: int, trip: Optional[float], findings: Findings) -> None:
    """A kernel-timed reading: the wire's round trip in whole ms, never more,
    never less."""
    if trip is None:
        findings.fail("round trip of a %g ms reply read %d ms, but the host saw no reply delivered for it"
                      % (truth, value))
    elif value not in whole_ms_of(trip):
        findings.fail("round trip of a %g ms reply (there after %.3f ms on the wire) read %d ms: expected %s"
                      % (truth, trip, value, " or ".join("%d" % whole for whole in whole_ms_of(trip))))


def judge_with_slack(program: str, truth: float, value: int, trip: Optional[float], findings: Findings) -> None:
    """A reading its echo service timed itself: never below the wire's round
    trip, at most its slack above (reported, not failed, beyond it)."""
    lowest = int(trip) if trip is not None else int(truth)
    there = "%.2f" % trip if trip is not None else "?"
    if value < lowest:
        findings.fail("round trip of a %g ms reply (there after %s ms) read %d ms: below the truth"
                      % (truth, there, value))
    else:
        findings.over_slack(value, lowest, ROUND_TRIP_SLACK_MS[program], "round trip of a %g ms reply (there after "
                            "%s ms) read %d ms (expected %d to %d)"
                            % (truth, there, value, lowest, lowest + ROUND_TRIP_SLACK_MS[program]))


def judge_round_trips(truths, values, requests, program: str, findings: Findings,
                      by_majority: bool = True) -> List[Optional[int]]:
    """Each reading against the round trip the wire saw for the host's packet
    (see judge_exactly and judge_with_slack); for a program that times trips
    itself, `by_majority`, most must read that trip exactly: whole ms, the
    fraction dropped (not for a crowd, whose wake-ups wait for the cores).
    Returns when each request's packet was taken in (None where unknown)."""
    taken, exact, judged = [], 0, 0
    for index, (truth, value) in enumerate(zip(truths, values)):
        request = requests[index] if index < len(requests) else None
        sent = packet_taken(request, truth) if request is not None else None
        taken.append(sent.get("delivered_ns", sent["time_ns"]) if sent is not None else None)
        trip = request.trip_ms(sent) if sent is not None else None
        findings.figures.append({"kind": "round trip", "truth": truth, "value": value,
                                 "host": trip if trip is not None else truth})
        if trip is not None and int(trip) < int(truth):
            findings.fail("the host's reply of %g ms came after %.3f ms: before it was due" % (truth, trip))
        if program in KERNEL_TIMED:
            judge_exactly(truth, value, trip, findings)
            continue
        judge_with_slack(program, truth, value, trip, findings)
        # A packet there just past a whole ms is read as that ms, bar delays.
        if trip is not None and trip - int(trip) < EXACT_FRACTION[program]:
            judged += 1
            exact += value == int(trip)
    if by_majority and judged >= 2 and exact * 2 < judged:
        findings.overran("only %d of %d round trips read the whole ms their packet took, the fraction dropped: does "
                         "the measure round?" % (exact, judged))
    return taken


def judge_process(scenario, program: str, run: Run, requests: List[Request], findings: Findings):
    """The output, byte for byte, and the exit status of one process; when
    it took in each reply (see judge_round_trips)."""
    if run.status is None:
        findings.fail("did not end within %d s" % RUN_DEADLINE_S[program])
        return []
    if run.status < 0:
        findings.fail("killed by signal %d" % -run.status)
    crash = WINE_CRASH.search(run.stderr) if program == "wine" else None
    if crash and not IMAGE_BASE <= int(crash.group(1), 16) < IMAGE_END:
        # Wine's own code, under load; NIVOR.EXE's code would be in its image.
        findings.overran("Wine crashed in its own code: " + shown(crash.group(0)))
        return []
    if scenario.calls is not None:
        judge_calls(scenario.calls, run.stderr, findings)
    elif run.stderr != scenario.stderr:
        findings.fail("wrote to standard error " + shown(run.stderr) + ", expected " + shown(scenario.stderr))
    template = expected_output(scenario, program)
    match = output_pattern(template).fullmatch(run.stdout)
    if match is None:
        findings.fail("output differs\n  expected " + shown(template) + "\n  actual   " + shown(run.stdout))
        return []
    truths = [float(value) for value in TOKEN.findall(template)]
    values = [int(value) for value in match.groups()]
    taken = judge_round_trips(truths, values, requests, program, findings)
    wanted = expected_exit(scenario, values)
    if run.status != wanted:
        findings.fail("exit status %s, expected %d" % (run.status, wanted))
    return taken


RELAY_CALL = re.compile(r"^(\w+):\w+:Call (\S+\(.*\)) ret=(\w+)$")
# Wine's report of a fault it could not hand to the program, and where.
WINE_CRASH = re.compile(rb"wine: Unhandled page fault on \w+ access to [0-9A-Fa-f]+ at address ([0-9A-Fa-f]+)")
# Where the linker puts NIVOR.EXE: calls returning into it are its own.
IMAGE_BASE = 0x400000
IMAGE_END = 0x1000000


def own_calls(stderr: bytes) -> List[str]:
    """The calls NIVOR.EXE's own code made, in order, from Wine's relay trace:
    of the process that loaded ICMP.DLL, those returning into the program."""
    lines = [RELAY_CALL.match(line) for line in stderr.decode("latin-1").splitlines()]
    calls = [match for match in lines if match is not None]
    processes = {match.group(1) for match in calls if '"ICMP.DLL"' in match.group(2)}
    return [match.group(2) for match in calls
            if match.group(1) in processes and IMAGE_BASE <= int(match.group(3), 16) < IMAGE_END
            and not match.group(2).startswith("KERNEL32.GetProcAddress(7bc00000")]


def judge_calls(expected: Sequence[str], stderr: bytes, findings: Findings) -> None:
    calls = own_calls(stderr)
    for index, pattern in enumerate(expected):
        if index >= len(calls) or not re.fullmatch(pattern, calls[index]):
            findings.fail("platform call %d was %s, expected %s; the calls:\n    %s"
                          % (index, calls[index] if index < len(calls) else "missing", pattern,
                             "\n    ".join(calls)))
            return
    if len(calls) > len(expected):
        findings.fail("more platform calls than expected, from %s on" % calls[len(expected)])


def judge_pauses(scenario, program: str, requests: List[Request], taken: List[Optional[int]], findings: Findings):
    """From the packet taken as each reply to the next request: the pause,
    and no more. Only for one process, whose requests follow each other."""
    if not scenario.pauses or scenario.processes != 1:
        return
    for earlier, later, answered_at in zip(requests, requests[1:], taken):
        if answered_at is None:
            continue
        pause = (later.time_ns - answered_at) / 1e6
        findings.figures.append({"kind": "pause", "truth": PAUSE_MS, "value": pause})
        if pause < PAUSE_MS:
            findings.fail("request %d came %.2f ms after the reply to the one before: less than %d"
                          % (later.index, pause, PAUSE_MS))
        else:
            findings.over_slack(pause, PAUSE_MS, PAUSE_SLACK_MS[program],
                                "request %d came %.2f ms after the reply to the one before (expected %d to %d)"
                                % (later.index, pause, PAUSE_MS, PAUSE_MS + PAUSE_SLACK_MS[program]))


def judge_requests(scenario, program: str, requests: List[Request], runs: List[Run], taken: List[Optional[int]],
                   findings: Findings) -> None:
    """What went over the wire: count, destination, TTL, size, pauses, timeouts."""
    if len(requests) != scenario.requests:
        findings.fail("the host saw %d echo requests, expected %d" % (len(requests), scenario.requests))
    for request in requests:
        carried = (request.destination, request.ttl, request.size, request.checksum_ok)
        if carried != (scenario.destination, 255, 8, True):
            findings.fail("request %d went to %s with TTL %d, %d ICMP bytes, checksum %s; expected %s, TTL 255, "
                          "8 bytes (no payload), a valid checksum" % ((request.index,) + carried
                                                                       + (scenario.destination,)))
    lost = sum(1 for request in requests for sent in request.sent if "delivered_ns" not in sent)
    if lost:
        findings.fail("%d packets of the host never came through loopback: the kernel dropped them, so the row "
                      "tests nothing with them" % lost)
    judge_pauses(scenario, program, requests, taken, findings)
    if scenario.times_out and requests and len(runs) == 1:
        waited = (runs[0].exited_ns - requests[-1].time_ns) / 1e6
        findings.figures.append({"kind": "timeout", "truth": ECHO_TIMEOUT_MS, "value": waited})
        # The request left a little before the host saw it, hence the 1 ms below.
        if waited < ECHO_TIMEOUT_MS - 1:
            findings.fail("the unanswered request was given up %.2f ms after it arrived: less than %d"
                          % (waited, ECHO_TIMEOUT_MS - 1))
        else:
            findings.over_slack(waited, ECHO_TIMEOUT_MS, TIMEOUT_SLACK_MS[program],
                                "the unanswered request was given up %.2f ms after it arrived (expected %d to %d)"
                                % (waited, ECHO_TIMEOUT_MS - 1, ECHO_TIMEOUT_MS + TIMEOUT_SLACK_MS[program]))


CROWD_LINE = re.compile(rb"Antwort von 127\.0\.0\.2: Zeit=(\d+) ms, Time to Live=(\d+) ms\n")


def judge_crowd(scenario, program: str, runs: List[Run], requests: List[Request], findings: Findings) -> None:
    """Each process must show three replies, each naming by its TTL (100 +
    index) a request of the host's, in the order they arrived, with that
    request's delay; and no reply may show up in two processes."""
    newline = b"\r\n" if program == "wine" else b"\n"
    claimed = []
    for number, run in enumerate(runs):
        prefix = "process %d: " % number
        if run.status is None or run.status < 0 or run.stderr:
            findings.fail(prefix + "status %s, standard error %s" % (run.status, shown(run.stderr)))
        text = run.stdout.replace(newline, b"\n")
        lines = CROWD_LINE.findall(text[len(scenarios.SCHWARM):])
        rebuilt = scenarios.SCHWARM + b"".join(b"Antwort von 127.0.0.2: Zeit=%s ms, Time to Live=%s ms\n" % line
                                                for line in lines)
        indexes = [int(ttl) - 100 for _, ttl in lines]
        if len(lines) != 3 or rebuilt != text:
            findings.fail(prefix + "output " + shown(run.stdout))
        elif indexes != sorted(indexes) or not all(0 <= index < len(requests) for index in indexes):
            findings.fail(prefix + "replies to requests %s: not three of the host's, in the order they came"
                          % indexes)
        else:
            claimed += indexes
            values = [int(value) for value, _ in lines]
            truths = [scenarios.crowd_delay(index) for index in indexes]
            judge_round_trips(truths, values, [requests[index] for index in indexes], program, findings,
                              by_majority=False)
            if run.status != (sum(values) // 3) & 0xFF:
                findings.fail(prefix + "exit status %s for round trips %s" % (run.status, values))
    taken_twice = sorted({index for index in claimed if claimed.count(index) > 1})
    if taken_twice:
        findings.fail("the replies to requests %s were taken by more than one process" % taken_twice)


def judge(scenario, program: str, done: Round) -> Findings:
    """One round of a row."""
    findings = Findings()
    runs, requests = done.runs, done.requests
    taken: List[Optional[int]] = []
    if scenario.judge == "crowd":
        judge_crowd(scenario, program, runs, requests, findings)
    else:
        for run in runs:
            taken = judge_process(scenario, program, run, requests, findings)
    judge_requests(scenario, program, requests, runs, taken, findings)
    if done.lookups_held is not None and done.lookups_held < scenario.processes:
        findings.fail("only %d of the %d processes reached their lookup in time: they did not ask at once"
                      % (done.lookups_held, scenario.processes))
    return findings


# -------------------------------------------------------------------- main --

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", choices=("native", "wine"), default="native")
    parser.add_argument("--binary", help="nivor, or NIVOR.EXE for --program wine")
    parser.add_argument("--wine-prefix", help="a Wine prefix to fill once and reuse (wine only)")
    parser.add_argument("--emulator", help="native only: the program is another architecture's, run under this "
                                           "command (qemu-user and its options), judged as emulated")
    parser.add_argument("--architecture", help="with --emulator: the program's Debian architecture, whose "
                                               "emulator's limits leave rows out")
    parser.add_argument("--scenario", action="append", default=[], help="run only these (repeatable)")
    parser.add_argument("--list", action="store_true", help="print the names of the program's scenarios and stop")
    parser.add_argument("--unsent", action="store_true", help="with --list: only the rows in which no request is "
                                                              "sent (bad input, unknown names, no socket)")
    parser.add_argument("--alone", action="store_true", help="with --list: only the rows that load every core, "
                                                             "which must run alone")
    parser.add_argument("--log-dir", help="keep each run's requests and output here, as JSON")
    parser.add_argument("--prepare-wine-prefix", action="store_true", help="only fill --wine-prefix")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--mode", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.list:
        print(";".join(scenario.name for scenario in scenarios.SCENARIOS if modes_of(scenario, arguments.program)
                       and not (arguments.unsent and scenario.for_program(arguments.program).requests)
                       and not (arguments.alone and not scenario.loads_every_core)))
        return 0
    if arguments.program == "wine" and not arguments.wine_prefix:
        parser.error("--program wine needs --wine-prefix")
    if arguments.prepare_wine_prefix:
        require_what_runs_need("wine")
        prepare_wine_prefix(arguments.wine_prefix)
        return 0
    if not arguments.binary:
        parser.error("--binary is required")
    if arguments.inside:
        return run_inside(arguments)
    return run_outside(arguments)


if __name__ == "__main__":
    sys.exit(main())
