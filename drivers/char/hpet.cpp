// /dev/hpet (misc minor 228): each opener gets one free comparator of a
// High Precision Event Timer block, programs it to interrupt at a rate,
// and waits for, counts and is signalled about those interrupts.
//
// Locks: hpet_mutex serialises opens and control requests; hpet_lock
// (interrupts off in process context, plain in the handler) guards
// state_bits, fired_count and comparator programming.
//
// Blocks come from the platform's timer (the ACPI HPET table): comparators
// the kernel itself drives are reserved. Comparators are used in 32-bit
// mode, so every comparator write is one 32-bit store.
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/fcntl.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/init.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/kstrtox.h>
#include <tarvo/miscdevice.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mutex.h>
#include <tarvo/open.h>
#include <tarvo/poll.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/signal.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>
#include <tarvo/wait.h>

#include <asm/hpet.h>
#include <asm/io_apic.h>
#include <asm/ioremap.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

#include "hpet_internal.h"

namespace tarvo {

namespace {

constexpr int HPET_MINOR = 228;
constexpr u32 ST_OPEN = 0x01, ST_IRQ_ON = 0x02, ST_PERIODIC = 0x04, ST_SHARED = 0x08;
constexpr u64 CMP_LEVEL = 1 << 1, CMP_ENABLE = 1 << 2, CMP_PERIODIC = 1 << 3, CMP_PERIODIC_CAP = 1 << 4,
	      CMP_SETVAL = 1 << 6, CMP_32BIT = 1 << 8, CMP_ROUTE = 0x1f << 9;
constexpr unsigned int HPET_IE_ON = 0x6801, HPET_IE_OFF = 0x6802, HPET_INFO = 0x80186803, HPET_EPI = 0x6804,
		       HPET_DPI = 0x6805, HPET_IRQFREQ = 0x40086806;

struct hpet_block;

struct hpet_timer_dev {
	hpet_block* block;
	unsigned long regs;	  // the block's registers
	unsigned long timer_regs; // this comparator's registers
	u64 period_ticks;	  // 0 = no rate set
	u64 fired_count;	  // hpet_lock
	waitqueue_head waiters;
	fasync_entry* async_list;
	u32 state_bits; // hpet_lock
	unsigned int bound_irq;
	unsigned int routed_irq;
	unsigned int index;
	char irq_name[12];
};

struct hpet_block {
	hpet_block* next_block;
	unsigned long regs;
	u64 phys_base;
	u64 ticks_per_sec;
	u64 program_cost;
	u32 timer_total;
	u32 block_no;
	hpet_timer_dev timers[];
};

hpet_block* hpet_blocks;
hpet_block** hpet_blocks_tail = &hpet_blocks;
unsigned int hpet_block_count;
DEFINE_SPINLOCK(hpet_lock);
DEFINE_MUTEX(hpet_mutex);
int hpet_map_allowed = 1;

// ---- registers ---------------------------------------------------------------------------

u32 reg_read(unsigned long base, unsigned int off) { return *reinterpret_cast<volatile u32*>(base + off); }
void reg_write(unsigned long base, unsigned int off, u32 v) { *reinterpret_cast<volatile u32*>(base + off) = v; }

u64 caps_of(unsigned long regs) { return reg_read(regs, 0) | static_cast<u64>(reg_read(regs, 4)) << 32; }

u64 main_counter(unsigned long regs)
{
	u32 hi, lo;
	do {
		hi = reg_read(regs, 0xf4);
		lo = reg_read(regs, 0xf0);
	} while (hi != reg_read(regs, 0xf4));
	return static_cast<u64>(hi) << 32 | lo;
}

u64 cmp_config(const hpet_timer_dev* t) { return reg_read(t->timer_regs, 0) | static_cast<u64>(reg_read(t->timer_regs, 4)) << 32; }
void cmp_set_config(hpet_timer_dev* t, u64 v) { reg_write(t->timer_regs, 0, static_cast<u32>(v)); }
void cmp_write(hpet_timer_dev* t, u64 v) { reg_write(t->timer_regs, 8, static_cast<u32>(v)); }
u32 cmp_read(hpet_timer_dev* t) { return reg_read(t->timer_regs, 8); }

u32 status_bit(const hpet_timer_dev* t) { return 1u << t->index; }

// ---- interrupts ---------------------------------------------------------------------------

irq_result_t hpet_timer_irq(unsigned int, void* data)
{
	auto* t = static_cast<hpet_timer_dev*>(data);
	u32 bit = status_bit(t);
	if ((t->state_bits & ST_SHARED) && !(reg_read(t->regs, 0x20) & bit))
		return IRQ_NONE;
	spin_lock(&hpet_lock);
	t->fired_count++;
	if ((t->state_bits & (ST_IRQ_ON | ST_PERIODIC)) == ST_IRQ_ON) {
		// Re-arm at the next multiple of the period after now, keeping
		// the first expiry's phase, so a late interrupt does not leave
		// the comparator behind the counter.
		u64 period = t->period_ticks;
		(void)cmp_read(t);
		u64 mc = main_counter(t->regs);
		u64 base = mc % period;
		u64 k = (mc - base + t->block->program_cost) / period;
		cmp_write(t, period * (k + 1) + base);
	}
	if (t->state_bits & ST_SHARED)
		reg_write(t->regs, 0x20, bit);
	spin_unlock(&hpet_lock);
	wake_up_interruptible(&t->waiters);
	kill_fasync(&t->async_list, SIGIO, POLL_IN);
	return IRQ_HANDLED;
}

// Routes a comparator that has no interrupt yet to the lowest line its
// route capability allows, past the legacy lines.
void hpet_route_irq(hpet_timer_dev* t)
{
	if (t->routed_irq)
		return;
	unsigned long flags;
	spin_lock_irqsave(&hpet_lock, flags);
	u64 v = cmp_config(t);
	if (!(v & CMP_LEVEL))
		cmp_set_config(t, v | CMP_LEVEL);
	spin_unlock_irqrestore(&hpet_lock, flags);
	u32 mask = static_cast<u32>(cmp_config(t) >> 32);
	mask &= ioapic_disabled ? (0xffff0000u | 1u << 5 | 1u << 10 | 1u << 11) : 0xffff0000u;
	for (unsigned int line = 0; line < 32 && line < gsi_top; line++) {
		if (!(mask & (1u << line)))
			continue;
		int irq = acpi_register_gsi_ioapic(line, true, true);
		if (irq <= 0)
			continue;
		spin_lock_irqsave(&hpet_lock, flags);
		cmp_set_config(t, (cmp_config(t) & ~CMP_ROUTE) | static_cast<u64>(line) << 9);
		t->routed_irq = static_cast<unsigned int>(irq);
		spin_unlock_irqrestore(&hpet_lock, flags);
		return;
	}
}

// Ticks that one counter read plus one comparator write take: the
// smallest of passes of one millisecond each, stopping at the first pass
// that is not smaller (a pass disturbed by the firmware is discarded).
u64 hpet_measure_cost(hpet_block* b)
{
	hpet_timer_dev* t = nullptr;
	for (u32 i = 0; i < b->timer_total && !t; i++)
		if (!(b->timers[i].state_bits & ST_OPEN))
			t = &b->timers[i];
	if (!t)
		return 0;
	u64 best = ~0ull;
	for (;;) {
		u64 cmp = cmp_read(t);
		u64 count = (b->ticks_per_sec + 500) / 1000;
		unsigned long flags;
		local_irq_save(flags);
		u64 start = main_counter(b->regs), m;
		u64 passes = 0;
		do {
			m = main_counter(b->regs);
			cmp_write(t, cmp + m + b->program_cost);
			passes++;
		} while (m - start < count);
		local_irq_restore(flags);
		u64 cost = (m - start) / passes;
		if (cost >= best)
			return best;
		best = cost;
	}
}

// ---- the file ---------------------------------------------------------------------------------

int hpet_node_open(inode*, file* f)
{
	if (f->f_open_mode & FM_WRITE)
		return -EINVAL;
	mutex_lock(&hpet_mutex);
	unsigned long flags;
	spin_lock_irqsave(&hpet_lock, flags);
	hpet_timer_dev* t = nullptr;
	for (hpet_block* b = hpet_blocks; b && !t; b = b->next_block)
		for (u32 i = 0; i < b->timer_total && !t; i++)
			if (!(b->timers[i].state_bits & ST_OPEN))
				t = &b->timers[i];
	if (!t) {
		spin_unlock_irqrestore(&hpet_lock, flags);
		mutex_unlock(&hpet_mutex);
		return -EBUSY;
	}
	f->f_private = t;
	t->fired_count = 0;
	t->state_bits |= ST_OPEN;
	spin_unlock_irqrestore(&hpet_lock, flags);
	mutex_unlock(&hpet_mutex);
	hpet_route_irq(t);
	return 0;
}

int hpet_node_release(inode*, file* f)
{
	auto* t = static_cast<hpet_timer_dev*>(f->f_private);
	unsigned long flags;
	spin_lock_irqsave(&hpet_lock, flags);
	u64 v = cmp_config(t) & ~CMP_ENABLE;
	t->period_ticks = 0;
	unsigned int irq = t->bound_irq;
	t->bound_irq = 0;
	if ((t->state_bits & ST_PERIODIC) && (v & CMP_PERIODIC))
		v &= ~CMP_PERIODIC;
	cmp_set_config(t, v);
	t->state_bits &= ~(ST_OPEN | ST_IRQ_ON | ST_PERIODIC);
	spin_unlock_irqrestore(&hpet_lock, flags);
	if (irq)
		(void)free_irq(irq, t);
	if (t->async_list)
		(void)fasync_helper(-1, f, 0, &t->async_list);
	return 0;
}

ssize_t hpet_node_read(file* f, char* ubuf, size_t count, s64*)
{
	auto* t = static_cast<hpet_timer_dev*>(f->f_private);
	if (!t->period_ticks)
		return -EIO;
	if (count < sizeof(u64))
		return -EINVAL;
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&hpet_lock, flags);
		u64 fired = t->fired_count;
		t->fired_count = 0;
		spin_unlock_irqrestore(&hpet_lock, flags);
		if (fired)
			return copy_to_user(ubuf, &fired, sizeof(fired)) ? -EFAULT : static_cast<ssize_t>(sizeof(fired));
		if (f->f_open_flags & O_NONBLOCK)
			return -EAGAIN;
		int err = wait_event_interruptible(t->waiters, [&] { return READ_ONCE(t->fired_count) != 0; });
		if (err)
			return -ERESTARTSYS;
	}
}

