"""What the bench's samples say: readings taken from the tools' output, the
medians, their ratios to the peers and the goals beside them."""

import math
import os
import platform
import re
import statistics
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from scripted_host import STAMPS_APART_MS, whole_ms_of  # noqa: E402

PEERS = ("ping", "fping")
BUSY_STATES = ("idle", "busy")      # the busy-host figure: the machine idle, then every core kept busy
TOOLS = ("nivor",) + PEERS
# fping doing NIVOR's work (-n: the address looked up back to its name), in
# the figures of cost: run time, instructions, memory.
SAME_WORK = "fping -n"
FLOOR_MS = 400.0                    # the two pauses of 200 ms
LOST_RANGE_MS = (5000.0, 5005.0)
EXACT_SHARE_GOAL = 99.0             # % of NIVOR's readings equal to the wire's whole ms

# One match per answered echo, holding the round trip in milliseconds.
READINGS = {
    "nivor": re.compile(rb"Antwort von 127\.0\.0\.1: Zeit=(\d+) ms"),
    "NIVOR.EXE": re.compile(rb"Antwort von 127\.0\.0\.1: Zeit=(\d+) ms"),
    "ping": re.compile(rb"icmp_seq=\d+ ttl=\d+ time=([0-9.]+) ms"),
    "fping": re.compile(rb": \[\d+\], \d+ bytes, ([0-9.]+) ms"),
}
READINGS[SAME_WORK] = READINGS["fping"]
# What each tool writes when its one echo is lost.
LOST_MARKS = {
    "nivor": re.compile(rb"Antwort von 0\.0\.0\.0: Zeit=0 ms, Time to Live=0 ms\r?\nFehler: IcmpEcho-Status=11010$"),
    "ping": re.compile(rb"1 packets transmitted, 0 received, 100% packet loss"),
    "fping": re.compile(rb": \[0\], timed out"),
}


def readings(tool: str, output: bytes) -> list:
    return [float(value) for value in READINGS[tool].findall(output)]


def problem_of(entry: dict):
    """Why a sample cannot count, or None."""
    phase, tool = entry["phase"], entry["tool"]
    if entry["signal"] and phase != "start-up":
        return "killed by signal %d" % entry["signal"]
    if phase == "start-up":
        return None if entry["startup_ms"] is not None else "no line came"
    if phase in ("three echoes", "instructions", "install modes", "socket table"):
        if entry["status"] != 0 or len(entry["readings"]) != 3:
            return "exit status %d with %d replies, expected 0 and 3" % (entry["status"], len(entry["readings"]))
        if (phase == "instructions" or entry.get("counted")) and entry["instructions"] is None:
            return "valgrind counted nothing"
        return None
    if phase == "footprint":
        if entry["requests"] != 3 or len(entry["readings"]) != 3:
            return "%d requests, %d replies read" % (entry["requests"], len(entry["readings"]))
        return None if entry["read_while_waiting"] else "its pages were not read while it waited on the last reply"
    if phase in ("accuracy", "wine", "busy host"):
        if entry["requests"] != 3 or len(entry["readings"]) != 3 or None in entry["host_ms"]:
            return "%d requests, %d replies read" % (entry["requests"], len(entry["readings"]))
        return None
    if phase == "lost echo":
        if entry["requests"] != 1 or entry["lost_ms"] is None:
            return "%d requests seen, no status line" % entry["requests"]
        if not LOST_MARKS[tool].search(entry["output"].encode("latin-1")):
            return "the output does not report the loss"
        return None
    return "unknown phase " + phase


def machine() -> dict:
    model = ""
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        model = next((line.split(":", 1)[1].strip() for line in lscpu.splitlines()
                      if line.startswith("Model name:")), "")
    except OSError:
        pass
    distribution = ""
    if os.path.exists("/etc/debian_version"):
        with open("/etc/debian_version") as handle:
            distribution = "Debian " + handle.read().strip()
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip() \
        if _has("wine") else ""
    return {"cpu": model, "cores": os.cpu_count(), "kernel": platform.release(), "system": distribution,
            "load": [round(value, 2) for value in os.getloadavg()], "wine": wine}


def _has(program: str) -> bool:
    return any(os.access(os.path.join(directory, program), os.X_OK)
               for directory in os.environ.get("PATH", "").split(os.pathsep))


