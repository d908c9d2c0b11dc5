// System-wide report files in the proc root: each show routine gathers
// counters owned by other subsystems and formats them.
#include <tarvo/cdev.h>
#include <tarvo/console.h>
#include <tarvo/cpumask.h>
#include <tarvo/tty.h>
#include <tarvo/gfp.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/irq.h>
#include <tarvo/irqdesc.h>
#include <tarvo/loadavg.h>
#include <tarvo/mman.h>
#include <tarvo/percpu.h>
#include <tarvo/percpu_alloc.h>
#include <tarvo/percpu_counter.h>
#include <tarvo/pid.h>
#include <tarvo/sched.h>
#include <tarvo/sched_fork.h>
#include <tarvo/seq_buf.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/start.h>
#include <tarvo/timekeeping.h>
#include <tarvo/vmalloc.h>
#include <tarvo/vmstat.h>
#include <asm/irq_stats.h>

#include "proc_base.h"

namespace tarvo {

extern int thread_count;
extern unsigned long fork_count;

namespace {

// Runs a text generator that writes into a bounded buffer straight into
// the sequential file's free space; on overflow the file retries the
// record with a bigger buffer.
int show_generated(seq_file* m, void (*generate)(seq_buf*))
{
	char* buf;
	size_t room = seq_get_buf(m, &buf);
	seq_buf sb;
	seq_buf_init(&sb, buf, room);
	generate(&sb);
	seq_commit(m, seq_buf_has_overflowed(&sb) || seq_buf_used(&sb) >= room ? -1 : int(seq_buf_used(&sb)));
	return 0;
}

int vmstat_file_show(seq_file* m, void*) { return show_generated(m, vmstat_show); }
int buddyinfo_file_show(seq_file* m, void*) { return show_generated(m, buddyinfo_show); }
int pagetypeinfo_file_show(seq_file* m, void*) { return show_generated(m, pagetypeinfo_show); }
int zoneinfo_file_show(seq_file* m, void*) { return show_generated(m, zoneinfo_show); }
int vmallocinfo_file_show(seq_file* m, void*) { return show_generated(m, vmallocinfo_show); }

// ---- cmdline, version, filesystems ----

int cmdline_show(seq_file* m, void*)
{
	seq_puts(m, saved_command_line);
	seq_putc(m, '\n');
	return 0;
}

int version_show(seq_file* m, void*)
{
	seq_puts(m, tarvo_banner);
	return 0;
}

int filesystems_show(seq_file* m, void*)
{
	char* buf;
	size_t room = seq_get_buf(m, &buf);
	size_t need = filesystems_text(buf, room);
	seq_commit(m, need + 1 > room ? -1 : int(need));
	return 0;
}

// ---- meminfo ----

void meminfo_line(seq_file* m, const char* label, unsigned long pages)
{
	seq_puts(m, label);
	seq_put_decimal_ull_width(m, "", pages * 4, 8);
	seq_puts(m, " kB\n");
}

int meminfo_show(seq_file* m, void*)
{
	sysinfo_mem si;
	si_meminfo(&si);
	long available = si_mem_available();
	unsigned long file = global_node_page_state(NR_FILE_PAGES);
	long cached = long(file) - long(si.bufferram);
	unsigned long active_anon = global_node_page_state(NR_ACTIVE_ANON);
	unsigned long inactive_anon = global_node_page_state(NR_INACTIVE_ANON);
	unsigned long active_file = global_node_page_state(NR_ACTIVE_FILE);
	unsigned long inactive_file = global_node_page_state(NR_INACTIVE_FILE);
	unsigned long sreclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE_B);
	unsigned long sunreclaim = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);
	long committed = long(percpu_counter_sum(&committed_pages));

