#!/usr/bin/python3
"""Golden-file tests of the programs' command lines, and the check that the
documents' shell transcripts show what the programs print.

A case is a small shell script, tests/cli/GROUP/NAME.sh, with its expected
standard output, standard error and exit status beside it:
NAME.stdout.exact, NAME.stderr.exact and NAME.exit. Every line of the
script that is neither empty nor a comment is one command. A case runs in a
scratch folder of its own that looks like the repository root after
`make demo`: the programs under build/tools/PROGRAM/PROGRAM and
build/examples/, their folders on PATH, G=build/tools/gmfkit/gmfkit in the
environment, and a fresh copy of the demo map in build/demo/. Cases of the
group "demo" start without build/demo/; the case demo/make_demo makes the
demo map, and its run is also the copy every other case starts from.

Modes:
  run.py --program REL=PATH... [CASE...]            run the cases (all, or
                                                     the named ones)
  run.py --program REL=PATH... --update [CASE...]   rewrite their golden files
  run.py --program REL=PATH... --docs FILE|DIR...   check the transcripts of
                                                     these files (a folder:
                                                     every *.md in it)

A transcript is a fenced block of a Markdown file holding lines that start
with "$ ". Each must follow a marker naming its case, <!-- cli: GROUP/NAME -->
(blank lines between are allowed). The block's commands must be the case's
commands, in order, all of them; the lines after each command must be what
that command printed, its standard output and standard error lines
interleaved as a terminal may show them, byte for byte. A line "..." stands
for any number of lines of that command's output. The case must still match
its golden files, so a transcript is checked against them.

A case of the group named after an optional program (OPTIONAL_PROGRAMS) is
skipped, with a line saying so, when that program is not given. A group's
program is tools/GROUP/GROUP, unless GROUP_PROGRAMS names another file (the
group "gdal" needs the GDAL driver, built as build/gdal/driver/gdal_GMF.so).
"""
import argparse
import difflib
import functools
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE_CASE = "demo/make_demo"
# Programs that are not built everywhere (they need a library the others do
# not); the cases of their group are skipped, not failed, without them.
OPTIONAL_PROGRAMS = ("gmfexport", "gdal")
GROUP_PROGRAMS = {"gdal": "gdal/driver/gdal_GMF.so"}
MARKER = re.compile(r"^<!--\s*cli:\s*(\S+)\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)")


def case_names():
    names = []
    for group in sorted(os.listdir(HERE)):
        folder = os.path.join(HERE, group)
        if not os.path.isdir(folder) or group.startswith("_"):
            continue
        for entry in sorted(os.listdir(folder)):
            if entry.endswith(".sh"):
                names.append(f"{group}/{entry[:-3]}")
    return names


