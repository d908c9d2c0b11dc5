"""A person at the serial console: the busybox shell of `make run` typed at
over QEMU's serial line. Input goes through the 8250 driver, the flip
buffers and n_tty; the shell's own line editor is kept out of the way by
typing at `read` and at programs, which read the terminal in canonical
mode."""
import re
import time

from guest import Case

# Informational kernel lines (the clock's late calibration) would fall
# into the middle of the shell's output; warnings and worse still show.
CONSOLE = "earlyprintk=serial,ttyS0,115200 console=ttyS0 loglevel=5"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"general protection", r"Kernel panic"]
PROMPT = r"# "
# What a case may wait for a command's answer.
ANSWER = 20


def start_shell(child):
    """Waits for the interactive shell (pid 1, on the console) and makes the
    device nodes the cases use."""
    child.expect(r"Tarvo: starting an interactive shell", timeout=60)
    child.expect(PROMPT, timeout=ANSWER)
    run(child, "for n in null:3 zero:5 full:7 urandom:9; do mknod /dev/${n%:*} c 1 ${n#*:}; done")


def run(child, command):
    """Types a command line and returns what it printed up to the next
    prompt, after a marker so that the prompt is not taken from the echo."""
    child.send(command + "; echo done$((40+2))\r")
    child.expect(r"done42", timeout=ANSWER)
    out = child.before
    child.expect(PROMPT, timeout=ANSWER)
    return out


def expect_all(text, patterns, what):
    return [f"{what}: {p!r} not in {text!r}" for p in patterns if not re.search(p, text, re.M)]


MOUNT_SYS = "mkdir -p /sys; mount -t sysfs sysfs /sys"


def steps_session(steps, prepare=()):
    """A shell session: the prepare commands, then (command, patterns) steps
    in order, each command's answer holding all of its patterns."""
    def session(child):
        start_shell(child)
        for command in prepare:
            run(child, command)
        failures = []
        for command, patterns in steps:
            failures += expect_all(run(child, command), patterns, command)
        return failures
    return session


# ---- echo and canonical editing ------------------------------------------------------------
# Typed at `read`: the line n_tty hands over after editing, and what it
# echoed while editing. DEL is the erase character (echoed as
# backspace-space-backspace), Ctrl-U kills the line, Ctrl-W the last word.
EDITS = [
    # typed, the line read, echo that must appear
    ("plain-words typed here", "plain-words typed here", [r"plain-words typed here"]),
    ("abcX\x7fd", "abcd", [r"abcX\x08 \x08d"]),
    ("xyZZ\x7f\x7f\x7fz", "xz", [r"xyZZ(\x08 \x08){3}z"]),
    ("junk line\x15good", "good", [r"junk line(\x08 \x08){9}good"]),
    ("one two\x17three", "one three", [r"one two(\x08 \x08){3}three"]),
    ("a b c  \x17\x17d", "a d", []),
    ("\x7f\x15\x17empty", "empty", [r"^empty\r?$"]),
    # Ctrl-V takes the next character literally.
    ("lit\x16\x15eral", "lit\x15eral", []),
    # A line holds 4095 characters; what is typed beyond them is dropped
    # and the end of line still ends it.
    ("abc" + "m" * 5000 + "xyz", "abc" + "m" * 4092, []),
]


def editing_session(child):
    start_shell(child)
    failures = []
    for typed, line, echoes in EDITS:
        child.send("read -r x; echo \"got[$x]\"\r")
        time.sleep(0.5)   # the shell has handed the terminal to `read`
        child.send(typed + "\r")
        child.expect(r"got\[([^\r\n]*)\]\r?\n", timeout=ANSWER)
        echoed, got = child.before, child.match.group(1)
        if got != line:
            failures.append(f"typed {typed!r}: read {got!r}, expected {line!r}")
        failures += expect_all(echoed, echoes, f"echo of {typed!r}")
        child.expect(PROMPT, timeout=ANSWER)
    return failures