unsigned int hpet_node_poll(file* f, poll_wait_table* pt)
{
	auto* t = static_cast<hpet_timer_dev*>(f->f_private);
	if (!t->period_ticks)
		return 0;
	poll_wait(f, &t->waiters, pt);
	return READ_ONCE(t->fired_count) ? (POLLIN | POLLRDNORM) : 0;
}

int hpet_node_fasync(int fd, file* f, int on)
{
	auto* t = static_cast<hpet_timer_dev*>(f->f_private);
	return fasync_helper(fd, f, on, &t->async_list) >= 0 ? 0 : -EIO;
}

// The mapping holds its file as any file-backed area does.
void hpet_area_open(vm_area_struct* area) { (void)file_take_ref(area->backing); }
void hpet_area_close(vm_area_struct* area) { fput(area->backing); }
const vm_operations_struct hpet_vm_ops = { .on_open = hpet_area_open, .on_close = hpet_area_close };

int hpet_node_mmap(file* f, vm_area_struct* area)
{
	auto* t = static_cast<hpet_timer_dev*>(f->f_private);
	if (!hpet_map_allowed)
		return -EACCES;
	u64 phys = t->block->phys_base;
	if (phys & (PAGE_SIZE - 1))
		return -ENOSYS;
	area->vm_ops = &hpet_vm_ops;
	return remap_pfn_range(area, area->start, phys >> PAGE_BITS, PAGE_SIZE,
			       area->entry_protection | _PAGE_PCD | _PAGE_PWT);
}

