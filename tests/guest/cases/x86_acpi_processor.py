"""FFH idle states and CPPC registers on QEMU's processors: each CPU's
probe answers from its own CPUID leaf 5 (QEMU reports no MWAIT sub-states,
so the firmware-bug warning names the C3 hint and the state is refused),
and FFH registers are read and written on the CPU asked."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"

CASES = [
    Case("x86_acpi_processor", image="zippet-test", cpu="max", qemu_args=["-smp", "2"],
         append=f"{SERIAL} ktest=x86_ffh_cstate,x86_cppc_ffh", exit=0,
         expect=[r"\[Firmware Bug\]: ACPI MWAIT C-state 0x20 not supported by HW \(0x0\)\n.*"
                 r"ffh cstate: CPU0 leaf5 ecx 0x3 edx 0x0: C3 hint refused",
                 r"\[Firmware Bug\]: ACPI MWAIT C-state 0x20 not supported by HW \(0x0\)\n.*"
                 r"ffh cstate: CPU1 leaf5 ecx 0x3 edx 0x0: C3 hint refused",
                 r"ktest: x86_ffh_cstate: ok",
                 r"cppc ffh: 2 CPUs, CPPC supported 0",
                 r"ktest: x86_cppc_ffh: ok"],
         forbid=[r"Oops", r"BUG:", r"WARNING"]),
]
