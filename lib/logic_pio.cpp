// Logical I/O port range registry and translations.
#include <tarvo/errno.h>
#include <tarvo/logic_pio.h>
#include <tarvo/printk.h>
#include <tarvo/spinlock.h>

namespace tarvo {

namespace {

// Guards changes of io_range_list; nothing in it sleeps. Readers use RCU.
DEFINE_SPINLOCK(io_range_lock);
LIST_HEAD(io_range_list);

#define for_each_range_rcu(range) list_for_each_entry_rcu(range, &io_range_list, list)

// Places a new range: -EEXIST, -EFAULT, -E2BIG or -EINVAL, or 0 with its
// logical start set.
int place_range(logic_pio_hwaddr* new_range)
{
	resource_size_t start = new_range->hw_start;
	resource_size_t end = new_range->hw_start + new_range->size;
	resource_size_t mmio_end = 0;
	resource_size_t iio_sz = MMIO_UPPER_LIMIT;
	logic_pio_hwaddr* range;
	list_for_each_entry(range, &io_range_list, list) {
		if (range->fwnode == new_range->fwnode)
			return -EEXIST; // this node is already registered
		if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
			// The hardware spans must not touch.
			if (start >= range->hw_start + range->size || end < range->hw_start)
				mmio_end = range->io_start + range->size;
			else
				return -EFAULT;
		} else if (range->flags == LOGIC_PIO_INDIRECT && new_range->flags == LOGIC_PIO_INDIRECT) {
			iio_sz += range->size;
		}
	}

	if (new_range->flags == LOGIC_PIO_CPU_MMIO) {
		if (mmio_end + new_range->size - 1 > MMIO_UPPER_LIMIT) {
			// Cut to 64 KiB when that still fits.
			if (mmio_end + 0x10000 - 1 > MMIO_UPPER_LIMIT)
				return -E2BIG;
			pr_warn("LOGIC PIO: Requested IO range too big, new size set to 64K\n");
			new_range->size = 0x10000;
		}
		new_range->io_start = mmio_end;
	} else if (new_range->flags == LOGIC_PIO_INDIRECT) {
		if (iio_sz + new_range->size - 1 > MMIO_UPPER_LIMIT)
			return -E2BIG;
		new_range->io_start = iio_sz;
	} else {
		return -EINVAL;
	}
	return 0;
}

} // namespace

int logic_pio_add_range(logic_pio_hwaddr* new_range)
{
	if (!new_range || !new_range->fwnode || !new_range->size ||
	    (new_range->flags == LOGIC_PIO_INDIRECT && !new_range->ops))
		return -EINVAL;
	SpinGuard guard(io_range_lock);
	int ret = place_range(new_range);
	if (ret)
		return ret;
	list_add_tail_rcu(&new_range->list, &io_range_list);
	return 0;
}

void logic_pio_remove_range(logic_pio_hwaddr* range)
{
	{
		SpinGuard guard(io_range_lock);
		list_del_rcu(&range->list);
	}
	synchronize_rcu();
}

logic_pio_hwaddr* logic_pio_range_of_node(fwnode_handle* fwnode)
{
	RcuReadGuard rcu;
	logic_pio_hwaddr* range;
	for_each_range_rcu(range) {
		if (range->fwnode == fwnode)
			return range;
	}
	return nullptr;
}

resource_size_t logic_pio_port_to_hw(unsigned long port)
{
	{
		RcuReadGuard rcu;
		logic_pio_hwaddr* range;
		for_each_range_rcu(range) {
			if (range->io_start <= port && port < range->io_start + range->size)
				return range->hw_start + port - range->io_start;
		}
	}
	pr_err("LOGIC PIO: PIO entry token 0x%lx invalid\n", port);
	return static_cast<resource_size_t>(-1);
}

unsigned long logic_pio_hw_to_port(fwnode_handle* fwnode, resource_size_t addr, resource_size_t size)
{
	logic_pio_hwaddr* range = logic_pio_range_of_node(fwnode);
	if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
		pr_err("LOGIC PIO: IO range not found or invalid\n");
		return ~0UL;
	}
	if (range->size < size) {
		pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", static_cast<void*>(&size),
		       static_cast<void*>(&range->size));
		return ~0UL;
	}
	return addr - range->hw_start + range->io_start;
}

unsigned long logic_pio_cpu_to_port(resource_size_t addr)
{
	{
		RcuReadGuard rcu;
		logic_pio_hwaddr* range;
		for_each_range_rcu(range) {
			if (range->flags != LOGIC_PIO_CPU_MMIO)
				continue;
			if (range->hw_start <= addr && addr < range->hw_start + range->size)
				return addr - range->hw_start + range->io_start;
		}
	}
	pr_err("LOGIC PIO: addr %pa not registered in io_range_list\n", static_cast<void*>(&addr));
	return ~0UL;
}

} // namespace tarvo