// Interrupt on: the first expiry one period from now, then every period
// (periodic) or re-armed by the handler (one-shot).
long hpet_irq_on(hpet_timer_dev* t)
{
	if (!t->period_ticks)
		return -EIO;
	unsigned long flags;
	spin_lock_irqsave(&hpet_lock, flags);
	if (t->state_bits & ST_IRQ_ON) {
		spin_unlock_irqrestore(&hpet_lock, flags);
		return -EBUSY;
	}
	t->state_bits |= ST_IRQ_ON;
	if (cmp_config(t) & CMP_LEVEL)
		t->state_bits |= ST_SHARED;
	spin_unlock_irqrestore(&hpet_lock, flags);
	if (!t->routed_irq) {
		t->state_bits &= ~ST_IRQ_ON;
		return -EIO;
	}
	bool shared = t->state_bits & ST_SHARED;
	if (shared) {
		cmp_set_config(t, cmp_config(t) & ~CMP_PERIODIC);
		cmp_write(t, main_counter(t->regs));
		reg_write(t->regs, 0x20, status_bit(t));
	}
	(void)snprintf(t->irq_name, sizeof(t->irq_name), "hpet%u", t->index);
	if (request_irq(t->routed_irq, hpet_timer_irq, shared ? IRQ_REQ_SHARED : 0, t->irq_name, t)) {
		pr_err("hpet: IRQ %u is not free\n", t->routed_irq);
		t->state_bits &= ~ST_IRQ_ON;
		return -EIO;
	}
	t->bound_irq = t->routed_irq;
	u64 v = cmp_config(t) & ~CMP_ENABLE;
	u64 cost = t->block->program_cost;
	local_irq_save(flags);
	u64 g;
	if (t->state_bits & ST_PERIODIC) {
		cmp_set_config(t, v | CMP_PERIODIC | CMP_SETVAL | CMP_32BIT);
		u64 m = main_counter(t->regs);
		cmp_write(t, t->period_ticks + m + cost);
		cmp_write(t, t->period_ticks);
		g = v | CMP_PERIODIC | CMP_ENABLE | CMP_32BIT;
	} else {
		cmp_set_config(t, v | CMP_32BIT);
		u64 m = main_counter(t->regs);
		cmp_write(t, t->period_ticks + m + cost);
		g = v | CMP_ENABLE | CMP_32BIT;
	}
	if (shared)
		reg_write(t->regs, 0x20, status_bit(t));
	cmp_set_config(t, g);
	local_irq_restore(flags);
	return 0;
}

