// /proc/irq: one directory per interrupt that has a real controller, with
// its affinity, hint, node, effective affinity and spurious counts, one
// subdirectory per named handler, and the default affinity of new lines.
//
// Entries are made and removed under `irq_proc_mutex`; the files find
// their descriptor by number, and removal waits for readers inside them
// before the descriptor is freed.
#include "internal.h"

#include <tarvo/cpumask.h>
#include <tarvo/errno.h>
#include <tarvo/fs/file.h>
#include <tarvo/init.h>
#include <tarvo/jiffies.h>
#include <tarvo/mutex.h>
#include <tarvo/proc_fs.h>
#include <tarvo/rcupdate.h>
#include <tarvo/seq_buf.h>
#include <tarvo/seq_file.h>

#include <asm/irq_stats.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

proc_dir_entry* irq_proc_root;
DEFINE_MUTEX(irq_proc_mutex); // guards irq_proc_root and every proc_dir of lines and actions

constexpr size_t ACTION_DIR_NAME_MAX = 127;

unsigned int irq_of(void* data) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(data)); }

enum class mask_kind { affinity, effective };

// The mask a file shows, copied under the descriptor lock: a pending
// move's target before the move is done.
bool mask_snapshot(unsigned int irq, mask_kind kind, cpumask* out)
{
	irq_desc* desc = irq_desc_lookup(irq);
	if (!desc)
		return false;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	if (kind == mask_kind::effective)
		cpumask_copy(out, &desc->common.effective_affinity);
	else if (desc_state_test(desc, IRQ_STATE_MOVE_PENDING))
		cpumask_copy(out, &desc->pending_affinity);
	else
		cpumask_copy(out, &desc->common.affinity);
	spin_unlock_irqrestore(&desc->lock, flags);
	return true;
}