	meminfo_line(m, "MemTotal:       ", si.totalram);
	meminfo_line(m, "MemFree:        ", si.freeram);
	meminfo_line(m, "MemAvailable:   ", available > 0 ? (unsigned long)available : 0);
	meminfo_line(m, "Buffers:        ", si.bufferram);
	meminfo_line(m, "Cached:         ", cached > 0 ? (unsigned long)cached : 0);
	meminfo_line(m, "SwapCached:     ", 0);
	meminfo_line(m, "Active:         ", active_anon + active_file);
	meminfo_line(m, "Inactive:       ", inactive_anon + inactive_file);
	meminfo_line(m, "Active(anon):   ", active_anon);
	meminfo_line(m, "Inactive(anon): ", inactive_anon);
	meminfo_line(m, "Active(file):   ", active_file);
	meminfo_line(m, "Inactive(file): ", inactive_file);
	meminfo_line(m, "Unevictable:    ", global_node_page_state(NR_UNEVICTABLE));
	meminfo_line(m, "Mlocked:        ", global_zone_page_state(NR_MLOCK));
	meminfo_line(m, "SwapTotal:      ", 0);
	meminfo_line(m, "SwapFree:       ", 0);
	meminfo_line(m, "Dirty:          ", global_node_page_state(NR_FILE_DIRTY));
	meminfo_line(m, "Writeback:      ", global_node_page_state(NR_WRITEBACK));
	meminfo_line(m, "AnonPages:      ", global_node_page_state(NR_ANON_MAPPED));
	meminfo_line(m, "Mapped:         ", global_node_page_state(NR_FILE_MAPPED));
	meminfo_line(m, "Shmem:          ", global_node_page_state(NR_SHMEM));
	meminfo_line(m, "KReclaimable:   ", sreclaimable + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
	meminfo_line(m, "Slab:           ", sreclaimable + sunreclaim);
	meminfo_line(m, "SReclaimable:   ", sreclaimable);
	meminfo_line(m, "SUnreclaim:     ", sunreclaim);
	seq_printf(m, "KernelStack:    %8lu kB\n", global_node_page_state(NR_KERNEL_STACK_KB));
	meminfo_line(m, "PageTables:     ", global_node_page_state(NR_PAGETABLE));
	meminfo_line(m, "SecPageTables:  ", global_node_page_state(NR_SECONDARY_PAGETABLE));
	meminfo_line(m, "NFS_Unstable:   ", 0);
	meminfo_line(m, "Bounce:         ", global_zone_page_state(NR_BOUNCE));
	meminfo_line(m, "WritebackTmp:   ", global_node_page_state(NR_WRITEBACK_TEMP));
	meminfo_line(m, "CommitLimit:    ", commit_limit());
	meminfo_line(m, "Committed_AS:   ", (unsigned long)committed);
	seq_printf(m, "VmallocTotal:   %8lu kB\n", 34359738367ul);
	meminfo_line(m, "VmallocUsed:    ", vmalloc_page_count());
	meminfo_line(m, "VmallocChunk:   ", 0);
	meminfo_line(m, "Percpu:         ", percpu_pages_in_use());
	meminfo_line(m, "Unaccepted:     ", global_zone_page_state(NR_UNACCEPTED));
	return 0;
}

// ---- Time: uptime and processor times ----

constexpr u64 NS_PER_TICK = 10000000; // 100 Hz

struct cpu_busy {
	u64 per_cpu[NR_CPUS];
	u64 total;
	unsigned int running;
	unsigned int blocked;
};

// Run time of every task but the idle tasks, by the processor it is on;
// what the processors did not spend on tasks is idle time.
void sum_busy(task_struct* p, void* arg)
{
	auto* b = static_cast<cpu_busy*>(arg);
	if (p->state == TASK_RUNNING && !is_idle_task(p))
		b->running++;
	if (p->io_waiting)
		b->blocked++;
	if (is_idle_task(p))
		return;
	u64 ns = p->fair.total_runtime;
	b->total += ns;
	if (p->cpu < NR_CPUS)
		b->per_cpu[p->cpu] += ns;
}

cpu_busy* busy_snapshot()
{
	auto* b = static_cast<cpu_busy*>(kzalloc(sizeof(cpu_busy), GFP_KERNEL));
	if (b)
		task_list_walk(sum_busy, b);
	return b;
}

u64 idle_ns_of(u64 up, u64 busy) { return up > busy ? up - busy : 0; }

int uptime_show(seq_file* m, void*)
{
	u64 up = ktime_get_boottime_ns();
	cpu_busy* b = busy_snapshot();
	u64 idle = 0;
	if (b) {
		unsigned int cpu;
		for_each_cpu(cpu, cpu_online_mask)
			idle += idle_ns_of(up, b->per_cpu[cpu]);
		kfree(b);
	}
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)(up / 1000000000), (unsigned long)(up % 1000000000 / 10000000),
		   (unsigned long)(idle / 1000000000), (unsigned long)(idle % 1000000000 / 10000000));
	return 0;
}

