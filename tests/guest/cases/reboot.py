"""Bringing the machine down from user space: busybox's `poweroff -f`,
`reboot -f` and `halt -f` at the shell (pid 1) make the reboot system call.
QEMU runs with -no-reboot, so a reset ends it as a power-off does; a case
that must end waits for QEMU to end. The reset methods chosen by "reboot="
are told apart with QEMU's reset log (-d cpu_reset), which names a triple
fault, and with the keyboard controller left out (i8042=off), so that a
method that did nothing would fall through to the triple fault."""
import pexpect

from cases.tty_shell import ANSWER, CONSOLE, FORBID, start_shell
from cases.user import CONSOLE as PROGRAM_CONSOLE, PROGRAM_FORBID
from guest import Case

TRIPLE = r"Triple fault"
RESET_LOG = ["-d", "cpu_reset"]
NO_KBD = ["-machine", "pc,i8042=off"]
Q35_NO_KBD = ["-machine", "q35,i8042=off"]


def going_down(command, lines, ends=True, boot_lines=()):
    """Waits for the boot lines and the shell, types the command and waits
    for the kernel's lines, then (unless the machine only halts) for QEMU
    to end."""
    def session(child):
        failures = []
        for line in boot_lines:
            try:
                child.expect(line, timeout=60)
            except pexpect.TIMEOUT:
                failures.append(f"{line!r} did not appear at boot")
        start_shell(child)
        child.send(command + "\r")
        for line in lines:
            try:
                child.expect(line, timeout=ANSWER)
            except pexpect.TIMEOUT:
                failures.append(f"{command}: {line!r} did not appear")
        if ends:
            try:
                child.expect(pexpect.EOF, timeout=ANSWER)
            except pexpect.TIMEOUT:
                failures.append(f"{command}: QEMU did not end")
        return failures
    return session


S5 = r"ACPI: PM: \(supports S0 S5\)"
POWER_DOWN = [r"reboot: Power down"]
RESTART = [r"reboot: Restarting system\r?\n", r"reboot: machine restart"]


def down_case(name, command, lines, append="", qemu_args=(), forbid=(), ends=True, boot_lines=()):
    # One CPU: the others are stopped the same way in the SMP cases below.
    # The notice and info lines of going down shown as well.
    return Case(name, image="zippet", append=f"{CONSOLE} loglevel=7 {append}".strip(), initrd="initramfs-shell.cpio.gz",
                qemu_args=list(qemu_args), forbid=FORBID + list(forbid), timeout=120, one_cpu=True,
                session=going_down(command, lines, ends, boot_lines))


CASES = [
    # ACPI soft-off through the PM1 control register, found with S5 in
    # the DSDT, on both chipsets; several CPUs are stopped first.
    down_case("reboot_poweroff_pc", "poweroff -f", POWER_DOWN, boot_lines=[S5]),
    down_case("reboot_poweroff_q35_smp", "poweroff -f", POWER_DOWN, qemu_args=["-machine", "q35", "-smp", "4"],
              boot_lines=[S5]),
    down_case("reboot_restart_pc_smp", "reboot -f", RESTART, qemu_args=["-smp", "2"], forbid=[TRIPLE]),
    # A halt leaves the machine running with every CPU stopped.
    down_case("reboot_halt_pc", "halt -f", [r"reboot: System halted"], ends=False),
    # Without ACPI nothing can power off: the request halts instead.
    down_case("reboot_poweroff_without_acpi_halts", "poweroff -f",
              [r"reboot: Power off not available: System halted instead"], append="acpi=off", ends=False),
    # Each method alone resets the machine.
    # The pc machine's FADT (revision 1) has no reset register: the ACPI
    # method does nothing and the keyboard controller, next, resets.
    down_case("reboot_method_acpi_falls_to_kbd_pc", "reboot -f", RESTART, append="reboot=acpi",
              qemu_args=RESET_LOG, forbid=[TRIPLE]),
    down_case("reboot_method_acpi_q35", "reboot -f", RESTART, append="reboot=acpi",
              qemu_args=Q35_NO_KBD + RESET_LOG, forbid=[TRIPLE]),
    down_case("reboot_method_kbd_pc", "reboot -f", RESTART, append="reboot=kbd", qemu_args=RESET_LOG,
              forbid=[TRIPLE]),
    down_case("reboot_method_cf9_pc", "reboot -f", RESTART, append="reboot=pci", qemu_args=NO_KBD + RESET_LOG,
              forbid=[TRIPLE]),
    down_case("reboot_method_cf9_q35", "reboot -f", RESTART, append="reboot=pci",
              qemu_args=Q35_NO_KBD + RESET_LOG, forbid=[TRIPLE]),
    down_case("reboot_method_triple_q35", "reboot -f", [*RESTART, TRIPLE], append="reboot=triple",
              qemu_args=["-machine", "q35"] + RESET_LOG),
]

# The system call's checks and the settings' files, by tests/user/reboottest.c
# as the first program, which then powers the machine off.
CASES.append(Case("reboot_call_and_settings", image="zippet", append=f"{PROGRAM_CONSOLE} rdinit=/bin/reboottest reboot=k",
                  initrd="user-tests.cpio.gz", expect=[r"reboottest: all passed\n", r"reboot: Power down"],
                  forbid=PROGRAM_FORBID + [r"Kernel panic"], timeout=90, one_cpu=True))
