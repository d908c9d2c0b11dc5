// Logical I/O port ranges: maps ranges of the logical port space onto the
// memory-mapped I/O windows of host bridges (or indirectly accessed I/O
// hosts), and translates ports to hardware addresses and back. The port
// space ends at 0xffff and no room is reserved for indirect hosts.
//
// The registry is modified under its lock and read under RCU; a removed
// range may be freed by its owner once logic_pio_remove_range() returns.
#pragma once

#include <tarvo/list.h>

namespace tarvo {

struct fwnode_handle;

constexpr resource_size_t MMIO_UPPER_LIMIT = 0xffff;
constexpr unsigned long LOGIC_PIO_INDIRECT = 0;
constexpr unsigned long LOGIC_PIO_CPU_MMIO = 1;

struct logic_pio_host_ops;

struct logic_pio_hwaddr {
	list_links list;
	fwnode_handle* fwnode;
	resource_size_t hw_start;
	resource_size_t io_start;
	resource_size_t size;
	unsigned long flags; // LOGIC_PIO_*
	void* hostdata;
	const logic_pio_host_ops* ops; // required for indirect ranges
};

[[nodiscard]] int logic_pio_add_range(logic_pio_hwaddr* new_range);
void logic_pio_remove_range(logic_pio_hwaddr* range);
logic_pio_hwaddr* logic_pio_range_of_node(fwnode_handle* fwnode);
// The hardware address of a logical port, or all ones.
resource_size_t logic_pio_port_to_hw(unsigned long port);
// The logical port of an indirect host's hardware address, or all ones.
unsigned long logic_pio_hw_to_port(fwnode_handle* fwnode, resource_size_t addr, resource_size_t size);
// The logical port of a CPU (memory-mapped) address, or all ones.
unsigned long logic_pio_cpu_to_port(resource_size_t addr);

} // namespace tarvo
