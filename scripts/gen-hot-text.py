#!/usr/bin/env python3
"""Writes cmake/tuning/hot_text.txt and cmake/tuning/hot_bss.txt: the functions of the qel executable
that its common calls run (`--version`, a spooled `qel send`, `qel endpoint list`, a `qel send` into an
idle hosted shell) and
the zero-initialised objects they touch, one symbol a line, which the link places
together (cmake/tuning/hot_text.cmake).

    scripts/gen-hot-text.py [build/qel]     (or: ninja -C build qel_hot_text_list)

Needs valgrind (callgrind counts every function a run executes, lackey every address
it touches). It runs the commands in a state home of its own, with a daemon of its own
that it stops again. A name that goes stale matches nothing; the test
tuning.HotTextNamesMatchTheExecutable fails once fewer than 95% of the names match.
"""
import bisect
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

ADAPTER = """[adapter]
name = "%s"
kind = "harness"
version = "1"
min_qel_core_version = "0.1"
[session.self]
command = "/bin/sh {adapter_dir}/session.sh {adapter_dir}"
[env.VUN_SESSION_ID]
direction = "inject"
value = "{session_id}"
[env.QEL_AGENT_ID]
direction = "inject"
value = "{id}"
"""

# The hosted shell's adapter types a message's text through this translation binary.
TRANSLATOR = """while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*)
      t=${line#*\\"envelope\\":\\"}; t=${t%\\"\\}}
      printf '{"text":"%s"}\\n{"key":"enter"}\\n{"commit":true}\\n' "$t";;
  esac
done
"""


def adapter(home, src, name, session, translator=False):
    """A harness adapter under src/<name> whose session runs `session`, registered in `home`."""
    d = os.path.join(src, name)
    os.makedirs(d)
    manifest = ADAPTER % name
    with open(os.path.join(d, "session.sh"), "w") as f:
        f.write("#!/bin/sh\n" + session)
    if translator:
        with open(os.path.join(d, "translator.sh"), "w") as f:
            f.write(TRANSLATOR)
        manifest += '[message-idle-translation-binary]\ncommand = "/bin/sh {adapter_dir}/translator.sh"\n'
    with open(os.path.join(d, "manifest.toml"), "w") as f:
        f.write(manifest)
    os.makedirs(os.path.join(home, "adapters", name))
    with open(os.path.join(home, "adapters", name, "record.toml"), "w") as f:
        f.write('name = "%s"\nkind = "harness"\nmode = "pointer"\nsource_dir = "%s"\n'
                'registered_at_ms = 1\nactive = true\n' % (name, d))
    return d


def executed(cg_file, binary):
    """The mangled names of the functions of `binary` that a callgrind file saw run."""
    objs, fns, names, ob = {}, {}, [], None
    base = os.path.basename(binary)
    with open(cg_file, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
            if m:
                if m.group(3):
                    objs[m.group(2)] = m.group(3)
                if m.group(1) == "ob":
                    ob = objs.get(m.group(2))
                continue
            m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
            if m:
                if m.group(3):
                    fns[m.group(2)] = m.group(3)
                # Code valgrind finds outside the object's usual code section (the placed
                # functions themselves) is under no object's name.
                if m.group(1) == "fn" and ob and (os.path.basename(ob) == base or ob == "???"):
                    names.append(fns.get(m.group(2)))
    return [n for n in names if n]


# Where valgrind loads a position-independent executable.
VALGRIND_BASE = 0x108000


def bss_range(binary):
    """From the start of the first .bss section (the placed objects' own) to the end of the last."""
    out = subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True, check=True).stdout
    spans = []
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m and m.group(1).startswith(".bss"):
            spans.append((int(m.group(2), 16), int(m.group(2), 16) + int(m.group(3), 16)))
    if not spans:
        return 0, 0
    return min(s for s, _ in spans), max(e for _, e in spans) - min(s for s, _ in spans)