int show_mask(seq_file* m, mask_kind kind, bool list)
{
	cpumask mask;
	if (!mask_snapshot(irq_of(m->sf_private), kind, &mask))
		return -ENOENT;
	seq_printf(m, list ? "%*pbl\n" : "%*pb\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&mask));
	return 0;
}

int affinity_show(seq_file* m, void*) { return show_mask(m, mask_kind::affinity, false); }
int affinity_list_show(seq_file* m, void*) { return show_mask(m, mask_kind::affinity, true); }
int effective_show(seq_file* m, void*) { return show_mask(m, mask_kind::effective, false); }
int effective_list_show(seq_file* m, void*) { return show_mask(m, mask_kind::effective, true); }

int hint_show(seq_file* m, void*)
{
	irq_desc* desc = irq_desc_lookup(irq_of(m->sf_private));
	if (!desc)
		return -ENOENT;
	cpumask hint;
	cpumask_clear(&hint);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	if (desc->affinity_hint)
		cpumask_copy(&hint, desc->affinity_hint);
	spin_unlock_irqrestore(&desc->lock, flags);
	seq_printf(m, "%*pb\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&hint));
	return 0;
}

// One memory node in this configuration.
int node_show(seq_file* m, void*)
{
	seq_puts(m, "0\n");
	return 0;
}

int spurious_show(seq_file* m, void*)
{
	irq_desc* desc = irq_desc_lookup(irq_of(m->sf_private));
	if (!desc)
		return -ENOENT;
	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", READ_ONCE(desc->check_count),
		   READ_ONCE(desc->unhandled), jiffies_to_msecs(READ_ONCE(desc->last_unhandled)));
	return 0;
}

// A written mask as hex words or as a CPU list; it must name an online CPU.
int parse_online_mask(char* buf, size_t count, bool list, cpumask* mask)
{
	cpumask_clear(mask);
	int err = list ? bitmap_parselist(buf, mask->bits, static_cast<int>(nr_cpu_ids))
		       : bitmap_parse(buf, static_cast<unsigned int>(count), mask->bits, static_cast<int>(nr_cpu_ids));
	if (err)
		return err;
	return cpumask_intersects(mask, cpu_online_mask) ? 0 : -EINVAL;
}

int affinity_write_as(file* f, char* buf, size_t count, bool list)
{
	unsigned int irq = irq_of(proc_entry_data(file_inode(f)));
	if (!irq_can_set_affinity_usr(irq))
		return -EPERM;
	cpumask mask;
	int err = parse_online_mask(buf, count, list, &mask);
	return err ? err : irq_set_affinity(irq, &mask);
}

int affinity_write(file* f, char* buf, size_t count) { return affinity_write_as(f, buf, count, false); }
int affinity_list_write(file* f, char* buf, size_t count) { return affinity_write_as(f, buf, count, true); }

int default_affinity_show(seq_file* m, void*)
{
	seq_printf(m, "%*pb\n", static_cast<int>(nr_cpu_ids), cpumask_bits(&irq_default_cpus));
	return 0;
}

int default_affinity_write(file*, char* buf, size_t count)
{
	cpumask mask;
	int err = parse_online_mask(buf, count, false, &mask);
	if (!err)
		cpumask_copy(&irq_default_cpus, &mask);
	return err;
}

struct line_file {
	const char* name;
	bool settable; // 0644 while user space may move the line, else 0444
	proc_show_t show;
	proc_write_t write;
};

constexpr line_file line_files[] = {
	{"smp_affinity", true, affinity_show, affinity_write},
	{"affinity_hint", false, hint_show, nullptr},
	{"smp_affinity_list", true, affinity_list_show, affinity_list_write},
	{"node", false, node_show, nullptr},
	{"effective_affinity", false, effective_show, nullptr},
	{"effective_affinity_list", false, effective_list_show, nullptr},
	{"spurious", false, spurious_show, nullptr},
};

// Label width: three digits, one more for each power of ten from 1000 up
// to the number of interrupts.
int interrupts_width()
{
	int width = 3;
	for (int limit = 1000; width < 10 && limit <= nr_irqs; limit *= 10)
		width++;
	return width;
}

// One line per listed interrupt with handlers: its count on each online
// CPU, controller, hardware number, flow and handler names.
void show_line(seq_file* m, unsigned int irq, irq_desc* desc, int width)
{
	if ((desc->status & IRQ_NOT_LISTED) || !desc->action || desc->action == &chained_stub_action ||
	    !desc->cpu_counts)
		return;
	seq_printf(m, "%*d: ", width, static_cast<int>(irq));
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask)
		seq_printf(m, "%10u ", READ_ONCE(*per_cpu_ptr(desc->cpu_counts, cpu)));
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	irq_chip* chip = desc_chip(desc);
	if (chip && chip->print_chip)
		chip->print_chip(&desc->top_data, m);
	else
		seq_printf(m, " %8s", !chip ? "None" : chip->name ? chip->name : "-");
	if (desc->top_data.domain)
		seq_printf(m, " %*lu", width, desc->top_data.hwirq);
	else
		seq_printf(m, " %*s", width, "");
	if (desc->name)
		seq_printf(m, "-%-8s", desc->name);
	if (desc->action) {
		seq_printf(m, "  %s", desc->action->name ? desc->action->name : "");
		for (irq_action* a = desc->action->next; a; a = a->next)
			seq_printf(m, ", %s", a->name ? a->name : "");
	}
	spin_unlock_irqrestore(&desc->lock, flags);
	seq_putc(m, '\n');
}

} // namespace

