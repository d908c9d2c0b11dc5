// Managed whole pages and per-CPU memory: each allocation has a record in
// the device's resources that frees it when they are released.
#include <tarvo/bug.h>
#include <tarvo/device.h>
#include <tarvo/gfp.h>
#include <tarvo/percpu.h>

namespace tarvo {

namespace {

struct pages_record {
	unsigned long addr;
	unsigned int order;
};

void devm_pages_release(device*, void* res)
{
	auto* r = static_cast<pages_record*>(res);
	free_pages(r->addr, r->order);
}

int same_pages(device*, void* res, void* addr)
{
	return static_cast<pages_record*>(res)->addr == reinterpret_cast<unsigned long>(addr);
}

void devm_percpu_release(device*, void* res) { free_percpu(*static_cast<void**>(res)); }

int same_percpu(device*, void* res, void* pdata) { return *static_cast<void**>(res) == pdata; }

} // namespace

unsigned long devm_get_free_pages(device* dev, gfp_t gfp, unsigned int order)
{
	const unsigned long addr = __get_free_pages(gfp, order);
	if (!addr)
		return 0;
	auto* r = static_cast<pages_record*>(
		__devres_alloc_node(devm_pages_release, sizeof(pages_record), GFP_KERNEL, -1, "devm_pages_release"));
	if (!r) {
		free_pages(addr, order);
		return 0;
	}
	r->addr = addr;
	r->order = order;
	devres_add(dev, r);
	return addr;
}

void devm_free_pages(device* dev, unsigned long addr)
{
	WARN_ON(devres_release(dev, devm_pages_release, same_pages, reinterpret_cast<void*>(addr)));
}

void* __devm_alloc_percpu(device* dev, size_t size, size_t align)
{
	void* pdata = __alloc_percpu_gfp(size, align, GFP_KERNEL);
	if (!pdata)
		return nullptr;
	auto* r = static_cast<void**>(
		__devres_alloc_node(devm_percpu_release, sizeof(void*), GFP_KERNEL, -1, "devm_percpu_release"));
	if (!r) {
		free_percpu(pdata);
		return nullptr;
	}
	*r = pdata;
	devres_add(dev, r);
	return pdata;
}

void devm_free_percpu(device* dev, void* pdata)
{
	WARN_ON(devres_release(dev, devm_percpu_release, same_percpu, pdata));
}

} // namespace tarvo