# ----------------------------------------------------------------- figures --

def instructions_by_object(path: str) -> dict:
    """The instructions a callgrind profile counts in each object (program,
    library, dynamic loader), each instruction once: its own cost lines, not
    the inclusive ones that follow a call."""
    names, totals = {}, {}
    current, after_call = None, False
    with open(path) as profile:
        for line in profile:
            if line.startswith(("ob=", "cob=")):
                # "(id) name" names an object, wherever it first appears;
                # "(id)" refers to it again. Only "ob=" says whose the
                # following costs are.
                key, _, name = line.partition("=")[2].strip().partition(" ")
                if name:
                    names[key] = name
                if line.startswith("ob="):
                    current = key
            elif line.startswith("calls="):
                after_call = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if not after_call:
                    fields = line.split()
                    if len(fields) > 1:
                        totals[current] = totals.get(current, 0) + int(fields[1])
                after_call = False
    return {names.get(key, key): count for key, count in totals.items()}


def counted(samples, phase: str, tool: str, delay=None):
    return [sample for sample in samples if sample["phase"] == phase and sample["tool"] == tool
            and "problem" not in sample and (delay is None or sample.get("delay_ms") == delay)]


def values(samples, phase: str, tool: str, key: str, delay=None):
    return [sample[key] for sample in counted(samples, phase, tool, delay) if sample.get(key) is not None]


def errors(samples, phase: str, tool: str, delay: int):
    """Every reading minus the scripted delay."""
    return [reading - delay for sample in counted(samples, phase, tool, delay) for reading in sample["readings"]]


def errors_against_host(samples, phase: str, tool: str, delay: int):
    """Every reading minus the round trip the host really saw for it."""
    return [reading - trip for sample in counted(samples, phase, tool, delay)
            for reading, trip in zip(sample["readings"], sample["host_ms"])]


def errors_on_time(samples, phase: str, tool: str, delay: int):
    """The readings minus the scripted delay where the host kept to the delay
    (answered less than 1 ms late), and how many it did not keep to: the
    scripted delay is the truth only where the host kept to it."""
    kept, late = [], 0
    for sample in counted(samples, phase, tool, delay):
        for reading, trip in zip(sample["readings"], sample["host_ms"]):
            if trip - delay < 1.0:
                kept.append(reading - delay)
            else:
                late += 1
    return kept, late


def wire_errors(samples, tool: str, state: str):
    """The busy-host figure's readings minus the wire's round trip of each,
    and how many of them read the wire's whole ms as the end-to-end tests
    judge it (whole_ms_of), a fraction cut off: the peers' readings truncated
    as NIVOR's are."""
    errors_ms, exact = [], 0
    for sample in counted(samples, "busy host", tool):
        if sample["state"] != state:
            continue
        for reading, trip in zip(sample["readings"], sample["host_ms"]):
            errors_ms.append(reading - trip)
            exact += math.floor(reading) in whole_ms_of(trip)
    return errors_ms, exact


def wire_trips(samples, tool: str, state: str):
    return [trip for sample in counted(samples, "busy host", tool) if sample["state"] == state
            for trip in sample["host_ms"]]


def delay_verdict(samples, phase: str, tool: str, delay: int) -> str:
    kept, late = errors_on_time(samples, phase, tool, delay)
    text = verdict(all_within(kept, 0.0, 1.0, high_open=True))
    return text + (" (%d late left out)" % late if late else "")


def host_lags(samples, phase: str, tool: str, delay: int):
    """How much later than scripted the host's replies really came back."""
    return [trip - delay for sample in counted(samples, phase, tool, delay) for trip in sample["host_ms"]]


def median(numbers):
    return statistics.median(numbers) if numbers else None


def percentile(numbers, share: float):
    """The nearest-rank percentile: the smallest value that `share` percent
    of the numbers do not exceed."""
    if not numbers:
        return None
    ordered = sorted(numbers)
    return ordered[max(0, math.ceil(share / 100 * len(ordered)) - 1)]


def at_most(figures: dict, peer: str):
    ours, theirs = figures.get("nivor"), figures.get(peer)
    return None if ours is None or theirs is None else ours <= theirs


def ratio(ours, theirs):
    if ours is None or theirs is None or theirs == 0:
        return None
    return ours / theirs