def case_commands(name):
    with open(os.path.join(HERE, name + ".sh"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    return [line for line in lines if line.strip() and not line.lstrip().startswith("#")]


class Runner:
    def __init__(self, programs, scratch):
        self.programs = programs  # {"tools/gmfkit/gmfkit": "/abs/path", ...}
        self.scratch = os.path.abspath(scratch)
        self.fixture = None

    def prepare(self, folder, with_demo):
        if os.path.lexists(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
        for rel, path in self.programs.items():
            link = os.path.join(folder, "build", rel)
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(path, link)
        if with_demo:
            shutil.copytree(self.demo_map(), os.path.join(folder, "build", "demo"), symlinks=True)

    def demo_map(self):
        """build/demo as the case demo/make_demo leaves it, made once."""
        if self.fixture is None:
            result = self.run(FIXTURE_CASE, os.path.join(self.scratch, "_fixture"))
            if result["exit"] != 0:
                sys.exit(f"the demo map could not be made (case {FIXTURE_CASE}):\n"
                         + result["stderr"].decode(errors="replace"))
            self.fixture = os.path.join(self.scratch, "_fixture", "build", "demo")
        return self.fixture

    def run(self, name, folder=None):
        """Runs a case; returns its whole stdout, stderr and exit status and
        each command's own output."""
        folder = folder or os.path.join(self.scratch, name)
        self.prepare(folder, with_demo=not name.startswith("demo/"))
        commands = case_commands(name)
        # The driver and the per-command outputs live beside the scratch
        # folder, so nothing of the runner shows in it.
        log = folder + ".log"
        if os.path.lexists(log):
            shutil.rmtree(log)
        os.makedirs(log)
        driver = []
        for i, command in enumerate(commands):
            driver.append("{ " + command)
            driver.append(f"}} >'{log}/{i}.out' 2>'{log}/{i}.err'")
        with open(os.path.join(log, "driver.sh"), "w", encoding="utf-8") as f:
            f.write("\n".join(driver) + "\n")
        paths = sorted({os.path.dirname(os.path.join(folder, "build", rel)) for rel in self.programs})
        env = {
            "PATH": os.pathsep.join(paths + [os.environ.get("PATH", "/usr/bin:/bin")]),
            "HOME": os.environ.get("HOME", "/"),
            "LC_ALL": "C",
            "TZ": "UTC",
            "G": "build/tools/gmfkit/gmfkit",
        }
        proc = subprocess.run(["bash", "--noprofile", "--norc", os.path.join(log, "driver.sh")],
                              cwd=folder, env=env, stdin=subprocess.DEVNULL)
        steps = []
        for i, command in enumerate(commands):
            with open(f"{log}/{i}.out", "rb") as o, open(f"{log}/{i}.err", "rb") as e:
                steps.append((command, o.read(), e.read()))
        return {
            "stdout": b"".join(s[1] for s in steps),
            "stderr": b"".join(s[2] for s in steps),
            "exit": proc.returncode,
            "steps": steps,
        }


def missing_program(runner, name):
    """The program a case's group is named after, when it was not given
    (a program that is not built here, such as one that needs a library
    this machine lacks); None when the case can run."""
    group = name.split("/")[0]
    rel = GROUP_PROGRAMS.get(group, f"tools/{group}/{group}")
    if group == "demo" or rel in runner.programs:
        return None
    if group not in OPTIONAL_PROGRAMS:
        sys.exit(f"case {name}: no --program {rel}, and {group} is not an optional program")
    return rel


def golden_paths(name):
    base = os.path.join(HERE, name)
    return base + ".stdout.exact", base + ".stderr.exact", base + ".exit"


def read_golden(name):
    out_path, err_path, exit_path = golden_paths(name)
    try:
        with open(out_path, "rb") as o, open(err_path, "rb") as e, open(exit_path) as x:
            return {"stdout": o.read(), "stderr": e.read(), "exit": int(x.read().strip())}
    except (OSError, ValueError) as problem:
        return {"missing": str(problem)}


def write_golden(name, result):
    out_path, err_path, exit_path = golden_paths(name)
    with open(out_path, "wb") as f:
        f.write(result["stdout"])
    with open(err_path, "wb") as f:
        f.write(result["stderr"])
    with open(exit_path, "w") as f:
        f.write(f"{result['exit']}\n")


def text_diff(expected, actual, label):
    lines = difflib.unified_diff(expected.decode(errors="replace").splitlines(True),
                                 actual.decode(errors="replace").splitlines(True),
                                 f"{label} (golden)", f"{label} (this run)")
    return "".join(repr_line(line) for line in lines)


def repr_line(line):
    # Tabs and line ends are shown, so whitespace differences can be seen.
    body = line.rstrip("\n")
    return (body.replace("\t", "\\t") + ("" if line.endswith("\n") else "\\ (no line end)")) + "\n"


def golden_differences(name, result):
    golden = read_golden(name)
    if "missing" in golden:
        return [f"golden files missing: {golden['missing']}"]
    problems = []
    for stream in ("stdout", "stderr"):
        if golden[stream] != result[stream]:
            problems.append(text_diff(golden[stream], result[stream], f"{name}.{stream}"))
    if golden["exit"] != result["exit"]:
        problems.append(f"exit status {result['exit']}, golden {golden['exit']}")
    return problems


def run_cases(runner, names, update):
    failed = []
    skipped = []
    for name in names:
        if missing_program(runner, name):
            print(f"skip {name}: no --program {missing_program(runner, name)}")
            skipped.append(name)
            continue
        result = runner.run(name)
        if update:
            write_golden(name, result)
            print(f"updated {name} (exit {result['exit']})")
            continue
        problems = golden_differences(name, result)
        print(f"{'FAIL' if problems else 'ok  '} {name}")
        for problem in problems:
            print(problem)
        if problems:
            failed.append(name)
    if not update:
        print(f"{len(names)} cases, {len(skipped)} skipped, {len(failed)} failed"
              + (": " + " ".join(failed) if failed else ""))
    return 1 if failed else 0


# ---------------------------------------------------------------------------
# Transcripts


def transcripts(path):
    """Yields (line number, case or None, problem or None, lines) for every
    fenced block holding a "$ " line."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    marker, marker_line = None, 0
    i = 0
    while i < len(lines):
        line = lines[i]
        m = MARKER.match(line)
        if m:
            if marker is not None:
                yield marker_line, marker, "marker not followed by a transcript", []
            marker, marker_line = m.group(1), i + 1
            i += 1
            continue
        fence = FENCE.match(line)
        if fence:
            end = i + 1
            while end < len(lines) and not lines[end].startswith(fence.group(1)):
                end += 1
            body = lines[i + 1:end]
            if any(b.startswith("$ ") for b in body):
                if marker is None:
                    yield i + 1, None, "transcript without a <!-- cli: GROUP/NAME --> marker", body
                else:
                    yield i + 1, marker, None, body
            elif marker is not None:
                yield marker_line, marker, "marker not followed by a transcript", []
            marker = None
            i = end + 1
            continue
        if re.match(r"^(    |\t)\s*\$ ", line):
            yield i + 1, None, "a transcript in an indented block: use a fenced block", []
        if line.strip() and marker is not None:
            yield marker_line, marker, "marker not followed by a transcript", []
            marker = None
        i += 1
    if marker is not None:
        yield marker_line, marker, "marker not followed by a transcript", []


def split_transcript(body):
    """[(command, [output lines])] of a transcript block."""
    steps = []
    for line in body:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            return None  # output before the first command
    return steps


def output_lines(data):
    text = data.decode("utf-8", errors="replace")
    if not text:
        return []
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    else:
        lines[-1] += "\\ (no line end)"
    return lines


def shown_as(shown, out, err):
    """Whether the transcript lines `shown` are the lines of `out` and `err`
    interleaved (each in its own order), "..." standing for any run of them."""
    shown, out, err = tuple(shown), tuple(out), tuple(err)

    @functools.lru_cache(maxsize=None)
    def match(i, j, k):
        if i == len(shown):
            return j == len(out) and k == len(err)
        if shown[i] == "...":
            return (match(i + 1, j, k) or (j < len(out) and match(i, j + 1, k))
                    or (k < len(err) and match(i, j, k + 1)))
        return ((j < len(out) and shown[i] == out[j] and match(i + 1, j + 1, k))
                or (k < len(err) and shown[i] == err[k] and match(i + 1, j, k + 1)))

    return match(0, 0, 0)


def check_docs(runner, files):
    known = set(case_names())
    results = {}
    problems = []
    blocks = 0
    for path in files:
        for line_no, case, problem, body in transcripts(path):
            where = f"{path}:{line_no}"
            if problem:
                problems.append(f"{where}: {problem}" + (f" ({case})" if case else ""))
                continue
            blocks += 1
            if case not in known:
                problems.append(f"{where}: no case {case} in tests/cli")
                continue
            if missing_program(runner, case):
                print(f"skip {where}: case {case} needs {missing_program(runner, case)}")
                continue
            steps = split_transcript(body)
            if steps is None:
                problems.append(f"{where}: output before the first command")
                continue
            if case not in results:
                result = runner.run(case)
                stale = golden_differences(case, result)
                results[case] = (result, stale)
            result, stale = results[case]
            if stale:
                problems.append(f"{where}: case {case} does not match its golden files:\n"
                                + "\n".join(stale))
                continue
            commands = [s[0] for s in steps]
            if commands != case_commands(case):
                problems.append(f"{where}: the commands differ from case {case}:\n"
                                + "".join(difflib.unified_diff(
                                    [c + "\n" for c in case_commands(case)],
                                    [c + "\n" for c in commands], f"{case}.sh", where)))
                continue
            for (command, shown), (_, out, err) in zip(steps, result["steps"]):
                out_lines, err_lines = output_lines(out), output_lines(err)
                if not shown_as(shown, out_lines, err_lines):
                    printed = "".join(repr_line(line + "\n") for line in out_lines)
                    printed_err = "".join(repr_line(line + "\n") for line in err_lines)
                    problems.append(
                        f"{where}: `{command}` (case {case}) prints something else.\n"
                        f"  transcript:\n" + "".join("    " + repr_line(s + "\n") for s in shown)
                        + "  standard output:\n" + "".join("    " + p + "\n" for p in printed.splitlines())
                        + "  standard error:\n" + "".join("    " + p + "\n" for p in printed_err.splitlines()))
    for problem in problems:
        print("FAIL " + problem)
    print(f"{blocks} transcripts in {len(files)} files, {len(problems)} problems")
    return 1 if problems or blocks == 0 else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", action="append", default=[], metavar="REL=PATH",
                        help="a program, linked as build/REL in every scratch folder")
    parser.add_argument("--scratch", default="cli-scratch", help="folder for the scratch folders")
    parser.add_argument("--update", action="store_true", help="rewrite the golden files")
    parser.add_argument("--docs", nargs="+", metavar="FILE",
                        help="check the transcripts of these Markdown files (a folder: its *.md)")
    parser.add_argument("cases", nargs="*", help="cases to run (default: all)")
    args = parser.parse_args()

    programs = {}
    for item in args.program:
        rel, _, path = item.partition("=")
        if not path or not os.path.isfile(path):
            sys.exit(f"--program {item}: no such program")
        programs[rel] = os.path.abspath(path)
    runner = Runner(programs, args.scratch)
    if args.docs:
        files = []
        for item in args.docs:
            if os.path.isdir(item):
                files += sorted(os.path.join(item, f) for f in os.listdir(item) if f.endswith(".md"))
            else:
                files.append(item)
        return check_docs(runner, files)
    known = case_names()
    unknown = [c for c in args.cases if c not in known]
    if unknown:
        sys.exit("no such case: " + " ".join(unknown))
    return run_cases(runner, args.cases or known, args.update)


if __name__ == "__main__":
    sys.exit(main())