void hpet_irq_off(hpet_timer_dev* t)
{
	if (!(t->state_bits & ST_IRQ_ON))
		return;
	cmp_set_config(t, cmp_config(t) & ~CMP_ENABLE);
	if (t->bound_irq) {
		(void)free_irq(t->bound_irq, t);
		t->bound_irq = 0;
	}
	t->state_bits &= ~ST_IRQ_ON;
}

long hpet_node_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
	auto* t = static_cast<hpet_timer_dev*>(f->f_private);
	hpet_info_record info = {};
	long err = 0;
	mutex_lock(&hpet_mutex);
	switch (cmd) {
	case HPET_IE_ON:
		err = hpet_irq_on(t);
		break;
	case HPET_IE_OFF:
		hpet_irq_off(t);
		break;
	case HPET_INFO:
		if (t->period_ticks)
			info.frequency = (t->block->ticks_per_sec + t->period_ticks / 2) / t->period_ticks;
		info.flags = cmp_config(t) & CMP_PERIODIC_CAP;
		info.block = static_cast<u16>(t->block->block_no);
		info.comparator = static_cast<u16>(t->index);
		break;
	case HPET_EPI:
		if (!(cmp_config(t) & CMP_PERIODIC_CAP))
			err = -ENXIO;
		else
			t->state_bits |= ST_PERIODIC;
		break;
	case HPET_DPI:
		if (!(cmp_config(t) & CMP_PERIODIC_CAP)) {
			err = -ENXIO;
			break;
		}
		if ((t->state_bits & ST_PERIODIC) && (cmp_config(t) & CMP_PERIODIC))
			cmp_set_config(t, cmp_config(t) & ~CMP_PERIODIC);
		t->state_bits &= ~ST_PERIODIC;
		break;
	case HPET_IRQFREQ:
		if (arg > static_cast<unsigned long>(hpet_max_user_freq) && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		else if (!arg)
			err = -EINVAL;
		else
			t->period_ticks = (t->block->ticks_per_sec + arg / 2) / arg;
		break;
	default:
		err = -EINVAL;
	}
	mutex_unlock(&hpet_mutex);
	if (!err && cmd == HPET_INFO && copy_to_user(reinterpret_cast<void*>(arg), &info, sizeof(info)))
		err = -EFAULT;
	return err;
}

const file_operations hpet_fops = {
	.read = hpet_node_read,
	.poll = hpet_node_poll,
	.unlocked_ioctl = hpet_node_ioctl,
	.mmap = hpet_node_mmap,
	.open = hpet_node_open,
	.release = hpet_node_release,
	.fasync = hpet_node_fasync,
};

misc_dev_record hpet_misc = { .minor = HPET_MINOR, .name = "hpet", .file_ops = &hpet_fops };

int hpet_mmap_param(char* str)
{
	int v;
	if (kstrtoint(str, 0, &v))
		return 0;
	hpet_map_allowed = v;
	pr_info("HPET mmap %s\n", hpet_map_allowed ? "enabled" : "disabled");
	return 1;
}
__setup("hpet_mmap=", hpet_mmap_param);

} // namespace

int hpet_max_user_freq = 64;