def all_within(numbers, low, high, high_open=False):
    if not numbers:
        return None
    return all(low <= number and (number < high if high_open else number <= high) for number in numbers)


# ------------------------------------------------------------------ tables --

def shown(value, digits=2) -> str:
    if value is None:
        return "-"
    return "%.*f" % (digits, value)


def shown_count(value) -> str:
    return "-" if value is None else "%d" % value


def note(text: str) -> str:
    return textwrap.fill(text, 110)


def verdict(met) -> str:
    return {True: "met", False: "MISSED", None: "-"}[met]


def spread(numbers, digits=2) -> str:
    if not numbers:
        return "-"
    return "%s [%s, %s]" % (shown(median(numbers), digits), shown(min(numbers), digits), shown(max(numbers), digits))


def table(header, rows) -> str:
    widths = [max(len(str(row[column])) for row in [header] + rows) for column in range(len(header))]
    lines = []
    for index, row in enumerate([header] + rows):
        lines.append("  ".join(str(cell).ljust(width) if column == 0 else str(cell).rjust(width)
                               for column, (cell, width) in enumerate(zip(row, widths))).rstrip())
        if index == 0:
            lines.append("  ".join("-" * width for width in widths))
    return "\n".join(lines)


def figure_row(name, figures, goal, met, digits=2):
    """figures: tool -> median; the ratios are NIVOR's over each peer's."""
    ours = figures.get("nivor")
    return [name] + [shown(figures.get(tool), digits) for tool in TOOLS] + \
           [shown(ratio(ours, figures.get(peer)), 2) for peer in PEERS] + [goal, verdict(met)]


def same_work_row(name, ours, theirs, goal, met, digits=2):
    """A row of fping doing NIVOR's work: its figure in fping's column."""
    return [name, shown(ours, digits), "-", shown(theirs, digits), "-", shown(ratio(ours, theirs), 2), goal,
            verdict(met)]


def medians_of(samples, phase: str, key: str) -> dict:
    return {tool: median(values(samples, phase, tool, key)) for tool in TOOLS + (SAME_WORK,)}


def main_rows(samples):
    rows = []
    # Judged against fping's in the same run: absolute times say more of the
    # machine than of the tools.
    wall = medians_of(samples, "three echoes", "wall_ms")
    rows.append(figure_row("wall time, three echoes, exec to exit (ms)", wall, "<= fping's", at_most(wall, "fping")))
    cpu = medians_of(samples, "three echoes", "cpu_ms")
    rows.append(figure_row("CPU time, user + system (ms)", cpu, "<= fping's", at_most(cpu, "fping"), 3))
    rows.append(same_work_row("  fping -n, the same work", cpu["nivor"], cpu[SAME_WORK], "", None, 3))
    rss = medians_of(samples, "three echoes", "rss_kb")
    rows.append(figure_row("peak resident memory (KB)", rss, "", None, 0))
    rows.append(same_work_row("  fping -n, the same work", rss["nivor"], rss[SAME_WORK], "<= fping -n's",
                              at_most(rss, SAME_WORK), 0))
    executed = medians_of(samples, "instructions", "instructions")
    rows.append(figure_row("instructions executed (callgrind)", executed, "< each peer's",
                           None if None in (executed[tool] for tool in TOOLS)
                           else all(executed["nivor"] < executed[peer] for peer in PEERS), 0))
    loader = medians_of(samples, "instructions", "loader_instructions")
    rows.append(figure_row("  of which in the dynamic loader", loader, "", None, 0))
    rows.append(same_work_row("  fping -n, the same work", executed["nivor"], executed[SAME_WORK], "", None, 0))
    startup = {tool: median(values(samples, "start-up", tool, "startup_ms")) for tool in TOOLS}
    rows.append(figure_row("start-up, exec to first line (ms)", startup, "", None, 3))
    lost = {tool: median(values(samples, "lost echo", tool, "lost_ms")) for tool in TOOLS}
    rows.append(figure_row("lost echo, send to status line (ms)", lost, "%.0f to %.0f" % LOST_RANGE_MS,
                           all_within(values(samples, "lost echo", "nivor", "lost_ms"), *LOST_RANGE_MS), 1))
    return rows


