// DMA pools on a test platform device: the creation rules, block sizes and
// boundaries, bus addresses, zeroing, the device's "pools" file while it
// has pools, a busy pool at destruction, and a managed pool that goes when
// its driver unbinds.
#include <tarvo/dmapool.h>
#include <tarvo/errno.h>
#include <tarvo/gfp.h>
#include <tarvo/page.h>
#include <tarvo/platform_device.h>
#include <tarvo/printk.h>
#include <tarvo/string.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

constexpr const char* pools_path = "/sys/devices/platform/ktest-dmapool.0/pools";

bool pools_text_is(const char* want)
{
	static char buf[512];
	const ssize_t n = read_text(pools_path, buf, sizeof(buf));
	const bool ok = n >= 0 && strcmp(buf, want) == 0;
	if (!ok)
		pr_info("dmapool: pools holds \"%s\" (%zd), not \"%s\"\n", n >= 0 ? buf : "", n, want);
	return ok;
}

bool pools_file_gone()
{
	char buf[8];
	return read_text(pools_path, buf, sizeof(buf)) == -ENOENT;
}

void creation_rules(device* dev)
{
	struct {
		const char* what;
		device* dev;
		size_t size, align, boundary;
	} refused[] = {
		{"no device", nullptr, 64, 0, 0},
		{"size 0", dev, 0, 0, 0},
		{"size above 2^31 - 1", dev, 0x80000000ul, 0, 0},
		{"alignment not a power of two", dev, 64, 24, 0},
		{"boundary below the size", dev, 64, 8, 32},
		{"boundary not a power of two", dev, 64, 8, 96},
	};
	for (auto& r : refused) {
		dma_pool* p = dma_pool_create("refused", r.dev, r.size, r.align, r.boundary);
		if (p)
			pr_info("dmapool: created with %s\n", r.what);
		KEXPECT(p == nullptr);
	}
	KEXPECT(pools_file_gone());
}

void blocks_and_counts(device* dev)
{
	// 24-byte blocks, 170 to a page; the name is cut to 31 characters.
	dma_pool* p = dma_pool_create("ktest-pool-24-with-a-long-name-cut-here", dev, 24, 8, 0);
	KEXPECT(p != nullptr);
	dma_addr_t bus = 0;
	auto* a = static_cast<unsigned char*>(dma_pool_alloc(p, GFP_KERNEL, &bus));
	KEXPECT(a && bus == virt_to_phys(a));
	KEXPECT(pools_text_is("poolinfo - 0.1\nktest-pool-24-with-a-long-name-    1  170   24  1\n"));
	dma_addr_t bus_b = 0;
	auto* b = static_cast<unsigned char*>(dma_pool_alloc(p, GFP_KERNEL, &bus_b));
	KEXPECT(b == a + 24 && bus_b == bus + 24);
	// Freed blocks come back first, zeroed on request.
	memset(b, 0xff, 24);
	dma_pool_free(p, b, bus_b);
	dma_addr_t bus_c = 0;
	auto* c = static_cast<unsigned char*>(dma_pool_alloc(p, GFP_KERNEL | __GFP_ZERO, &bus_c));
	KEXPECT(c == b && bus_c == bus_b);
	bool zero = true;
	for (int i = 0; i < 24 && c; i++)
		zero = zero && c[i] == 0;
	KEXPECT(zero);

	// 48-byte blocks never cross 64: they start 64 apart.
	dma_pool* q = dma_pool_create("ktest-pool-48", dev, 48, 0, 64);
	KEXPECT(q != nullptr);
	dma_addr_t qb[3];
	char* qa[3];
	for (int i = 0; i < 3; i++)
		qa[i] = static_cast<char*>(dma_pool_alloc(q, GFP_KERNEL, &qb[i]));
	KEXPECT(qa[1] == qa[0] + 64 && qa[2] == qa[0] + 128 && qb[2] == qb[0] + 128);
	KEXPECT(pools_text_is("poolinfo - 0.1\nktest-pool-48       3   64   48  1\n"
			      "ktest-pool-24-with-a-long-name-    2  170   24  1\n"));
	for (int i = 0; i < 3; i++)
		dma_pool_free(q, qa[i], qb[i]);
	dma_pool_destroy(q);
	dma_pool_free(p, a, bus);
	dma_pool_free(p, c, bus_c);
	dma_pool_destroy(p);
	KEXPECT(pools_file_gone());
	dma_pool_destroy(nullptr);
}

void busy_destroy(device* dev)
{
	// A block still out: reported, and its buffer stays allocated.
	dma_pool* p = dma_pool_create("ktest-busy", dev, 256, 0, 0);
	dma_addr_t bus;
	void* block = p ? dma_pool_alloc(p, GFP_KERNEL, &bus) : nullptr;
	KEXPECT(block != nullptr);
	dma_pool_destroy(p);
	KEXPECT(pools_file_gone());
	memset(block, 0x5a, 256); // still the caller's
}

int probes;
dma_pool* managed;

int managed_probe(platform_device* pdev)
{
	probes++;
	managed = dmam_pool_create("ktest-managed", &pdev->dev, 64, 64, 0);
	return managed ? 0 : -ENOMEM;
}

platform_driver managed_driver = {managed_probe, nullptr, nullptr, {}, nullptr, false, false};

void managed_pools(platform_device* pdev)
{
	managed_driver.driver.name = "ktest-dmapool";
	KEXPECT(platform_driver_register(&managed_driver) == 0);
	KEXPECT(probes == 1 && managed != nullptr);
	KEXPECT(pools_text_is("poolinfo - 0.1\nktest-managed       0    0   64  0\n"));
	dmam_pool_destroy(managed);
	KEXPECT(pools_file_gone());
	// Made again, and released by the unbind.
	managed = dmam_pool_create("ktest-managed", &pdev->dev, 64, 64, 0);
	KEXPECT(managed != nullptr);
	KEXPECT(write_text("/sys/bus/platform/drivers/ktest-dmapool/unbind", "ktest-dmapool.0") == 15);
	KEXPECT(pools_file_gone());
	platform_driver_unregister(&managed_driver);
}

} // namespace

KTEST(dmapool)
{
	KEXPECT(mount_sysfs_on_sys());
	platform_device* pdev = platform_device_alloc("ktest-dmapool", 0);
	KEXPECT(pdev && platform_device_add(pdev) == 0);
	if (!pdev)
		return;
	creation_rules(&pdev->dev);
	blocks_and_counts(&pdev->dev);
	busy_destroy(&pdev->dev);
	managed_pools(pdev);
	platform_device_unregister(pdev);
	pr_info("dmapool: pools, blocks, boundaries and the pools file as expected\n");
}
