// In-kernel tests of the boot CPU's set-up: the die notifier in the trap
// paths, the system-call registers, the idle routine and the identification
// steps of the finalisation.
#include <asm/cpu_probe.h>
#include <asm/cpu_setup.h>
#include <asm/idle.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/setup_data.h>
#include <asm/smp.h>
#include <asm/syscall.h>
#include <asm/traps.h>
#include <tarvo/device.h>
#include <tarvo/initramfs.h>
#include <tarvo/kernfs.h>
#include <tarvo/notifier.h>
#include <tarvo/sysfs.h>
#include <tarvo/string.h>

#include <tarvo/sched.h>

#include "ktest.h"


namespace tarvo {

static unsigned long die_events[4];
static unsigned int die_event_count;
static unsigned long die_stop_on;

static int die_probe(notifier_block*, unsigned long event, void*)
{
	if (die_event_count < ARRAY_SIZE(die_events))
		die_events[die_event_count++] = event;
	return event == die_stop_on ? NOTIFY_STOP : NOTIFY_DONE;
}

// A notifier that stops the breakpoint ends its handling; one that stops
// only the oops lets the report print and the code go on.
KTEST(x86_die_notifier)
{
	notifier_block nb = { die_probe, nullptr, 0 };
	KEXPECT(register_die_notifier(&nb) == 0);

	die_stop_on = DIE_INT3;
	die_event_count = 0;
	asm volatile("int3" ::: "memory");
	KEXPECT(die_event_count == 1);
	KEXPECT(die_events[0] == DIE_INT3);

	die_stop_on = DIE_OOPS;
	die_event_count = 0;
	asm volatile("int3" ::: "memory");
	KEXPECT(die_event_count == 2);
	KEXPECT(die_events[0] == DIE_INT3);
	KEXPECT(die_events[1] == DIE_OOPS);

	KEXPECT(unregister_die_notifier(&nb) == 0);
}

constexpr u32 MSR_STAR = 0xc0000081, MSR_LSTAR = 0xc0000082, MSR_CSTAR = 0xc0000083, MSR_FMASK = 0xc0000084;

KTEST(x86_syscall_msrs)
{
	u64 entry = reinterpret_cast<u64>(syscall_entry);
	u64 compat = reinterpret_cast<u64>(syscall_entry_compat_reject);
	KEXPECT(native_read_msr(MSR_STAR) == 0x0023001000000000ULL);
	KEXPECT(native_read_msr(MSR_LSTAR) == entry);
	KEXPECT(native_read_msr(MSR_FMASK) == 0x257fd5);
	// CSTAR keeps its reset value on Intel.
	u64 cstar = native_read_msr(MSR_CSTAR);
	KEXPECT(boot_cpu_data.vendor == X86_VENDOR_INTEL ? cstar == 0 : cstar == compat);
	printk("x86 syscall vendor %u cstar %s\n", boot_cpu_data.vendor, cstar ? "set" : "clear");
}

} // namespace tarvo

namespace tarvo {

// The routine start-up installed is the one the selection rules give for
// this processor; "idle=poll" installs none.
KTEST(x86_idle_select)
{
	idle_facts f = idle_facts_read();
	f.installed = false; // as before start-up chose
	idle_choice c = idle_routine_choose(f);
	if (c == idle_choice::poll)
		KEXPECT(x86_idle == nullptr);
	else if (c == idle_choice::mwait)
		KEXPECT(x86_idle == idle_mwait);
	else
		KEXPECT(x86_idle == idle_halt);
	printk("x86 idle: %s\n", x86_idle == idle_mwait ? "mwait" : x86_idle == idle_halt ? "halt" : "none");
}

// With a reschedule pending the MWAIT routine returns at once, with
// interrupts still off and the polling bit clear. Needs MONITOR (-cpu max).
KTEST(x86_idle_mwait_resched)
{
	KEXPECT(boot_cpu_has(X86_FEATURE_MONITOR));
	unsigned long* flags = &get_current()->thread_flags;
	unsigned long saved = *flags;
	pv_ops.irq.irq_disable();
	*flags = 1UL << TIF_NEED_RESCHED;
	idle_mwait();
	KEXPECT(!(native_save_fl() & (1UL << 9)));
	KEXPECT(*flags == 1UL << TIF_NEED_RESCHED);
	*flags = saved;
	pv_ops.irq.irq_enable();
}

// The INIT delay after the CPU preparation: the option's value, else the
// processor's.
KTEST(x86_cpu_init_udelay)
{
	printk("x86 cpu_init_delay_us %#x\n", cpu_init_delay_us);
}

} // namespace tarvo

namespace tarvo {

// The RAM disk the guest test hands over starts with a marker; it was
// published where the direct mapping reaches it and, unpacked (the case
// waits for that) and kept, is the "initrd" file under /sys/firmware.
KTEST(x86_initrd_place)
{
	static const char marker[] = "tarvo x86 initrd marker";
	wait_for_initramfs();
	KEXPECT(!initrd_start && !initrd_end); // forgotten once unpacked
	kernfs_node* kn = kernfs_find_and_get_ns(firmware_kobj->dir_node, "initrd", nullptr);
	KEXPECT(kn);
	if (!kn)
		return;
	auto* attr = static_cast<const sysfs_bin_attr*>(kn->priv);
	KEXPECT((kn->mode & 0777) == 0440 && kn->file.size == s64(initrd_length()));
	char head[sizeof(marker) - 1];
	KEXPECT(attr->read(nullptr, firmware_kobj, attr, head, 0, sizeof(head)) == ssize_t(sizeof(head)));
	KEXPECT(!memcmp(head, marker, sizeof(head)));
	kernfs_put(kn);
}

} // namespace tarvo

namespace tarvo {

// The boot CPU's own record is the finished identification, first in the
// walk over online CPUs; the walk finds each online CPU once, identified.
KTEST(x86_cpuinfo_iter)
{
	loff_t pos = 0;
	x86_cpu_info* c = cpuinfo_iter(&pos);
	KEXPECT(c && pos == 0);
	KEXPECT(c && c->initialized);
	KEXPECT(c && c->vendor == boot_cpu_data.vendor && !strcmp(c->model_id, boot_cpu_data.model_id));
	unsigned int seen = c ? 1 : 0;
	for (loff_t last = pos; (c = cpuinfo_next(&pos)); last = pos, seen++) {
		KEXPECT(pos > last && cpumask_test_cpu(static_cast<unsigned int>(pos), cpu_online_mask));
		KEXPECT(c->initialized && c->vendor == boot_cpu_data.vendor);
	}
	KEXPECT(seen == num_online_cpus());
}

} // namespace tarvo