def section_rows(sections: dict):
    """Bytes of each loaded section of each program file, then the totals
    `size` gives: read-only (its text, judged against the peers') and
    writable (its data and bss)."""
    names = []
    for tool in TOOLS:
        names += [name for name, _, _ in sections.get(tool, []) if name not in names]
    bytes_of = {tool: {name: size for name, size, _ in sections.get(tool, [])} for tool in TOOLS}
    rows = [[name] + [shown_count(bytes_of[tool].get(name)) for tool in TOOLS] + ["", ""] for name in names]
    text = {tool: sum(size for _, size, flags in sections[tool] if "W" not in flags) for tool in sections}
    data = {tool: sum(size for _, size, flags in sections[tool] if "W" in flags) for tool in sections}
    below = [None if None in (text.get("nivor"), text.get(peer)) else text["nivor"] < text[peer] for peer in PEERS]
    rows.append(["read-only in all (size's text)"] + [shown_count(text.get(tool)) for tool in TOOLS] +
                ["< ping's; < fping's", "; ".join(verdict(met) for met in below)])
    rows.append(["writable in all (size's data + bss)"] + [shown_count(data.get(tool)) for tool in TOOLS] + ["", ""])
    return rows


# The mappings of no file, after the files: these first, then the kernel's.
UNNAMED_MAPPINGS = ("[heap]", "[stack]", "anonymous")


def resident_rows(samples):
    """The median KB resident per mapping, then in all and at the peak, for
    each tool and fping doing NIVOR's work."""
    tools = TOOLS + (SAME_WORK,)
    runs = {tool: counted(samples, "footprint", tool) for tool in tools}
    seen = {name for tool in tools for sample in runs[tool] for name in sample["resident_kb"]}
    medians = {name: {tool: median([sample["resident_kb"].get(name, 0) for sample in runs[tool]]) for tool in tools}
               for name in seen}
    resident = [name for name in seen if any(medians[name].values())]
    files = sorted((name for name in resident if not name.startswith("[") and name not in UNNAMED_MAPPINGS
                    and name != "program file"),
                   key=lambda name: -max(value or 0 for value in medians[name].values()))
    names = [name for name in ("program file",) + tuple(files) + UNNAMED_MAPPINGS if name in resident] + \
        sorted(name for name in resident if name.startswith("[") and name not in UNNAMED_MAPPINGS)
    rows = [[name] + [shown(medians[name][tool], 0) for tool in tools] for name in names]
    rows.append(["resident in all (VmRSS)"] +
                [shown(median(values(samples, "footprint", tool, "resident_total_kb")), 0) for tool in tools])
    rows.append(["peak so far (VmHWM)"] + [shown(median(values(samples, "footprint", tool, "peak_kb")), 0)
                                           for tool in tools])
    return rows


def accuracy_rows(samples, delays, phase="accuracy", tools=TOOLS):
    rows = []
    for delay in delays:
        by_tool = {tool: errors(samples, phase, tool, delay) for tool in tools}
        lags = host_lags(samples, phase, tools[0], delay)
        medians = {tool: median([abs(error) for error in numbers]) for tool, numbers in by_tool.items()}
        rows.append(["%d ms" % delay, shown(median(lags), 3)] + [spread(by_tool[tool], 3) for tool in tools] +
                    [shown(ratio(medians[tools[0]], medians.get(peer)), 2) for peer in PEERS if peer in tools] +
                    ["[0, 1)", delay_verdict(samples, phase, tools[0], delay)])
    return rows


def truth_rows(samples, delays):
    rows = []
    for delay in delays:
        by_tool = {tool: errors_against_host(samples, "accuracy", tool, delay) for tool in TOOLS}
        medians = {tool: median([abs(error) for error in numbers]) for tool, numbers in by_tool.items()}
        truncated = all_within(by_tool["nivor"], -1.0, 0.0) if by_tool["nivor"] else None
        rows.append(["%d ms" % delay] + [spread(by_tool[tool], 3) for tool in TOOLS] +
                    [shown(ratio(medians["nivor"], medians[peer]), 2) for peer in PEERS] +
                    ["(-1, 0]", verdict(truncated)])
    return rows