void cpu_times_line(seq_file* m, const char* label, u64 user_ns, u64 idle_ns)
{
	seq_puts(m, label);
	seq_put_decimal_ull(m, " ", user_ns / NS_PER_TICK);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", idle_ns / NS_PER_TICK);
	for (int i = 0; i < 6; i++)
		seq_put_decimal_ull(m, " ", 0);
	seq_putc(m, '\n');
}

u64 irq_count_on(unsigned int irq, irq_desc* desc, unsigned int cpu)
{
	(void)irq;
	return desc->cpu_counts ? *per_cpu_ptr(desc->cpu_counts, cpu) : 0;
}

int stat_show(seq_file* m, void*)
{
	u64 up = ktime_get_boottime_ns();
	cpu_busy* b = busy_snapshot();
	if (!b)
		return -ENOMEM;
	u64 idle_total = 0;
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask)
		idle_total += idle_ns_of(up, b->per_cpu[cpu]);
	cpu_times_line(m, "cpu ", b->total, idle_total);
	for_each_cpu(cpu, cpu_online_mask) {
		char label[16];
		snprintf(label, sizeof(label), "cpu%u", cpu);
		cpu_times_line(m, label, b->per_cpu[cpu], idle_ns_of(up, b->per_cpu[cpu]));
	}

	u64 irq_total = arch_irq_stat();
	for_each_cpu(cpu, cpu_online_mask)
		irq_total += arch_irq_stat_cpu(cpu);
	for (unsigned int irq = irq_next_allocated(0); int(irq) < nr_irqs; irq = irq_next_allocated(irq + 1)) {
		irq_desc* desc = irq_desc_lookup(irq);
		if (!desc)
			continue;
		for_each_cpu(cpu, cpu_online_mask)
			irq_total += irq_count_on(irq, desc, cpu);
	}
	seq_put_decimal_ull(m, "intr ", irq_total);
	for (unsigned int irq = 0; int(irq) < nr_irqs; irq++) {
		irq_desc* desc = irq_desc_lookup(irq);
		u64 n = 0;
		if (desc)
			for_each_cpu(cpu, cpu_online_mask)
				n += irq_count_on(irq, desc, cpu);
		seq_put_decimal_ull(m, " ", n);
	}
	timespec64 boot;
	getboottime64(&boot);
	seq_printf(m, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
		   (unsigned long long)total_switches(), (unsigned long long)boot.tv_sec, READ_ONCE(fork_count),
		   b->running ? b->running : 1, b->blocked);
	u64 softirqs[NR_SOFTIRQS] = {};
	u64 softirq_total = 0;
	for_each_cpu(cpu, cpu_possible_mask)
		for (unsigned int n = 0; n < NR_SOFTIRQS; n++) {
			softirqs[n] += softirq_stat(cpu, n);
			softirq_total += softirq_stat(cpu, n);
		}
	seq_put_decimal_ull(m, "softirq ", softirq_total);
	for (u64 count : softirqs)
		seq_put_decimal_ull(m, " ", count);
	seq_putc(m, '\n');
	kfree(b);
	return 0;
}

int loadavg_show(seq_file* m, void*)
{
	cpu_busy* b = busy_snapshot();
	unsigned int running = b && b->running ? b->running : 1;
	kfree(b);
	int last = 0;
	pid_namespace* ns = task_active_pid_ns(get_current());
	for (pid* p = find_ge_pid(1, ns); p; p = find_ge_pid(pid_nr_ns(p, ns) + 1, ns))
		last = pid_nr_ns(p, ns);
	// Half of the last printed digit rounds the two decimals.
	unsigned long loads[3];
	loadavg_get(loads, LOADAVG_ONE / 200, 0);
	for (unsigned long load : loads)
		seq_printf(m, "%lu.%02lu ", load >> LOADAVG_SHIFT, ((load & (LOADAVG_ONE - 1)) * 100) >> LOADAVG_SHIFT);
	seq_printf(m, "%u/%d %d\n", running, READ_ONCE(thread_count), last);
	return 0;
}