int hpet_alloc(const hpet_found* found)
{
	for (hpet_block* b = hpet_blocks; b; b = b->next_block) {
		if (b->phys_base == found->phys_base) {
			pr_debug("%s: duplicate HPET ignored\n", "hpet_alloc");
			return 0;
		}
	}
	auto* b = static_cast<hpet_block*>(
		kzalloc(sizeof(hpet_block) + found->irq_count * sizeof(hpet_timer_dev), GFP_KERNEL));
	if (!b)
		return -ENOMEM;
	b->regs = found->mapped;
	b->phys_base = found->phys_base;
	b->timer_total = found->irq_count;
	u64 caps = caps_of(b->regs);
	if (((caps >> 8) & 0x1f) + 1 != b->timer_total) {
		pr_warn("hpet: number irqs doesn't agree with number of timers\n");
		kfree(b);
		return -ENODEV;
	}
	b->block_no = hpet_block_count++;
	*hpet_blocks_tail = b;
	hpet_blocks_tail = &b->next_block;
	u64 period = caps >> 32;
	b->ticks_per_sec = (1000000000000000ull + period / 2) / period;

	char line[160];
	int len = snprintf(line, sizeof(line), "hpet%u: at MMIO 0x%lx, IRQ%s", b->block_no,
			   static_cast<unsigned long>(b->phys_base), b->timer_total > 1 ? "s" : "");
	for (u32 i = 0; i < b->timer_total && len < static_cast<int>(sizeof(line)); i++)
		len += snprintf(line + len, sizeof(line) - len, "%s %u", i ? "," : "", found->irqs[i]);
	pr_info("%s\n", line);
	pr_info("hpet%u: %u comparators, %d-bit %u.%06u MHz counter\n", b->block_no, b->timer_total,
		(caps & (1 << 13)) ? 64 : 32, static_cast<unsigned int>(b->ticks_per_sec / 1000000),
		static_cast<unsigned int>(b->ticks_per_sec % 1000000));
	if (!(reg_read(b->regs, 0x10) & 1)) {
		reg_write(b->regs, 0xf0, 0);
		reg_write(b->regs, 0xf4, 0);
		reg_write(b->regs, 0x10, reg_read(b->regs, 0x10) | 1);
	}
	for (u32 i = 0; i < b->timer_total; i++) {
		hpet_timer_dev* t = &b->timers[i];
		t->block = b;
		t->regs = b->regs;
		t->timer_regs = b->regs + 0x100 + 0x20 * i;
		t->index = i;
		t->routed_irq = found->irqs[i];
		if (found->reserved_mask & (1u << i))
			t->state_bits = ST_OPEN; // the kernel's own: never handed out
		else
			init_waitqueue_head(&t->waiters);
	}
	b->program_cost = hpet_measure_cost(b);
	return 0;
}

namespace {

// The platform's block: the comparators the kernel drives in legacy mode
// (0 and 1) are reserved; the others keep the line they are routed to.
int hpet_platform_add()
{
	if (!hpet_phys_address || !hpet_capable())
		return -ENODEV;
	hpet_found found = {};
	found.phys_base = hpet_phys_address;
	void* regs = ioremap(hpet_phys_address, 1024);
	if (!regs)
		return -ENOMEM;
	found.mapped = reinterpret_cast<unsigned long>(regs);
	u32 id = reg_read(found.mapped, 0);
	found.irq_count = static_cast<u16>(((id >> 8) & 0x1f) + 1);
	if (is_hpet_enabled())
		found.reserved_mask = 0x3;
	for (u32 i = 0; i < found.irq_count; i++)
		found.irqs[i] = (reg_read(found.mapped, 0x100 + 0x20 * i) & CMP_ROUTE) >> 9;
	// A comparator already routed by someone else keeps its line as an
	// interrupt of the IO-APIC; an unrouted one is routed at open.
	for (u32 i = 0; i < found.irq_count; i++) {
		if (found.reserved_mask & (1u << i) || !found.irqs[i])
			continue;
		int irq = acpi_register_gsi_ioapic(found.irqs[i], true, true);
		found.irqs[i] = irq > 0 ? static_cast<unsigned int>(irq) : 0;
	}
	return hpet_alloc(&found);
}

int hpet_dev_setup()
{
	if (misc_register(&hpet_misc))
		return -ENODEV;
	// No interpreter of the firmware's device tables is part of this
	// image: the block comes from the HPET table the platform read.
	int err = hpet_platform_add();
	if (err && err != -ENODEV)
		pr_err("hpet: no timer block for /dev/hpet (%d)\n", err);
	return 0;
}
device_initcall(hpet_dev_setup);

} // namespace

} // namespace tarvo