def wine_rows(samples, delays):
    rows = []
    for key, name in (("series_ms", "echo series, first request to last reply (ms)"),
                      ("to_exit_ms", "first request to exit (ms)")):
        series = {"NIVOR.EXE": median(values(samples, "wine", "NIVOR.EXE", key, 0))}
        series.update({tool: median(values(samples, "accuracy", tool, key, 0)) for tool in TOOLS})
        ours = series["NIVOR.EXE"]
        met = None if None in (ours, series["fping"]) else ours <= series["fping"]
        rows.append([name] + [shown(series[tool]) for tool in ("NIVOR.EXE",) + TOOLS] +
                    [shown(ratio(ours, series[peer])) for peer in PEERS] + ["<= fping's", verdict(met)])
    whole = median(values(samples, "wine", "NIVOR.EXE", "wall_ms", 0))
    rows.append(["whole run with Wine's start-up (ms)", shown(whole), "", "", "", "", "", "Wine's", "-"])
    for delay in delays:
        by_tool = {"NIVOR.EXE": errors(samples, "wine", "NIVOR.EXE", delay)}
        by_tool.update({tool: errors(samples, "accuracy", tool, delay) for tool in TOOLS})
        absolute = {tool: median([abs(error) for error in numbers]) for tool, numbers in by_tool.items()}
        rows.append(["round-trip error at %d ms (ms)" % delay] +
                    [spread(by_tool[tool], 3) for tool in ("NIVOR.EXE",) + TOOLS] +
                    [shown(ratio(absolute["NIVOR.EXE"], absolute[peer])) for peer in PEERS] +
                    ["[0, 1)", delay_verdict(samples, "wine", "NIVOR.EXE", delay)])
    return rows


def busy_host_rows(samples):
    """Per state: the wire's round trips, each tool's error against them
    (median, p90, max) and its share of exact readings, with NIVOR's goals."""
    rows = []
    for state in BUSY_STATES:
        by_tool = {tool: wire_errors(samples, tool, state) for tool in TOOLS}
        if not any(errors_ms for errors_ms, _ in by_tool.values()):
            continue
        rows.append(["%s: the wire's round trip" % state] +
                    [spread(wire_trips(samples, tool, state), 2) for tool in TOOLS] + ["", ""])
        for name, figure in (("median", median), ("p90", lambda numbers: percentile(numbers, 90)),
                             ("max", lambda numbers: max(numbers) if numbers else None)):
            rows.append(["%s: reading - wire, %s" % (state, name)] +
                        [shown(figure(by_tool[tool][0]), 3) for tool in TOOLS] + ["", ""])
        largest = {tool: max(errors_ms) if errors_ms else None for tool, (errors_ms, _) in by_tool.items()}
        peers = [largest[peer] for peer in PEERS]
        below = None if None in peers or largest["nivor"] is None else all(largest["nivor"] < peer for peer in peers)
        rows[-1][-2:] = ["below every peer's", verdict(below)]
        shares = {tool: 100.0 * exact / len(errors_ms) if errors_ms else None
                  for tool, (errors_ms, exact) in by_tool.items()}
        rows.append(["%s: readings = wire's whole ms (%%)" % state] + [shown(shares[tool], 1) for tool in TOOLS] +
                    [">= %.0f" % EXACT_SHARE_GOAL,
                     verdict(None if shares["nivor"] is None else shares["nivor"] >= EXACT_SHARE_GOAL)])
    return rows


def render(results: dict) -> str:
    samples = results["samples"]
    machine_info = results["machine"]
    versions = results["versions"]
    phases = {sample["phase"] for sample in samples}
    parts = [
        "NIVOR against %s and %s on loopback, in network namespaces of the bench" % (versions["ping"],
                                                                                      versions["fping"]),
        "%s, %d cores, Linux %s, %s; load %s at the start; %.0f s" % (
            machine_info["cpu"], machine_info["cores"], machine_info["kernel"], machine_info["system"],
            " ".join("%.2f" % load for load in machine_info["load"]), results["seconds"]),
    ]
    if phases & {"three echoes", "start-up", "lost echo", "instructions"}:
        parts += main_part(results)
    if "footprint" in phases:
        parts += footprint_part(results)
    if "accuracy" in phases:
        parts += accuracy_part(results)
    if "wine" in phases:
        parts += wine_part(results)
    if "busy host" in phases:
        parts += busy_host_part(results)
    if "install modes" in phases:
        parts += install_modes_part(results)
    if "socket table" in phases:
        parts += socket_table_part(results)
    problems = [sample for sample in samples if "problem" in sample]
    if problems:
        parts += ["", "%d runs did not count:" % len(problems)]
        parts += ["  %s %s run %d%s: %s" % (sample["phase"], sample["tool"], sample["run"],
                                            " (%d ms)" % sample["delay_ms"] if "delay_ms" in sample else "",
                                            sample["problem"]) for sample in problems[:20]]
    return "\n".join(parts) + "\n"


