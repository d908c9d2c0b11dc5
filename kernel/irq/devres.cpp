// Device-managed requests: the handler is freed when the device goes.
#include "internal.h"

#include <tarvo/bug.h>
#include <tarvo/devres.h>
#include <tarvo/seams/device.h>

namespace tarvo {

namespace {

struct irq_devres {
	unsigned int irq;
	void* dev_id;
};

void devm_irq_release(device*, void* res)
{
	auto* dr = static_cast<irq_devres*>(res);
	(void)free_irq(dr->irq, dr->dev_id);
}

int devm_irq_match(device*, void* res, void* data)
{
	auto* a = static_cast<irq_devres*>(res);
	auto* b = static_cast<irq_devres*>(data);
	return a->irq == b->irq && a->dev_id == b->dev_id;
}

template <typename Request>
int devm_request(device* dev, unsigned int irq, const char* name, void* dev_id, Request request)
{
	auto* dr = static_cast<irq_devres*>(__devres_alloc_node(
						 devm_irq_release, sizeof(irq_devres), GFP_KERNEL, -1, "devm_irq_release"));
	if (!dr)
		return -ENOMEM;
	if (!name)
		name = dev_name(dev);
	int ret = request(name);
	if (ret < 0) {
		devres_free(dr);
		return ret;
	}
	dr->irq = irq;
	dr->dev_id = dev_id;
	devres_add(dev, dr);
	return ret;
}

} // namespace

int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			      unsigned int flags, const char* name, void* dev_id)
{
	return devm_request(dev, irq, name, dev_id, [&](const char* n) {
		return request_threaded_irq(irq, handler, thread_fn, flags, n, dev_id);
	});
}

int devm_request_any_context_irq(device* dev, unsigned int irq, irq_handler_t handler, unsigned int flags,
				 const char* name, void* dev_id)
{
	return devm_request(dev, irq, name, dev_id,
			    [&](const char* n) { return request_any_context_irq(irq, handler, flags, n, dev_id); });
}

void devm_free_irq(device* dev, unsigned int irq, void* dev_id)
{
	irq_devres match{irq, dev_id};
	WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
	(void)free_irq(irq, dev_id);
}

} // namespace tarvo
