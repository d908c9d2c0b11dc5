// The NMI handler registry: subsystems register handlers by type; the NMI
// exception calls them and handles what none claims.
#pragma once

#include <asm/ptrace.h>
#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

enum nmi_type : unsigned int {
	NMI_LOCAL = 0,
	NMI_UNKNOWN = 1,
	NMI_SERR = 2,
	NMI_IO_CHECK = 3,
	NMI_MAX = 4,
};

constexpr int NMI_DONE = 0;
constexpr int NMI_HANDLED = 1;
constexpr unsigned long NMI_FLAG_FIRST = 1;

using nmi_handler_t = int (*)(unsigned int type, pt_regs* regs);

// Owned by the registering subsystem, which keeps it alive while it is
// registered.
struct nmi_action {
	list_links list;
	nmi_handler_t handler;
	u64 max_duration;
	unsigned long flags;
	const char* name;
};

[[nodiscard]] int __register_nmi_handler(unsigned int type, nmi_action* action);
void unregister_nmi_handler(unsigned int type, const char* name);
void nmi_emergency_handler_set(unsigned int type, nmi_handler_t handler);
void local_touch_nmi();
void nmi_ignore_begin();
void nmi_ignore_end();

extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
extern u64 nmi_longest_ns;

// The platform's NMI reason byte (system control port B by default).
extern u8 (*x86_get_nmi_reason)();

struct nmi_stats {
	unsigned int normal;
	unsigned int unknown;
	unsigned int external;
	unsigned int swallow;
	unsigned int count;
};
nmi_stats nmi_stats_this_cpu();
nmi_stats nmi_stats_of(unsigned int cpu);

} // namespace tarvo