# ---- the settings a fresh console line has ----------------------------------------------
# "console=ttyS0" names no options, so the console (and so the line) runs at
# 9600 baud, 8 bits, with the receiver on and no modem control; the rest are
# the standard settings.
STTY_DEFAULTS = [
    r"speed 9600 baud;", r"line = 0;",
    r"intr = \^C; quit = \^\\; erase = \^\?; kill = \^U; eof = \^D; eol = <undef>;",
    r"eol2 = <undef>; swtch = <undef>; start = \^Q; stop = \^S; susp = \^Z; rprnt = \^R;",
    r"werase = \^W; lnext = \^V; flush = \^O; min = 1; time = 0;",
    r"-parenb -parodd( -cmspar)? cs8 hupcl -cstopb cread clocal -crtscts",
    r"-ignbrk -brkint -ignpar -parmrk -inpck -istrip -inlcr -igncr icrnl ixon -ixoff",
    r"-iuclc -ixany -imaxbel -iutf8",
    r"opost -olcuc -ocrnl onlcr -onocr -onlret -ofill -ofdel nl0 cr0 tab0 bs0 vt0 ff0",
    r"isig icanon iexten echo echoe echok -echonl -noflsh -xcase -tostop -echoprt",
    r"echoctl echoke -flusho",
]


def stty_session(child):
    start_shell(child)
    out = run(child, "stty -a")
    return expect_all(re.sub(r"\s*\r?\n\s*", " ", out), STTY_DEFAULTS, "stty -a")


# ---- memory devices -----------------------------------------------------------------------
def devices_session(child):
    start_shell(child)
    failures = []
    out = run(child, "cat /dev/null; echo null-status=$? null-end")
    failures += expect_all(out, [r"\n\s*null-status=0 null-end"], "cat /dev/null")
    out = run(child, "head -c 16 /dev/zero | od")
    failures += expect_all(out, [r"0000000 000000 000000 000000 000000 000000 000000 000000 000000\r?\n0000020"],
                           "/dev/zero")
    out = run(child, "echo x > /dev/full; echo full-status=$?")
    failures += expect_all(out, [r"No space left on device", r"full-status=1"], "/dev/full")
    out = run(child, "head -c 4096 /dev/full | od | head -3")
    failures += expect_all(out, [r"0000000 000000 000000", r"\*\r?\n0010000"], "reading /dev/full")
    out = run(child, "echo to-null > /dev/null; echo sink-status=$?")
    failures += expect_all(out, [r"sink-status=0"], "writing /dev/null")
    samples = []
    for _ in range(2):
        out = run(child, "head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n'; echo")
        m = re.search(r"^([0-9a-f]{64})\r?$", out, re.M)
        if not m:
            failures.append(f"/dev/urandom: no 32 bytes in {out!r}")
        else:
            samples.append(m.group(1))
    if len(samples) == 2 and (samples[0] == samples[1] or samples[0] == "0" * 64):
        failures.append(f"/dev/urandom: two reads gave {samples}")
    out = run(child, "head -c 65536 /dev/urandom | wc -c")
    failures += expect_all(out, [r"^\s*65536\r?$"], "a 64 KiB read of /dev/urandom")
    return failures


# ---- keyboard signals and job control ------------------------------------------------------
def job_control_session(child):
    """Ctrl-C ends a foreground `sleep`; Ctrl-Z stops one, `jobs` lists it,
    `fg` brings it back and Ctrl-C ends it."""
    start_shell(child)
    failures = []
    child.send("sleep 100\r")
    time.sleep(1)
    child.send("\x03")
    try:
        child.expect(PROMPT, timeout=ANSWER)
    except Exception:
        return ["Ctrl-C did not end the foreground sleep"]
    out = run(child, "echo status=$?")
    failures += expect_all(out, [r"status=130"], "the interrupted sleep's status")
    child.send("sleep 100\r")
    time.sleep(1)
    child.send("\x1a")
    try:
        child.expect(r"Stopped", timeout=ANSWER)
        child.expect(PROMPT, timeout=ANSWER)
    except Exception:
        return failures + ["Ctrl-Z did not stop the foreground sleep"]
    out = run(child, "jobs")
    failures += expect_all(out, [r"\[1\]\+\s+Stopped\s+sleep 100"], "jobs")
    child.send("fg\r")
    time.sleep(1)
    child.send("\x03")
    try:
        child.expect(PROMPT, timeout=ANSWER)
    except Exception:
        return failures + ["Ctrl-C did not end the job brought back by fg"]
    out = run(child, "jobs; echo jobs-listed")
    failures += expect_all(out, [r"^jobs-listed\r?$"], "no job left")
    if re.search(r"sleep 100", out):
        failures.append(f"a job is left: {out!r}")
    return failures


def shell_case(name, session):
    return Case(name, image="zippet", append=CONSOLE, initrd="initramfs-shell.cpio.gz", forbid=FORBID,
                timeout=120, session=session)


CASES = [
    shell_case("tty_shell_echo_and_editing", editing_session),
    shell_case("tty_shell_stty_defaults", stty_session),
    shell_case("tty_shell_memory_devices", devices_session),
    shell_case("tty_shell_job_control", job_control_session),
]
