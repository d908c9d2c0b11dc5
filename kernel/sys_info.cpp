// System identity (uname, host and domain names), sysinfo and getcpu.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <tarvo/loadavg.h>
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/mmzone.h>
#include <asm/page_types.h>
#include <tarvo/random.h>
#include <tarvo/seams/rlimit.h>
#include <tarvo/rwsem.h>
#include <tarvo/sched.h>
#include <tarvo/smp.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/syscalls.h>
#include <tarvo/sysctl.h>
#include <tarvo/init.h>
#include <tarvo/timekeeping.h>
#include <tarvo/vmstat.h>

#include "task_tree.h"

namespace tarvo {

namespace {

constexpr size_t UTS_FIELD = 65;

struct uts_record {
	char sysname[UTS_FIELD];
	char nodename[UTS_FIELD];
	char release[UTS_FIELD];
	char version[UTS_FIELD];
	char machine[UTS_FIELD];
	char domainname[UTS_FIELD];
};
static_assert(sizeof(uts_record) == 390);

// Written under the semaphore held exclusively, read under it shared.
DECLARE_RWSEM(uts_sem);
uts_record uts = {"Tarvo", "(none)", "6.12.112", "#0 SMP", "x86_64", "(none)"};

constexpr unsigned long PER_32BIT = 0x0008;
constexpr unsigned long UNAME26 = 0x0020000;

// The old-release personality sees 2.6.(60 + minor) with whatever follows
// the version numbers.
void uname_old_release(char* release)
{
	const char* rest = release;
	for (int dots = 0; *rest && dots < 3 && (*rest == '.' || (*rest >= '0' && *rest <= '9')); rest++)
		if (*rest == '.' && ++dots == 3)
			break;
	char buf[UTS_FIELD];
	snprintf(buf, sizeof(buf), "2.6.%u%s", 72u, rest);
	memcpy(release, buf, UTS_FIELD);
}

long set_uts_field(char* field, unsigned long uname, unsigned long len)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (len > UTS_FIELD - 1)
		return -EINVAL;
	char tmp[UTS_FIELD];
	if (copy_from_user(tmp, reinterpret_cast<const void*>(uname), len))
		return -EFAULT;
	add_device_randomness(tmp, len);
	down_write(&uts_sem);
	memcpy(field, tmp, len);
	memset(field + len, 0, UTS_FIELD - len);
	up_write(&uts_sem);
	return 0;
}

} // namespace

long sys_uname(pt_regs* regs)
{
	uts_record copy;
	down_read(&uts_sem);
	copy = uts;
	up_read(&uts_sem);
	const unsigned long personality = task_personality();
	if (personality & UNAME26)
		uname_old_release(copy.release);
	if ((personality & 0xff) == PER_32BIT) {
		memset(copy.machine, 0, sizeof(copy.machine));
		memcpy(copy.machine, "i686", 4);
	}
	return copy_to_user(reinterpret_cast<void*>(regs->di), &copy, sizeof(copy)) ? -EFAULT : 0;
}

long sys_sethostname(pt_regs* regs) { return set_uts_field(uts.nodename, regs->di, regs->si); }

long sys_setdomainname(pt_regs* regs) { return set_uts_field(uts.domainname, regs->di, regs->si); }

struct sysinfo_record {
	s64 uptime;
	u64 loads[3];
	u64 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	u16 procs;
	u8 pad[6];
	u64 totalhigh, freehigh;
	u32 mem_unit;
	u8 pad2[4];
};
static_assert(sizeof(sysinfo_record) == 112);

void sysinfo_fill(sysinfo_record* info)
{
	memset(info, 0, sizeof(*info));
	const u64 boot_ns = ktime_get_boottime_ns();
	info->uptime = static_cast<s64>(boot_ns / NSEC_PER_SEC + (boot_ns % NSEC_PER_SEC ? 1 : 0));
	// The averages with 16 fractional bits.
	unsigned long loads[3];
	loadavg_get(loads, 0, 16 - LOADAVG_SHIFT);
	for (int i = 0; i < 3; i++)
		info->loads[i] = loads[i];
	info->procs = static_cast<u16>(READ_ONCE(thread_count));
	info->totalram = totalram_pages();
	info->freeram = global_zone_page_state(NR_FREE_PAGES);
	info->mem_unit = PAGE_SIZE;
	// Swap does not exist: its figures stay zero. Bytes instead of pages
	// when nothing overflows.
	if (info->totalram + info->totalswap >= info->totalram) {
		const unsigned int shift = PAGE_SHIFT;
		u64* figures[] = {&info->totalram, &info->freeram, &info->sharedram, &info->bufferram,
				  &info->totalswap, &info->freeswap, &info->totalhigh, &info->freehigh};
		bool fits = true;
		for (u64* f : figures)
			fits &= (*f >> (64 - shift)) == 0;
		if (fits) {
			for (u64* f : figures)
				*f <<= shift;
			info->mem_unit = 1;
		}
	}
}

long sys_sysinfo(pt_regs* regs)
{
	sysinfo_record info;
	sysinfo_fill(&info);
	return copy_to_user(reinterpret_cast<void*>(regs->di), &info, sizeof(info)) ? -EFAULT : 0;
}

long sys_getcpu(pt_regs* regs)
{
	const unsigned int cpu = raw_smp_processor_id(), node = 0;
	if (regs->di && copy_to_user(reinterpret_cast<void*>(regs->di), &cpu, sizeof(cpu)))
		return -EFAULT;
	if (regs->si && copy_to_user(reinterpret_cast<void*>(regs->si), &node, sizeof(node)))
		return -EFAULT;
	return 0;
}

// ---- The identity files of "kernel" ----

namespace {

// A field is copied out under the semaphore, handled as a string, and
// copied back whole on a write, so readers never see half a name.
int uts_field_handler(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	char copy[UTS_FIELD];
	auto* field = static_cast<char*>(e->data);
	down_read(&uts_sem);
	memcpy(copy, field, UTS_FIELD);
	up_read(&uts_sem);
	sysctl_table_entry local = *e;
	local.data = copy;
	int err = proc_dostring(&local, write, buffer, length, pos);
	if (write && !err) {
		add_device_randomness(copy, strnlen(copy, UTS_FIELD));
		down_write(&uts_sem);
		memcpy(field, copy, UTS_FIELD);
		up_write(&uts_sem);
	}
	return err;
}

const sysctl_table_entry uts_table[] = {
	{"ostype", uts.sysname, UTS_FIELD, 0444, uts_field_handler},
	{"osrelease", uts.release, UTS_FIELD, 0444, uts_field_handler},
	{"version", uts.version, UTS_FIELD, 0444, uts_field_handler},
	{"hostname", uts.nodename, UTS_FIELD, 0644, uts_field_handler},
	{"domainname", uts.domainname, UTS_FIELD, 0644, uts_field_handler},
};

int __init uts_sysctl_init()
{
	register_sysctl_init("kernel", uts_table);
	return 0;
}
subsys_initcall(uts_sysctl_init);

} // namespace

} // namespace tarvo
