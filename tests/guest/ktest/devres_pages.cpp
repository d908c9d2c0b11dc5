// Managed pages, per-CPU memory and formatted strings of a bound device:
// usable while it is bound, the pages given back when the driver unbinds
// or when freed early.
#include <tarvo/cpumask.h>
#include <tarvo/device.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/page.h>
#include <tarvo/percpu.h>
#include <tarvo/platform_device.h>
#include <tarvo/string.h>

#include "ktest.h"

using namespace tarvo;

namespace {

unsigned long kept, early;
int* counters;
char* label;

char* label_of(device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
char* label_of(device* dev, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char* text = devm_kvasprintf(dev, GFP_KERNEL, fmt, args);
	va_end(args);
	return text;
}

int pages_probe(platform_device* pdev)
{
	device* dev = &pdev->dev;
	kept = devm_get_free_pages(dev, GFP_KERNEL, 1);
	early = devm_get_free_pages(dev, GFP_KERNEL, 0);
	counters = static_cast<int*>(__devm_alloc_percpu(dev, sizeof(int), alignof(int)));
	label = label_of(dev, "%s-%d", "unit", 42);
	return kept && early && counters && label ? 0 : -ENOMEM;
}

platform_driver pages_driver = {pages_probe, nullptr, nullptr, {}, nullptr, false, false};

bool page_free(unsigned long addr) { return page_ref_count(virt_to_page(addr)) == 0; }

} // namespace

KTEST(devres_pages)
{
	pages_driver.driver.name = "ktest-devres-pages";
	KEXPECT(platform_driver_register(&pages_driver) == 0);
	platform_device* pdev = platform_device_register_simple("ktest-devres-pages", -1, nullptr, 0);
	KEXPECT(!IS_ERR(pdev) && pdev->dev.driver);
	if (IS_ERR(pdev) || !pdev->dev.driver)
		return;
	KEXPECT(!strcmp(label, "unit-42"));
	memset(reinterpret_cast<void*>(kept), 0xa5, 2 * 4096); // both pages are ours
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KEXPECT(*per_cpu_ptr(counters, cpu) == 0);
	KEXPECT(!page_free(kept) && !page_free(early));

	devm_free_pages(&pdev->dev, early);
	KEXPECT(page_free(early));
	platform_device_unregister(pdev); // unbinding releases the rest
	KEXPECT(page_free(kept));
	platform_driver_unregister(&pages_driver);
	pr_info("devres: managed pages, per-CPU memory and strings as expected\n");
}
