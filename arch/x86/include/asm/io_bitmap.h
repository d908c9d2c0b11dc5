// I/O port permissions of user threads: a per-thread bitmap of allowed
// ports (shared copy-on-write after fork) or the emulated privilege level
// 3, installed in the CPU's task-state segment on the way to user mode.
#pragma once

#include <tarvo/refcount.h>
#include <tarvo/types.h>

namespace tarvo {

struct task_struct;

// The thread has a bitmap or level 3: install on the way to user mode.
constexpr unsigned int TI_IO_BITMAP = 22;

constexpr unsigned int IO_PORTS = 65536;
constexpr unsigned int IO_BITMAP_WORDS = IO_PORTS / 64;
// I/O map base values: the copied bitmap, the map allowing every port.
constexpr u16 IO_BITMAP_OFFSET_VALID_MAP = 0x78;
constexpr u16 IO_BITMAP_OFFSET_VALID_ALL = 0x2080;

struct io_bitmap {
	u64 sequence;	  // from a global counter at every change
	refcount_t refcnt; // threads sharing the record
	unsigned int max;  // bytes up to the last word with an allowed port
	unsigned long bitmap[IO_BITMAP_WORDS]; // a cleared bit allows the port
};

// System calls 173 and 172: 0 or a negative error.
[[nodiscard]] int ioperm_change(unsigned long from, unsigned long count, int on);
[[nodiscard]] int iopl_change(unsigned int level);

void io_permissions_share(task_struct* child);
void io_permissions_drop(task_struct* task);
// Brings this CPU's task-state segment up to date for the current thread.
void io_permissions_install();

} // namespace tarvo
