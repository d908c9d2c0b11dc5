// NMI handling: the handler registry, the NMI exception body with its
// latch for NMIs that arrive while one is handled, and the platform
// reasons read from system control port B.
#include <asm/cpufeature.h>
#include <asm/dumpstack.h>
#include <asm/io.h>
#include <asm/irqentry.h>
#include <asm/irq_stats.h>
#include <asm/nmi.h>
#include <asm/percpu.h>
#include <asm/special_insns.h>
#include <asm/traps.h>
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>
#include <tarvo/rcupdate.h>
#include <tarvo/spinlock.h>
#include <tarvo/string.h>

namespace tarvo {

// One per type. Lists are read without locks in NMI context; changed
// under `lock` with interrupts off, removals wait a grace period.
struct nmi_desc {
	spinlock_t lock;
	nmi_handler_t emergency;
	list_links head;
};

static nmi_desc nmi_descs[NMI_MAX];
static bool nmi_descs_ready;

static nmi_desc* nmi_to_desc(unsigned int type)
{
	if (!nmi_descs_ready) {
		for (nmi_desc& d : nmi_descs) {
			spin_lock_init(&d.lock);
			INIT_LIST_HEAD(&d.head);
		}
		nmi_descs_ready = true;
	}
	return &nmi_descs[type];
}

int unknown_nmi_panic;

static int unknown_nmi_panic_setup(char* text)
{
	if (*text)
		return 0;
	unknown_nmi_panic = 1;
	return 1;
}
__setup("unknown_nmi_panic", unknown_nmi_panic_setup);

int panic_on_unrecovered_nmi;
int panic_on_io_nmi;
u64 nmi_longest_ns = 1000000;
static int ignore_nmis;
// Serialises the reason port between CPUs; NMIs only ever try to take it.
static int nmi_reason_lock;

constexpr u16 NMI_REASON_PORT = 0x61;
constexpr u8 NMI_REASON_SERR = 0x80;
constexpr u8 NMI_REASON_IOCHK = 0x40;
constexpr u8 NMI_REASON_MASK = 0xc0;
constexpr u8 NMI_REASON_CLEAR_SERR = 0x04;
constexpr u8 NMI_REASON_CLEAR_IOCHK = 0x08;
constexpr u8 NMI_REASON_CLEAR_MASK = 0x0f;

static u8 default_get_nmi_reason() { return inb(NMI_REASON_PORT); }
u8 (*x86_get_nmi_reason)() = default_get_nmi_reason;

enum nmi_state : unsigned int { NMI_NOT_RUNNING = 0, NMI_EXECUTING = 1, NMI_LATCHED = 2 };

DEFINE_PER_CPU(unsigned int, nmi_state_word);
DEFINE_PER_CPU(unsigned long, nmi_cr2);
DEFINE_PER_CPU(unsigned long, nmi_dr7);
DEFINE_PER_CPU(unsigned long, last_nmi_rip);
DEFINE_PER_CPU(bool, swallow_nmi);
DEFINE_PER_CPU(nmi_stats, nmi_counts);

nmi_stats nmi_stats_this_cpu() { return this_cpu_var(nmi_counts); }
nmi_stats nmi_stats_of(unsigned int cpu) { return per_cpu(nmi_counts, cpu); }

// --- Registry ---------------------------------------------------------------

int __register_nmi_handler(unsigned int type, nmi_action* action)
{
	if (WARN_ON_ONCE(!action->handler || (action->list.next && !list_empty(&action->list))))
		return -EINVAL;
	nmi_desc* desc = nmi_to_desc(type);
	SpinIrqSaveGuard guard(desc->lock);
	// PCI SERR and I/O check expect a single user.
	WARN_ON_ONCE(type == NMI_SERR && !list_empty(&desc->head));
	WARN_ON_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head));
	if (action->flags & NMI_FLAG_FIRST)
		list_add_rcu(&action->list, &desc->head);
	else
		list_add_tail_rcu(&action->list, &desc->head);
	return 0;
}

void unregister_nmi_handler(unsigned int type, const char* name)
{
	nmi_desc* desc = nmi_to_desc(type);
	nmi_action* found = nullptr;
	{
		SpinIrqSaveGuard guard(desc->lock);
		nmi_action* a;
		list_for_each_entry_rcu(a, &desc->head, list) {
			if (!strcmp(a->name, name)) {
				WARN(preempt_count() & 0xf00000, "Trying to free NMI (%s) from NMI context!\n", a->name);
				list_del_rcu(&a->list);
				found = a;
				break;
			}
		}
	}
	if (!found)
		return;
	// With one CPU and no NMI context here, no handler can still be running
	// when there is no grace-period machinery.
	synchronize_rcu();
	INIT_LIST_HEAD(&found->list);
}

void nmi_emergency_handler_set(unsigned int type, nmi_handler_t handler)
{
	nmi_desc* desc = nmi_to_desc(type);
	if (WARN_ON_ONCE(desc->emergency == handler))
		return;
	desc->emergency = handler;
}

void local_touch_nmi() { this_cpu_var(last_nmi_rip) = 0; }
void nmi_ignore_begin() { __atomic_fetch_add(&ignore_nmis, 1, __ATOMIC_RELAXED); }
void nmi_ignore_end() { __atomic_fetch_sub(&ignore_nmis, 1, __ATOMIC_RELAXED); }

// --- Dispatch ---------------------------------------------------------------