// ---- Interrupts and devices ----

int softirqs_show(seq_file* m, void*)
{
	unsigned int cpu;
	seq_printf(m, "%20s", "");
	for_each_cpu(cpu, cpu_possible_mask)
		seq_printf(m, "CPU%-8u", cpu);
	seq_putc(m, '\n');
	for (unsigned int n = 0; n < NR_SOFTIRQS; n++) {
		seq_printf(m, "%12s:", softirq_names[n]);
		for_each_cpu(cpu, cpu_possible_mask)
			seq_printf(m, " %10u", softirq_stat(cpu, n));
		seq_putc(m, '\n');
	}
	return 0;
}

int interrupts_show(seq_file* m, void*) { return show_interrupts(m); }

int devices_show(seq_file* m, void*)
{
	seq_puts(m, "Character devices:\n");
	for (unsigned int major = 0; major < 512; major++)
		chardev_list_show(m, major);
	seq_puts(m, "\nBlock devices:\n");
	return 0;
}

// One line per registered console: name and index padded to column 20,
// what it can do, its flags, and its terminal device when it has one.
int consoles_show(seq_file* m, void*)
{
	static const struct {
		s16 flag;
		char letter;
	} flag_letters[] = {
		{CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'},	 {CON_BOOT, 'B'},    {CON_NBCON, 'N'},
		{CON_PRINTBUFFER, 'p'}, {CON_BRAILLE, 'b'}, {CON_ANYTIME, 'a'},
	};
	console_list_lock();
	for_each_console(con) {
		m->sf_pad_until = m->sf_count + 20;
		seq_printf(m, "%s%d", con->name, con->index);
		seq_pad(m, ' ');
		char flags[8];
		for (unsigned int n = 0; n < 7; n++)
			flags[n] = (con->flags & flag_letters[n].flag) ? flag_letters[n].letter : ' ';
		flags[7] = '\0';
		bool writes = con->write || (con->flags & CON_NBCON);
		seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', writes ? 'W' : '-', con->unblank ? 'U' : '-', flags);
		if (con->device) {
			int index = 0;
			console_lock();
			tty_driver* driver = con->device(con, &index);
			console_unlock();
			if (driver)
				seq_printf(m, " %4d:%d", driver->major, driver->first_minor + index);
		}
		seq_putc(m, '\n');
	}
	console_list_unlock();
	return 0;
}

struct report_file {
	const char* name;
	proc_show_t show;
	bool permanent;
};

const report_file report_files[] = {
	{"consoles", consoles_show, false},	 {"cmdline", cmdline_show, true},	 {"devices", devices_show, true},
	{"interrupts", interrupts_show, false},	 {"loadavg", loadavg_show, true},
	{"meminfo", meminfo_show, true},	 {"stat", stat_show, true},
	{"uptime", uptime_show, true},		 {"version", version_show, true},
	{"softirqs", softirqs_show, true},
	{"filesystems", filesystems_show, true}, {"vmstat", vmstat_file_show, false},
	{"buddyinfo", buddyinfo_file_show, false}, {"pagetypeinfo", pagetypeinfo_file_show, false},
	{"zoneinfo", zoneinfo_file_show, false}, {"vmallocinfo", vmallocinfo_file_show, false},
};

} // namespace

void proc_reports_start()
{
	for (const report_file& r : report_files) {
		umode_t mode = (r.show == pagetypeinfo_file_show || r.show == vmallocinfo_file_show) ? 0400 : 0;
		proc_dir_entry* e = proc_create_single_data(r.name, mode, nullptr, r.show, nullptr);
		if (r.permanent)
			proc_entry_make_permanent(e);
	}
	proc_kmsg_start();
	if (proc_dir_entry* e = proc_entry_find_child(&proc_root_entry, "cmdline", 7))
		proc_set_size(e, s64(saved_command_line_len + 1));
}

} // namespace tarvo
