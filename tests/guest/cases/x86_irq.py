"""Interrupt delivery: the APIC and IO-APIC set-up lines on q35 and pc under
SeaBIOS and OVMF, serial receive through the IO-APIC, an MSI from the edu
device, a stuck line turned off, spurious and unhandled vectors, and the
fall-backs without the IO-APIC ("noapic") and without ACPI (the MP table)."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
SETUP = [r"IOAPIC\[0\]: apic_id 0, version 32, address 0xfec00000, GSI 0-23",
         r"APIC: Switch to symmetric I/O mode setup",
         r"\.\.TIMER: vector=0x30 apic1=0 pin1=2 "]
FORBID = [r"FAILED", r"Oops", r"BUG:", r"WARNING:", r"timer doesn't work"]
TESTS = "x86_irq_serial_rx,x86_irq_msi_edu,x86_irq_spurious_vectors"
FEED = (r"x86_irq_serial_rx: ready", b"tarvo-irq\n")
EDU = ["-device", "edu"]
# An MSI-X device: the 82574 network card, without a network behind it.
E1000E = ["-nic", "none", "-device", "e1000e"]
MSIX = [r"x86_irq_msix_e1000e: 2 interrupts on irq \d+, vector 0x[0-9a-f]{2}, through MSI-X entry 0"]


def irq_case(name, machine, firmware="bios", extra="", tests=TESTS, expect=None, forbid=None, timeout=None,
             devices=EDU, **kw):
    names = tests.split(",")
    return Case(name, image="zippet-test", append=f"{SERIAL} {extra} ktest={tests}",
                qemu_args=["-machine", machine] + devices, firmware=firmware, feed=FEED,
                expect=(expect if expect is not None else SETUP) + [rf"ktest: {t}: ok" for t in names],
                forbid=forbid if forbid is not None else FORBID, exit=0,
                # OVMF under TCG takes several times longer than SeaBIOS to
                # reach the kernel, and far longer on a loaded host.
                timeout=timeout or (300 if firmware == "ovmf" else 120), **kw)


# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    irq_case("x86_irq_q35", "q35", expect=SETUP + [r"received \d+ bytes through IRQ 4 \(IO-APIC\)"]),
    irq_case("x86_irq_pc", "pc"),
    irq_case("x86_irq_q35_ovmf", "q35", firmware="ovmf"),
    irq_case("x86_irq_pc_ovmf", "pc", firmware="ovmf"),
    # Unhandled vectors are reported and acknowledged, never fatal.
    irq_case("x86_irq_unhandled", "q35", tests="x86_irq_spurious_vectors",
             expect=[r"Spurious APIC interrupt \(vector 0xFF\) on CPU#\d+, should never happen\.",
                     r"Spurious interrupt \(vector 0xef\) on CPU#\d+\. Acked",
                     r"No irq handler for \d+\.224"]),
    # A level line nobody claims is turned off.
    irq_case("x86_irq_stuck_line", "q35", tests="x86_irq_stuck_line",
             expect=[r"irq \d+: nobody cared", r"Disabling IRQ #\d+"], timeout=240),
    # Without the IO-APIC the legacy lines go through the 8259 (to LINT0 as
    # ExtINT); MSIs still reach the local APIC.
    irq_case("x86_irq_noapic", "q35", extra="noapic", tests="x86_irq_serial_rx,x86_irq_msi_edu",
             expect=[r"ACPI: Skipping IOAPIC probe due to 'noapic' option\.",
                     r"APIC: Switch to symmetric I/O mode setup",
                     r"received \d+ bytes through IRQ 4 \(XT-PIC\)"],
             forbid=FORBID + [r"\.\.TIMER:"]),
    # Without ACPI the MP table describes the machine (SeaBIOS builds one).
    irq_case("x86_irq_acpi_off", "pc", extra="acpi=off",
             expect=[r"found SMP MP-table at \[mem", r"Intel MultiProcessor Specification v1\.4",
                     r"IOAPIC\[0\]: apic_id 0, version 32, address 0xfec00000, GSI 0-23",
                     r"APIC: Switch to symmetric I/O mode setup", r"\.\.TIMER: vector=0x30"]),
]

# MSI-X: the card's table entry carries the message; on both machines and
# firmwares, and without the IO-APIC.
CASES += [irq_case(f"x86_irq_msix_{machine}{suffix}", machine, firmware=firmware, tests="x86_irq_msix_e1000e",
                   devices=E1000E, expect=MSIX)
          for machine in ("q35", "pc") for firmware, suffix in (("bios", ""), ("ovmf", "_ovmf"))]
CASES.append(irq_case("x86_irq_msix_noapic", "q35", extra="noapic", tests="x86_irq_msix_e1000e", devices=E1000E,
                      expect=MSIX, forbid=FORBID + [r"\.\.TIMER:"]))

# The spurious detection's settings: by default, as boot options, and as the
# built-in module parameters of the same names.
SETTINGS = "x86_irq_spurious_settings"
CASES += [
    irq_case("x86_irq_spurious_default", "q35", tests=SETTINGS,
             expect=[r"fixup mode 0, lockup detection on, a requested line checked"]),
    irq_case("x86_irq_spurious_options", "q35", extra="irqpoll noirqdebug", tests=SETTINGS,
             expect=[r"Misrouted IRQ fixup and polling support enabled", r"IRQ lockup detection disabled",
                     r"fixup mode 2, lockup detection off, a requested line not checked"]),
    irq_case("x86_irq_spurious_module_params", "q35", extra="spurious.irqfixup=1 spurious.noirqdebug=1",
             tests=SETTINGS, expect=[r"fixup mode 1, lockup detection off, a requested line not checked"]),
]

VECTOR_TESTS = ["x86_vector_domain", "x86_vector_domain_mask", "x86_vector_domain_refusals"]
CASES.append(Case("x86_vector_domain", image="zippet-test",
                  append=f"{SERIAL} ktest={','.join(VECTOR_TESTS)}",
                  # Both warnings are the specified ones: moving an interrupt
                  # never activated, and the legacy cascade refused.
                  expect=[rf"ktest: {t}: ok" for t in VECTOR_TESTS[:2]] +
                         [r"vector: refusing the legacy cascade interrupt", r"ktest: x86_vector_domain_refusals: ok"],
                  forbid=[r"FAILED", r"Oops", r"BUG:"], exit=0))

# Without the HPET the PIT drives the boot tick, checked through the same
# IO-APIC pin.
CASES.append(irq_case("x86_irq_pc_hpet_off", "pc,hpet=off", tests="x86_irq_serial_rx",
                      expect=SETUP))

# The ACPI platform glue: GSIs and ISA lines through the IO-APIC model, the
# PIC model under "acpi=off", and the two "acpi=" flags for the interpreter.
CASES += [
    irq_case("x86_acpi_glue_ioapic", "q35", extra="acpi=copy_dsdt acpi=nocmcff", tests="x86_acpi_glue",
             expect=[r"acpi glue: model 1, copy_dsdt 1, nocmcff 1"], devices=[],
             forbid=FORBID + [r"Malformed early option"]),
    irq_case("x86_acpi_glue_pic", "pc", extra="acpi=off", tests="x86_acpi_glue",
             expect=[r"acpi glue: model 0, copy_dsdt 0, nocmcff 0"], devices=[]),
]