def main_part(results: dict) -> list:
    samples, runs = results["samples"], results["runs"]
    return [
        "",
        "Medians: %d runs per tool for the three-echo figures, %d for the others; the tools take turns." % (
            runs * 3, runs),
        table(["figure", "nivor", "ping", "fping", "nivor/ping", "nivor/fping", "goal", ""], main_rows(samples)),
        note("Three echoes: `nivor %s`, `ping -n -c 3 -i 0.2`, `fping -c 3 -p 200`, the kernel answering; the floor is "
        "the %.0f ms of pauses. fping -n, the same work: `fping -n -c 3 -p 200`, which looks the address up back to "
        "its name as NIVOR does (ping -n and fping without it do no lookup). Start-up: to NIVOR's and ping's "
        "banner, to fping's first reply (it writes nothing before). Lost echo: the tools wait side by side, "
        "started %.1f s apart, each for its own address. Instructions: one three-echo run of each under "
        "valgrind's callgrind, from a copy without file capabilities; a count, so it does not drift with the "
        "machine." % (
            results["target"], FLOOR_MS, results.get("lost_stagger_s", 0.0))),
    ]


def section(text: str, header, rows) -> list:
    """A table of the report, after an empty line and the note that reads it."""
    return ["", note(text), table(header, rows)]


def footprint_part(results: dict) -> list:
    return section("The program files: bytes of each section loaded from them (readelf), and size's totals. The "
                   "peers' files are Debian's, stripped; NIVOR's is the build's, whose debug sections are not "
                   "loaded.", ["section", "nivor", "ping", "fping", "goal", ""], section_rows(results["sections"])) + \
        section("Resident memory by mapping (KB, from /proc/PID/smaps): median of %d runs per tool, read while a "
                "three-echo run waits on its last reply (every reply %d ms late, read halfway); the run's peak so far "
                "beside it." % (results["runs"], results["footprint_reply_delay_ms"]),
                ["mapping", "nivor", "ping", "fping", SAME_WORK], resident_rows(results["samples"]))


def accuracy_part(results: dict) -> list:
    samples, runs, delays = results["samples"], results["runs"], results["delays_ms"]
    return section("Round trip read minus the scripted delay (ms): median [min, max] of 3 echoes x %d runs; the "
                   "host column is how much later than scripted its replies really came (kernel timestamps). The "
                   "verdict leaves out echoes the host answered 1 ms or more late: for them the delay is not the "
                   "truth (the next table holds every echo)." % runs,
                   ["delay", "host", "nivor", "ping", "fping", "nivor/ping", "nivor/fping", "goal", ""],
                   accuracy_rows(samples, delays)) + \
        section("The same readings minus the round trip the host really saw (its kernel timestamps of request and "
                "reply on loopback). NIVOR reads whole ms with the fraction dropped: its reading is the trip "
                "truncated when this lies in (-1, 0].",
                ["delay", "nivor", "ping", "fping", "nivor/ping", "nivor/fping", "nivor", ""],
                truth_rows(samples, delays))


def wine_part(results: dict) -> list:
    return section("NIVOR.EXE under %s, %d runs per row; nivor, ping and fping as above, from the same scripted "
                   "host (the series at a delay of 0 ms, on the host's kernel timestamps). Ratios: NIVOR.EXE over "
                   "each peer." % (results["machine"]["wine"] or "Wine", results["runs"]),
                   ["figure", "NIVOR.EXE", "nivor", "ping", "fping", "EXE/ping", "EXE/fping", "goal", ""],
                   wine_rows(results["samples"], results["delays_ms"]))


