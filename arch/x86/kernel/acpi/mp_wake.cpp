// The multiprocessor wakeup mailbox: firmware that offers it starts a CPU
// at an address written into a shared page instead of answering the
// INIT/STARTUP sequence, and takes a CPU handed back to it.
#include <asm/acpi.h>
#include <asm/ioremap.h>
#include <asm/processor.h>
#include <tarvo/compiler.h>
#include <tarvo/delay.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>

namespace tarvo {

static acpi_mp_mailbox* mailbox;

// Test hook and first use: where the mailbox lives in our address space.
void acpi_mp_mailbox_use(acpi_mp_mailbox* mapped) { mailbox = mapped; }

static acpi_mp_mailbox* mailbox_map()
{
	if (!mailbox && acpi_mp_wake_mailbox)
		mailbox = static_cast<acpi_mp_mailbox*>(ioremap_cache(acpi_mp_wake_mailbox, sizeof(acpi_mp_mailbox)));
	return mailbox;
}

int madt_wakeup_cpu(u32 apicid, unsigned long start_ip)
{
	if (!acpi_mp_wake_mailbox && !mailbox) {
		pr_warn_once("No MADT mailbox: cannot bringup secondary CPUs. Booting with kexec?\n");
		return -EOPNOTSUPP;
	}
	acpi_mp_mailbox* box = mailbox_map();
	if (!box)
		return -ENOMEM;
	WRITE_ONCE(box->apic_id, apicid);
	WRITE_ONCE(box->wakeup_vector, static_cast<u64>(start_ip));
	// The firmware may act the moment it sees the command: the fields first.
	__atomic_store_n(&box->command, ACPI_MP_WAKE_COMMAND_WAKEUP, __ATOMIC_RELEASE);
	// No time-out: a CPU given up on could still start later, at a moment
	// nobody expects it.
	while (__atomic_load_n(&box->command, __ATOMIC_ACQUIRE))
		cpu_relax();
	return 0;
}

int madt_wakeup_cpu_die(u32 apicid, unsigned int cpu)
{
	acpi_mp_mailbox* box = mailbox_map();
	if (!box)
		return -EOPNOTSUPP;
	WRITE_ONCE(box->apic_id, apicid);
	__atomic_store_n(&box->command, ACPI_MP_WAKE_COMMAND_TEST, __ATOMIC_RELEASE);
	for (int round = 0; round < 1000000; round++) {
		if (!__atomic_load_n(&box->command, __ATOMIC_ACQUIRE))
			return 0;
		udelay(1);
	}
	pr_err("Failed to hand over CPU %d to BIOS\n", cpu);
	return -ETIMEDOUT;
}

} // namespace tarvo