def touched_bss(trace, binary, objects):
    """The names of the .bss objects of `binary` that a lackey memory trace touched."""
    start, size = bss_range(binary)
    keys = [o[0] for o in objects]
    names = []
    with open(trace) as f:
        for line in f:
            if not line.startswith(" "):
                continue
            a = int(line[3:].split(",")[0], 16) - VALGRIND_BASE
            if start <= a < start + size:
                i = bisect.bisect_right(keys, a) - 1
                if i >= 0 and objects[i][0] <= a < objects[i][0] + max(objects[i][1], 1):
                    names.append(objects[i][2])
    return names


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "qel"))
    tmp = tempfile.mkdtemp(prefix="qel-hot-text-")
    home, run, src = (os.path.join(tmp, d) for d in ("home", "run", "src"))
    for d in (home, run, src):
        os.makedirs(d)
    os.chmod(run, 0o700)
    with open(os.path.join(home, "daemon.json"), "w") as f:
        f.write('{"relay": "disabled"}\n')
    adapter(home, src, "sh", "exec /bin/sh -i\n")
    hosted = adapter(home, src, "shb", "'%s' api bind \"$QEL_AGENT_ID\" 2>\"$1/bind.log\"\nexec /bin/sh -i\n" % binary,
                     translator=True)
    env = dict(os.environ, QEL_HOME=home, XDG_RUNTIME_DIR=run, QEL_NTP_SERVER="off")
    for k in ("VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"):
        env.pop(k, None)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, timeout=120)
    message = b"hello there\n"
    order, seen = [], set()
    nm = subprocess.run(["nm", "-S", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    objects = sorted((int(p[0], 16), int(p[1], 16), p[3]) for p in (l.split() for l in nm.splitlines())
                     if len(p) == 4 and p[2] in "bBuVv")
    bss, bss_seen = [], set()
    try:
        subprocess.run([binary, "node", "start"], check=True, **quiet)
        subprocess.run([binary, "endpoint", "create", "parked", "--adapter", "sh"], check=True, **quiet)
        for _ in range(3):
            subprocess.run([binary, "send", "parked", "--from", "bench"], input=message, **quiet)
        runs = [["--version"], ["send", "parked", "--from", "bench"], ["endpoint", "list"]]
        # An idle hosted shell: its session binds itself, then the idle marker is laid.
        subprocess.run([binary, "endpoint", "create", "hosted", "--adapter", "shb"], check=True, **quiet)
        subprocess.run([binary, "endpoint", "start", "hosted"], check=True, **quiet)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(os.path.join(hosted, "bind.log")) and "BOUND:" in open(os.path.join(hosted, "bind.log")).read():
                open(os.path.join(home, "vunery", "hosted", ".idle"), "w").close()
                runs.append(["send", "hosted", "--from", "bench"])
                break
            time.sleep(0.05)
        else:
            sys.stderr.write("gen-hot-text: the hosted shell did not bind; its send is left out\n")
        for i, args in enumerate(runs):
            out = os.path.join(tmp, "cg.%d" % i)
            subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out, binary] + args,
                           input=message, check=True, **quiet)
            for n in executed(out, binary):
                if n not in seen:
                    seen.add(n)
                    order.append(n)
            subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", "--log-file=" + out + ".mem", binary] + args,
                           input=message, check=True, **quiet)
            for n in touched_bss(out + ".mem", binary, objects):
                if n not in bss_seen and "@" not in n:
                    bss_seen.add(n)
                    bss.append(n)
            os.unlink(out + ".mem")
    finally:
        subprocess.run([binary, "node", "stop", "--force"], **quiet)
        shutil.rmtree(tmp, ignore_errors=True)
    # Only functions of the executable; a constructor or destructor is run under one
    # name and may sit in the section of its other one.
    nm = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    functions = {p[2] for p in (l.split() for l in nm.splitlines()) if len(p) == 3 and p[1] in "tTwW"}
    names, listed = [], set()
    for n in order:
        if n not in functions:
            continue
        for v in [n] + [n.replace(a, b, 1) for a, b in (("C1E", "C2E"), ("C2E", "C1E"), ("D1E", "D2E"), ("D2E", "D1E"),
                                                          ("C1I", "C2I"), ("C2I", "C1I")) if a in n]:
            if v not in listed:
                listed.add(v)
                names.append(v)
    header = "# Written by scripts/gen-hot-text.py: rerun it rather than edit.\n"
    with open(os.path.join(ROOT, "cmake", "tuning", "hot_text.txt"), "w") as f:
        f.write("# The functions the common qel calls run, placed together by the link (cmake/tuning/hot_text.cmake).\n")
        f.write(header + "".join(n + "\n" for n in names))
    with open(os.path.join(ROOT, "cmake", "tuning", "hot_bss.txt"), "w") as f:
        f.write("# The zero-initialised objects the common qel calls touch, placed together by the link.\n")
        f.write(header + "".join(n + "\n" for n in bss))


if __name__ == "__main__":
    main()