def busy_host_part(results: dict) -> list:
    return section("Busy host: replies %d ms late, %d runs x 3 echoes per tool and state, the tools taking turns; "
                   "first idle, then with every core kept busy by %d CPU-bound processes at the tools' own priority. "
                   "Each reading minus the wire's round trip of its echo (the host's kernel stamps of the request's "
                   "arrival and of its reply's delivery on loopback), and the share of readings equal to the wire's "
                   "whole ms (ping's and fping's fractions cut off the same way; the next ms counts too where the "
                   "trip lies within %.2f ms below it, as far apart as the pinger's stamp of the request leaving "
                   "and the host's of it arriving can lie). NIVOR reads whole ms with the fraction dropped, so its "
                   "error lies in (-1, 0] when exact; its largest is judged against each peer's."
                   % (results["busy_delay_ms"], results["busy_runs"], results["busy_processes"], STAMPS_APART_MS),
                   ["figure", "nivor", "ping", "fping", "goal", ""], busy_host_rows(results["samples"]))


# ------------------------------------------------------- install modes --

INSTALL_MODES = ("root", "file capability", "setuid root", "capability passed on", "datagram, no privilege")
TABLE_GOAL = 0.10  # a run beside many held sockets within 10 % of one beside none


def mode_samples(samples, label: str, mode: str, counted: bool = False):
    return [sample for sample in samples if sample["phase"] == "install modes" and sample["tool"] == label and
            sample["mode"] == mode and bool(sample.get("counted")) == counted and "problem" not in sample]


def mode_median(samples, label: str, mode: str, key: str):
    found = [sample[key] for sample in mode_samples(samples, label, mode, key == "instructions")
             if sample.get(key) is not None]
    return median(found) if found else None


def install_mode_rows(samples, labels):
    rows = []
    for mode in INSTALL_MODES:
        cells = [mode]
        for key, digits in (("cpu_ms", 3), ("rss_kb", 0), ("instructions", 0)):
            for label in labels:
                value = mode_median(samples, label, mode, key)
                cells.append(shown_count(value) if key == "instructions" else shown(value, digits))
        rows.append(cells)
    return rows


def install_modes_part(results: dict) -> list:
    samples = results["samples"]
    labels = ["nivor before", "nivor"] if results.get("nivor_before") else ["nivor"]
    header = ["mode"] + ["%s %s" % (figure, label) for figure in ("CPU ms", "peak KB", "instructions")
                         for label in labels]
    return section("Install modes: a three-echo run, the kernel answering, %d runs per program and mode (median); "
                   "\"nivor before\" is %s. CPU time and peak memory from wait4, which counts a separate resolver's "
                   "fork; instructions counted by callgrind, every process summed, from a build without the "
                   "system-call filter (valgrind runs no program with a file capability or a setuid bit: "
                   "blank there)." % (results["runs"], results.get("nivor_before") or "not measured"),
                   header, install_mode_rows(samples, labels))


def socket_table_rows(samples, labels):
    rows = []
    walls = {}
    for held in sorted({sample["held"] for sample in samples if sample["phase"] == "socket table"}):
        cells = ["%d held" % held]
        for label in labels:
            found = [sample["wall_ms"] for sample in samples if sample["phase"] == "socket table" and
                     sample["tool"] == label and sample["held"] == held and "problem" not in sample]
            walls[(label, held)] = median(found) if found else None
            cpu = [sample["cpu_ms"] for sample in samples if sample["phase"] == "socket table" and
                   sample["tool"] == label and sample["held"] == held and "problem" not in sample]
            cells += [shown(walls[(label, held)]), shown(median(cpu) if cpu else None, 3)]
        rows.append(cells + ["", ""])
    counts = sorted({held for (_, held) in walls})
    if len(counts) >= 2:
        none, most = walls.get(("nivor", counts[0])), walls.get(("nivor", counts[-1]))
        met = None if None in (none, most) else abs(most - none) <= TABLE_GOAL * none
        blanks = [""] * (2 * len(labels) - 1)
        rows.append(["wall time, most against none", shown(ratio(most, none))] + blanks +
                    ["nivor's within 10 %", verdict(met)])
    return rows


def socket_table_part(results: dict) -> list:
    samples = results["samples"]
    labels = ["nivor", "nivor before"] if results.get("nivor_before") else ["nivor"]
    header = ["sockets"] + ["%s %s" % (figure, label) for label in labels for figure in ("wall ms", "CPU ms")] + \
        ["goal", ""]
    return section("Socket table: a three-echo run of a datagram socket without privilege (the run that reads "
                   "the kernel's table of ICMP sockets to draw its identifier), beside none and beside many "
                   "datagram ICMP sockets held on the host; medians of %d runs." % results["runs"],
                   header, socket_table_rows(samples, labels))
