// What the interrupt tests share: an interrupt taken straight from the
// vector domain (as an MSI or a test source would), with its edge flow
// handler and a handler requested on it.
#pragma once

#include <asm/hw_irq.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqdomain.h>

namespace tarvo::ktest {

// The interrupt number, or a negative error (reported by the caller).
inline int vector_irq_request(u32 type, irq_handler_t handler, const char* name, void* dev)
{
	x86_alloc_info info;
	x86_alloc_info_init(&info, nullptr);
	info.type = type;
	int virq = irq_domain_alloc_irqs(x86_vector_domain, 1, -1, &info);
	if (virq <= 0)
		return virq ? virq : -1;
	irq_set_handler(static_cast<unsigned int>(virq), handle_edge_irq);
	int err = request_irq(static_cast<unsigned int>(virq), handler, 0, name, dev);
	if (err) {
		irq_domain_free_irqs(static_cast<unsigned int>(virq), 1);
		return err;
	}
	return virq;
}

inline void vector_irq_release(int virq, void* dev)
{
	(void)free_irq(static_cast<unsigned int>(virq), dev);
	irq_domain_free_irqs(static_cast<unsigned int>(virq), 1);
}

} // namespace tarvo::ktest
