// Wake-up configuration of a line and its controller line state.
#include "internal.h"

#include <tarvo/bug.h>

namespace tarvo {

static int chip_set_wake(irq_desc* desc, unsigned int on)
{
	irq_chip* chip = desc_chip(desc);
	if (chip->flags & IRQ_CHIP_SKIP_SET_WAKE)
		return 0;
	return chip->set_wake ? chip->set_wake(&desc->top_data, on) : -ENXIO;
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	unsigned long flags;
	irq_desc* desc = irq_desc_get_locked(irq, &flags, true, IRQ_GET_DESC_CHECK_KIND);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	if (desc->core_state & IRQS_IS_NMI) {
		ret = -EINVAL;
	} else if (on) {
		if (desc->wake_depth++ == 0) {
			ret = chip_set_wake(desc, on);
			if (ret)
				desc->wake_depth = 0;
			else
				desc_state_set(desc, IRQ_STATE_WAKEUP);
		}
	} else if (desc->wake_depth == 0) {
		WARN(true, "Unbalanced IRQ %d wake disable\n", static_cast<int>(irq));
	} else if (--desc->wake_depth == 0) {
		ret = chip_set_wake(desc, on);
		if (ret)
			desc->wake_depth = 1;
		else
			desc_state_clear(desc, IRQ_STATE_WAKEUP);
	}
	irq_desc_put_locked(desc, flags, true);
	return ret;
}

// The first level, from the top towards the root, whose chip has the
// operation; -ENODEV for a level without chip, -EINVAL when none has it.
template <typename Op>
static int line_state_call(unsigned int irq, Op op, bool (*has)(const irq_chip*))
{
	unsigned long flags;
	irq_desc* desc = irq_desc_get_locked(irq, &flags, true, 0);
	if (!desc)
		return -EINVAL;
	int ret = -EINVAL;
	for (irq_data* d = &desc->top_data; d; d = d->parent) {
		if (WARN_ON_ONCE(!d->chip)) {
			ret = -ENODEV;
			break;
		}
		if (has(d->chip)) {
			ret = op(d);
			break;
		}
	}
	irq_desc_put_locked(desc, flags, true);
	return ret;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool* state)
{
	return line_state_call(
		irq, [&](irq_data* d) { return d->chip->get_irqchip_state(d, which, state); },
		[](const irq_chip* c) { return c->get_irqchip_state != nullptr; });
}

int irq_set_irqchip_state(unsigned int irq, int which, bool value)
{
	return line_state_call(
		irq, [&](irq_data* d) { return d->chip->set_irqchip_state(d, which, value); },
		[](const irq_chip* c) { return c->set_irqchip_state != nullptr; });
}

} // namespace tarvo