static int nmi_dispatch(unsigned int type, pt_regs* regs)
{
	nmi_desc* desc = nmi_to_desc(type);
	nmi_handler_t emergency = READ_ONCE(desc->emergency);
	if (emergency)
		return emergency(type, regs);
	// Every handler runs, even after one claimed the NMI. How long each
	// took is measured once a scheduler clock exists.
	int handled = 0;
	nmi_action* a;
	list_for_each_entry_rcu(a, &desc->head, list)
		handled += a->handler(type, regs);
	return handled;
}

static void pci_serr_error(u8 reason, pt_regs* regs)
{
	if (nmi_dispatch(NMI_SERR, regs))
		return;
	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason, smp_processor_id());
	if (panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
	outb(static_cast<u8>((reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_SERR), NMI_REASON_PORT);
}

static void io_check_error(u8 reason, pt_regs* regs)
{
	if (nmi_dispatch(NMI_IO_CHECK, regs))
		return;
	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason, smp_processor_id());
	show_regs(regs);
	if (panic_on_io_nmi)
		nmi_panic(regs, "NMI IOCK error: Not continuing");
	outb(static_cast<u8>((reason & NMI_REASON_CLEAR_MASK) | NMI_REASON_CLEAR_IOCHK), NMI_REASON_PORT);
	// About two seconds for the line to settle (19,999 x 100 us).
	for (unsigned int i = 0; i < 19999; i++)
		for (unsigned int j = 0; j < 100; j++)
			outb(0, 0x80);
	outb(static_cast<u8>(reason & 0x07), NMI_REASON_PORT);
}

static void unknown_nmi_error(u8 reason, pt_regs* regs)
{
	int handled = nmi_dispatch(NMI_UNKNOWN, regs);
	if (handled) {
		this_cpu_var(nmi_counts).unknown += static_cast<unsigned int>(handled);
		return;
	}
	this_cpu_var(nmi_counts).unknown++;
	// A storm of unknown NMIs must not drown the log.
	static rate_limit_state report_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	static rate_limit_state dazed_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (__ratelimit(&report_rs))
		pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason, smp_processor_id());
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	if (__ratelimit(&dazed_rs))
		pr_emerg("Dazed and confused, but trying to continue\n");
}

static void nmi_default_handling(pt_regs* regs)
{
	inc_irq_stat(&irq_cpu_stats::nmi_count);
	bool b2b = regs->ip == this_cpu_var(last_nmi_rip);
	if (!b2b)
		this_cpu_var(swallow_nmi) = false;
	this_cpu_var(last_nmi_rip) = regs->ip;

	int handled = nmi_dispatch(NMI_LOCAL, regs);
	this_cpu_var(nmi_counts).normal += static_cast<unsigned int>(handled);
	if (handled) {
		// The next NMI's event may already have been served.
		if (handled > 1)
			this_cpu_var(swallow_nmi) = true;
		return;
	}

	// Another CPU may hold the lock while it prepares a crash dump; the
	// crash shoot-down callback runs here once it exists.
	while (__atomic_exchange_n(&nmi_reason_lock, 1, __ATOMIC_ACQUIRE))
		asm volatile("pause");
	u8 reason = x86_get_nmi_reason();
	if (reason & NMI_REASON_MASK) {
		if (reason & NMI_REASON_SERR)
			pci_serr_error(reason, regs);
		else if (reason & NMI_REASON_IOCHK)
			io_check_error(reason, regs);
		this_cpu_var(nmi_counts).external++;
		__atomic_store_n(&nmi_reason_lock, 0, __ATOMIC_RELEASE);
		return;
	}
	__atomic_store_n(&nmi_reason_lock, 0, __ATOMIC_RELEASE);

	if (b2b && this_cpu_var(swallow_nmi)) {
		this_cpu_var(nmi_counts).swallow++;
		return;
	}
	unknown_nmi_error(reason, regs);
}

constexpr unsigned long DR7_FIXED_1 = 0x400;

extern "C" void nmi_exception(pt_regs* regs)
{
	if (this_cpu_var(nmi_state_word) != NMI_NOT_RUNNING) {
		this_cpu_var(nmi_state_word) = NMI_LATCHED;
		return;
	}
	this_cpu_var(nmi_state_word) = NMI_EXECUTING;
	this_cpu_var(nmi_cr2) = read_cr2();

	do {
		// No hardware breakpoint fires inside the handlers.
		unsigned long dr7;
		asm volatile("mov %%db7, %0" : "=r"(dr7));
		dr7 &= ~DR7_FIXED_1;
		if (dr7)
			asm volatile("mov %0, %%db7" : : "r"(DR7_FIXED_1));
		this_cpu_var(nmi_dr7) = dr7;

		irqentry_state state = nmi_enter_count(regs);
		this_cpu_var(nmi_counts).count++;
		if (!__atomic_load_n(&ignore_nmis, __ATOMIC_RELAXED))
			nmi_default_handling(regs);
		nmi_exit_count(regs, state);

		if (this_cpu_var(nmi_dr7))
			asm volatile("mov %0, %%db7" : : "r"(this_cpu_var(nmi_dr7) | DR7_FIXED_1));
		if (read_cr2() != this_cpu_var(nmi_cr2))
			asm volatile("mov %0, %%cr2" : : "r"(this_cpu_var(nmi_cr2)));
	} while (--this_cpu_var(nmi_state_word) != NMI_NOT_RUNNING);
}

} // namespace tarvo
