"""Run-time text patching: start-up patching leaves each CPU model's own
instructions at the alternative sites (the bytes the kernel reads back are
disassembled here and compared with the image's own bytes), and a static
call retargeted live a thousand times while the other CPUs call it in a
loop neither crashes nor returns anything but one of its targets."""
import re
import subprocess
import tempfile
from pathlib import Path

from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"text patching:", r"static call:", r"SMP alternatives:"]
SITE = re.compile(r"alt site (\w+) (present|absent) at ([0-9a-f]+) len (\d+): ([0-9a-f ]+)\n")

# Per feature, what the disassembly of the site must show without and with
# it (every listed mnemonic, in order) and must not show.
EXPECTED = {
    "smap": {"absent": (["nop"], ["stac", "clac"]), "present": ([r"(stac|clac)"], [])},
    "rdtscp": {"absent": (["lfence", r"rdtsc\b"], ["rdtscp"]), "present": (["rdtscp"], ["lfence"])},
    "erms": {"absent": (["rep stos %rax", "rep stos %al"], []), "present": (["lea", "rep stos %al"], ["%rax,%es"])},
}

_build = {}


def image_remembering_build(build: Path, tmp: Path) -> Path:
    _build["dir"] = build
    return build / "zippet-test"


def disassemble(hex_bytes: str) -> list:
    """The mnemonics of raw bytes, one per instruction."""
    # A file of this run's own: the cases run side by side.
    with tempfile.NamedTemporaryFile(prefix="text_patch_site-", suffix=".bin") as f:
        f.write(bytes.fromhex(hex_bytes.replace(" ", "")))
        f.flush()
        out = subprocess.run(["objdump", "-D", "-b", "binary", "-mi386:x86-64", f.name],
                             capture_output=True, text=True, check=True).stdout
    return [line.split("\t")[2].strip() for line in out.splitlines() if line.count("\t") >= 2]


def image_bytes(addr: int, length: int) -> str:
    """The bytes at a link address in the image, as the toolchain left them."""
    out = subprocess.run(["objdump", "-s", f"--start-address={addr:#x}", f"--stop-address={addr + length:#x}",
                          str(_build["dir"] / "vantor-test")], capture_output=True, text=True, check=True).stdout
    words = [w for line in out.splitlines() if re.match(r"^ [0-9a-f]{8,16} ", line)
             for w in line.split()[1:5] if re.fullmatch(r"[0-9a-f]{2,8}", w)]
    raw = "".join(words)[:2 * length]
    return " ".join(raw[i:i + 2] for i in range(0, len(raw), 2))


def sites_disassemble_as_expected(cpu: str, want_state: dict):
    def check(text, arrival):
        failures = []
        sites = SITE.findall(text)
        if {s[0] for s in sites} != set(EXPECTED):
            return [f"{cpu}: sites shown: {[s[0] for s in sites]}"]
        for name, state, addr, length, hex_bytes in sites:
            if state != want_state[name]:
                failures.append(f"{cpu}: {name} is {state}")
                continue
            insns = disassemble(hex_bytes)
            listing = "; ".join(insns)
            must, must_not = EXPECTED[name][state]
            pos = 0
            for m in must:
                found = next((i for i in range(pos, len(insns)) if re.search(m, insns[i])), None)
                if found is None:
                    failures.append(f"{cpu}: {name} site lacks {m!r}: {listing}")
                    break
                pos = found + 1
            failures += [f"{cpu}: {name} site shows {m!r}: {listing}" for m in must_not if re.search(m, listing)]
            original = image_bytes(int(addr, 16), int(length))
            if state == "present" and original == hex_bytes:
                failures.append(f"{cpu}: {name} site was not patched: {hex_bytes}")
            if state == "absent" and name != "smap" and original != hex_bytes:
                failures.append(f"{cpu}: {name} site changed from {original} to {hex_bytes}")
            print(f"{cpu} {name}: image [{original}] -> run time [{hex_bytes}]: {listing}")
        return failures
    return check


def alt_sites(cpu: str, state: str, extra: dict) -> Case:
    want = {name: state for name in EXPECTED}
    want.update(extra)
    return Case(f"text_patch_alt_sites_{cpu}", image=image_remembering_build, cpu=cpu,
                append=f"{SERIAL} ktest=alt_sites", expect=[r"ktest: alt_sites: ok"], forbid=FORBID, exit=0,
                host_checks=[sites_disassemble_as_expected(cpu, want)])


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    alt_sites("qemu64", "absent", {}),
    alt_sites("max", "present", {}),
] + [
    Case(f"text_patch_static_call_{n}cpu", image="zippet-test", qemu_args=["-smp", str(n)],
         append=f"{SERIAL} ktest=text_patch_static_call",
         expect=[rf"text patch: 200 live updates, {n - 1} CPUs calling, \d+ calls, \d+ emulated at the breakpoint, \d+ after the change\n",
                 r"ktest: text_patch_static_call: ok"],
         forbid=FORBID, exit=0, timeout=300.0)
    for n in (1, 4)
]

# LOCK prefixes: turned into DS prefixes where only one CPU can run (kept
# without a record when one is all there can ever be, recorded when more
# are possible but not started), left alone with several CPUs or when
# "noreplace-smp" forbids it.
NONE, SOME = "0", r"[1-9]\d*"
CASES += [
    Case(f"text_patch_lock_sites_{name}", image="zippet-test", qemu_args=["-smp", smp],
         append=f"{SERIAL} {extra} ktest=smp_lock_sites".replace("  ", " "),
         expect=[rf"lock sites: {NONE if uni == 'yes' else SOME} locked, {SOME if uni == 'yes' else NONE} "
                 rf"unlocked, one CPU: {uni}, reserved: {reserved}\n", r"ktest: smp_lock_sites: ok"],
         forbid=FORBID, exit=0)
    for name, smp, extra, uni, reserved in [
        ("1cpu", "1", "", "yes", "no"),
        ("maxcpus1", "4", "maxcpus=1", "yes", "yes"),
        ("4cpu", "4", "", "no", "no"),
        ("noreplace", "1", "noreplace-smp", "no", "no"),
    ]
]