int show_interrupts(seq_file* m)
{
	int width = interrupts_width();
	seq_printf(m, "%*s", width + 8, "");
	unsigned int cpu;
	for_each_cpu(cpu, cpu_online_mask)
		seq_printf(m, "CPU%-8u", cpu);
	seq_putc(m, '\n');
	rcu_read_lock();
	for (unsigned int irq = irq_next_allocated(0); int(irq) < nr_irqs; irq = irq_next_allocated(irq + 1)) {
		irq_desc* desc = irq_desc_lookup(irq);
		if (desc)
			show_line(m, irq, desc, width);
	}
	rcu_read_unlock();
	// The architecture's per-CPU rows, labelled in the same width.
	char* buf;
	size_t room = seq_get_buf(m, &buf);
	seq_buf sb;
	seq_buf_init(&sb, buf, room);
	arch_show_interrupts(&sb, width);
	seq_commit(m, seq_buf_has_overflowed(&sb) ? -1 : int(seq_buf_used(&sb)));
	return 0;
}

void register_irq_dir(unsigned int irq, irq_desc* desc)
{
	MutexGuard guard(irq_proc_mutex);
	if (!irq_proc_root || desc_chip(desc) == &no_irq_chip || desc->proc_dir)
		return;
	char name[12];
	snprintf(name, sizeof(name), "%u", irq);
	proc_dir_entry* dir = proc_mkdir(name, irq_proc_root);
	if (!dir)
		return;
	desc->proc_dir = dir;
	void* data = reinterpret_cast<void*>(static_cast<uintptr_t>(irq));
	umode_t settable_mode = irq_can_set_affinity_usr(irq) ? 0644 : 0444;
	for (const line_file& lf : line_files) {
		proc_dir_entry* e = proc_create_single_data(lf.name, lf.settable ? settable_mode : 0444, dir, lf.show, data);
		if (e && lf.write)
			proc_set_write_handler(e, lf.write);
	}
}

void unregister_irq_dir(unsigned int, irq_desc* desc)
{
	MutexGuard guard(irq_proc_mutex);
	proc_remove(static_cast<proc_dir_entry*>(desc->proc_dir));
	desc->proc_dir = nullptr;
}

// A directory per handler name, unless another handler of the line already
// has it.
namespace {

bool action_name_unique(irq_desc* desc, irq_action* act)
{
	bool unique = true;
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	for (irq_action* other = desc->action; other; other = other->next)
		if (other != act && other->name && !strcmp(other->name, act->name))
			unique = false;
	spin_unlock_irqrestore(&desc->lock, flags);
	return unique;
}

} // namespace

void register_action_dir(unsigned int irq, irq_action* act)
{
	irq_desc* desc = irq_desc_lookup(irq);
	MutexGuard guard(irq_proc_mutex);
	if (!desc || !desc->proc_dir || !act->name || act->proc_dir || !action_name_unique(desc, act))
		return;
	char name[ACTION_DIR_NAME_MAX + 1];
	(void)strscpy(name, act->name, sizeof(name)); // a longer name is cut
	act->proc_dir = proc_mkdir(name, static_cast<proc_dir_entry*>(desc->proc_dir));
}

void unregister_action_dir(unsigned int, irq_action* act)
{
	MutexGuard guard(irq_proc_mutex);
	proc_remove(static_cast<proc_dir_entry*>(act->proc_dir));
	act->proc_dir = nullptr;
}

// After the file systems start: the root, the default mask and a directory
// for every line that exists by then.
int __init irq_proc_setup()
{
	{
		MutexGuard guard(irq_proc_mutex);
		irq_proc_root = proc_mkdir("irq", nullptr);
		if (!irq_proc_root)
			return -ENOMEM;
		proc_dir_entry* e = proc_create_single("default_smp_affinity", 0644, irq_proc_root, default_affinity_show);
		if (e)
			proc_set_write_handler(e, default_affinity_write);
	}
	irq_tree_lock();
	unsigned int irq;
	irq_desc* desc;
	for_each_irq_desc(irq, desc) {
		register_irq_dir(irq, desc);
		// The request mutex keeps the handler chain still while it is walked.
		MutexGuard request(desc->request_mutex);
		for (irq_action* act = desc->action; act; act = act->next)
			register_action_dir(irq, act);
	}
	irq_tree_unlock();
	return 0;
}
fs_initcall(irq_proc_setup);

} // namespace tarvo
