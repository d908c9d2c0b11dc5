// The two built-in chips: "none", the chip of every line nobody set up
// (its ack reports the interrupt as bad), and "dummy", which does nothing;
// and the descriptor dump printed for bad interrupts.
#include "internal.h"

#include <tarvo/printk.h>
#include <tarvo/ratelimit.h>

namespace tarvo {

namespace {

unsigned int startup_nothing(irq_data*) { return 0; }
void nothing(irq_data*) {}

void ack_none(irq_data* d)
{
	irq_desc_dump(d->irq, desc_of(d));
	ack_bad_irq(d->irq);
}

} // namespace

irq_chip no_irq_chip = {
	.name = "none",
	.startup = startup_nothing,
	.shutdown = nothing,
	.enable = nothing,
	.disable = nothing,
	.ack = ack_none,
	.flags = IRQ_CHIP_SKIP_SET_WAKE,
};

irq_chip dummy_irq_chip = {
	.name = "dummy",
	.startup = startup_nothing,
	.shutdown = nothing,
	.enable = nothing,
	.disable = nothing,
	.ack = nothing,
	.mask = nothing,
	.unmask = nothing,
	.flags = IRQ_CHIP_SKIP_SET_WAKE,
};

void irq_desc_dump(unsigned int irq, irq_desc* desc)
{
	static rate_limit_state rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (!___ratelimit(&rs, "print_irq_desc"))
		return;

	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", static_cast<int>(irq), desc,
	       static_cast<int>(desc->depth), static_cast<int>(desc->check_count), static_cast<int>(desc->unhandled));
	printk("->handle_irq():  %p, %pS\n", reinterpret_cast<void*>(desc->flow_handler),
	       reinterpret_cast<void*>(desc->flow_handler));
	printk("->irq_data.chip(): %p, %pS\n", desc->top_data.chip, desc->top_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action)
		printk("->action->handler(): %p, %pS\n", reinterpret_cast<void*>(desc->action->handler),
		       reinterpret_cast<void*>(desc->action->handler));

	struct named_bit {
		const char* name;
		bool core; // in core_state, else in status
		u32 bit;
	};
	static constexpr named_bit bits[] = {
		{"IRQ_LEVEL", false, IRQ_LEVEL},	   {"IRQ_PER_CPU", false, IRQ_PER_CPU},
		{"IRQ_NOPROBE", false, IRQ_NOPROBE},	   {"IRQ_NOREQUEST", false, IRQ_NOREQUEST},
		{"IRQ_NOTHREAD", false, IRQ_NOTHREAD},	   {"IRQ_NOAUTOEN", false, IRQ_NOAUTOEN},
		{"IRQS_AUTODETECT", true, IRQS_AUTODETECT}, {"IRQS_REPLAY", true, IRQS_REPLAY},
		{"IRQS_WAITING", true, IRQS_WAITING},	   {"IRQS_PENDING", true, IRQS_PENDING},
	};
	for (const named_bit& b : bits)
		if ((b.core ? desc->core_state : desc->status) & b.bit)
			printk("%14s set\n", b.name);
}

} // namespace tarvo
