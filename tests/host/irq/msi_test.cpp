// The MSI core over a fake device model: descriptor store and iteration,
// per-device domains under an MSI parent, allocation results and messages.
#include "irq_fixture.h"

#include <cstring>
#include <string>
#include <utility>

#include <tarvo/devres.h>
#include <tarvo/msi.h>
#include <tarvo/seams/device.h>
#include <tarvo/seams/pci.h>
#include <tarvo/slab.h>

#include "tarvo_host.h"
#include "../../../kernel/irq/msi_internal.h"

using namespace tarvo;
using namespace irq_test;

namespace tarvo {

// The device model, as far as the MSI core uses it.
struct device {
	std::string name;
	irq_domain* msi_domain = nullptr;
	msi_device_data* msi = nullptr;
	std::vector<void*> resources;
	bool pci_msi = false;
};

} // namespace tarvo

namespace {

struct devres_header {
	dr_release_t release;
	alignas(16) char data[];
};

devres_header* header_of(void* res) { return reinterpret_cast<devres_header*>(static_cast<char*>(res) - offsetof(devres_header, data)); }

void release_all(device* dev)
{
	while (!dev->resources.empty()) {
		void* res = dev->resources.back();
		dev->resources.pop_back();
		header_of(res)->release(dev, res);
		kfree(header_of(res));
	}
}

} // namespace

namespace tarvo {

const char* dev_name(const device* dev) { return dev->name.c_str(); }
fwnode_handle* dev_fwnode(const device*) { return nullptr; }
irq_domain* dev_get_msi_domain(const device* dev) { return dev->msi_domain; }
msi_device_data* dev_msi_data(const device* dev) { return dev->msi; }
void dev_set_msi_data(device* dev, msi_device_data* data) { dev->msi = data; }
bool dev_pci_msi_enabled(const device* dev) { return dev->pci_msi; }

void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int, const char*)
{
	auto* h = static_cast<devres_header*>(kzalloc(sizeof(devres_header) + size, gfp));
	if (!h)
		return nullptr;
	h->release = release;
	return h->data;
}

void devres_add(device* dev, void* res) { dev->resources.push_back(res); }
void devres_free(void* res) { kfree(header_of(res)); }

} // namespace tarvo

namespace {

// The MSI parent: a root domain with room for `capacity` interrupts whose
// chip composes address 0xfee00000 and data = its hardware number.
struct Parent {
	unsigned int capacity;
	unsigned int used = 0;
	unsigned long next_hwirq = 0x30;
	FakeChip chip{"parent"};
	msi_parent_hooks parent_hooks{"PCI-", nullptr};
	irq_domain* domain = nullptr;
};

Parent* parent_of(irq_domain* d) { return static_cast<Parent*>(d->host_data); }

void compose(irq_data* d, msi_msg* msg)
{
	msg->address_lo = 0xfee00000;
	msg->data = static_cast<u32>(d->hwirq);
}

int parent_alloc(irq_domain* d, unsigned int virq, unsigned int nr, void*)
{
	Parent* p = parent_of(d);
	if (p->used + nr > p->capacity)
		return -ENOSPC;
	for (unsigned int i = 0; i < nr; i++)
		(void)irq_domain_set_hwirq_and_chip(d, virq + i, p->next_hwirq++, &p->chip.chip, &p->chip);
	p->used += nr;
	return 0;
}

void parent_free(irq_domain* d, unsigned int virq, unsigned int nr)
{
	parent_of(d)->used -= nr;
	irq_domain_free_irqs_common(d, virq, nr);
}

irq_domain_ops make_parent_ops()
{
	irq_domain_ops ops{};
	ops.alloc = parent_alloc;
	ops.free = parent_free;
	return ops;
}
const irq_domain_ops parent_ops = make_parent_ops();

bool accept_info(device*, irq_domain*, irq_domain*, msi_info*) { return true; }

std::vector<msi_msg> written;
void write_msg(irq_data*, msi_msg* msg) { written.push_back(*msg); }
void nothing(irq_data*) {}

// Each descriptor's first hardware number is its index times 8.
void set_desc(msi_alloc_arg* arg, msi_desc* desc)
{
	arg->desc = desc;
	arg->hwirq = desc->msi_index * 8UL;
}

struct Msi : ::testing::Test {
	Parent parent{};
	device dev;
	msi_domain_template tmpl{};

	void make(unsigned int capacity, u32 bus_token = DOMAIN_BUS_PCI_MSI)
	{
		parent.capacity = capacity;
		parent.chip.chip.compose_msi_msg = compose;
		parent.parent_hooks.init_dev_msi_info = accept_info;
		parent.domain = irq_domain_create_hierarchy(nullptr, IRQ_DOMAIN_FLAG_MSI_PARENT, 0, nullptr, &parent_ops,
							    &parent);
		ASSERT_NE(parent.domain, nullptr);
		parent.domain->msi_parent = &parent.parent_hooks;
		dev.name = "0000:00:04.0";
		dev.msi_domain = parent.domain;

		std::strcpy(tmpl.name, "MSI");
		tmpl.chip.name = "MSI";
		tmpl.chip.mask = nothing;
		tmpl.chip.unmask = nothing;
		tmpl.chip.write_msi_msg = write_msg;
		tmpl.hooks.set_desc = set_desc;
		tmpl.info.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_ACTIVATE_EARLY;
		tmpl.info.bus_token = bus_token;
		tmpl.info.handler = handle_edge_irq;
		tmpl.info.handler_name = "edge";
		ASSERT_TRUE(msi_create_device_domain(&dev, 0, &tmpl, 64, nullptr, nullptr));
		written.clear();
	}

	void insert(unsigned int index, unsigned int nvec = 1)
	{
		msi_desc t{};
		t.nvec_used = nvec;
		t.msi_index = static_cast<u16>(index);
		t.pci.msi_attrib = MSI_ATTRIB_IS_MSIX;
		msi_lock_descs(&dev);
		EXPECT_EQ(msi_insert_desc_copy(&dev, 0, &t), 0);
		msi_unlock_descs(&dev);
	}

	msi_desc* at(unsigned int index) { return static_cast<msi_desc*>(xa_load(&dev.msi->store, index)); }

	void TearDown() override
	{
		msi_domain_free_irqs_all(&dev, 0);
		msi_lock_descs(&dev);
		msi_descs_free(&dev, 0, 0, 63);
		msi_unlock_descs(&dev);
		release_all(&dev);
		EXPECT_EQ(dev.msi, nullptr);
		irq_domain_remove(parent.domain);
		tarvo_host::rcu_drain();
	}
};

} // namespace

TEST_F(Msi, DeviceDomainAllocationAndMessages)
{
	make(16);
	irq_domain* domain = dev.msi->domain;
	ASSERT_NE(domain, nullptr);
	EXPECT_STREQ(domain->name, "PCI-MSI-0000:00:04.0-3");
	for (unsigned int i = 0; i < 3; i++)
		insert(i);
	ASSERT_EQ(msi_domain_alloc_irqs_range(&dev, 0, 0, 2), 0);
	for (unsigned int i = 0; i < 3; i++) {
		msi_desc* d = at(i);
		ASSERT_NE(d->irq, 0u);
		EXPECT_EQ(msi_domain_get_virq(&dev, 0, i), d->irq);
		EXPECT_EQ(irq_find_mapping(domain, i * 8), d->irq);
		EXPECT_EQ(irq_get_irq_data(d->irq)->common->msi_descriptor, d);
		EXPECT_TRUE(irq_state_test(irq_get_irq_data(d->irq), IRQ_STATE_ACTIVATED));
	}
	// Each activation wrote its message (the parent composed it).
	ASSERT_EQ(written.size(), 3u);
	EXPECT_EQ(written[0].address_lo, 0xfee00000u);
	EXPECT_EQ(written[1].data, written[0].data + 1);

	// Moving an interrupt writes the new message; a controller that cannot
	// move from process context gets a deferred move instead.
	cpumask one{};
	cpumask_set_cpu(1, &one);
	written.clear();
	EXPECT_EQ(irq_set_affinity(at(1)->irq, &one), 0);
	EXPECT_EQ(written.size(), 0u);
	EXPECT_TRUE(irq_state_test(irq_get_irq_data(at(1)->irq), IRQ_STATE_MOVE_PENDING));
	irq_set_status_flags(at(0)->irq, IRQ_MOVE_IN_PROCESS);
	EXPECT_EQ(irq_set_affinity(at(0)->irq, &one), 0);
	EXPECT_EQ(written.size(), 1u);

	msi_domain_free_irqs_all(&dev, 0);
	for (unsigned int i = 0; i < 3; i++)
		EXPECT_EQ(at(i)->irq, 0u);
	EXPECT_EQ(parent.used, 0u);
}

TEST_F(Msi, IterationFilters)
{
	make(16);
	for (unsigned int i : {2u, 5u, 9u})
		insert(i);
	ASSERT_EQ(msi_domain_alloc_irqs_range(&dev, 0, 5, 5), 0);
	msi_lock_descs(&dev);
	std::vector<unsigned int> all, free_ones, used;
	for (msi_desc* d = msi_domain_first_desc(&dev, 0, msi_desc_filter::all); d; d = msi_next_desc(&dev, 0, msi_desc_filter::all))
		all.push_back(d->msi_index);
	for (msi_desc* d = msi_domain_first_desc(&dev, 0, msi_desc_filter::not_associated); d;
	     d = msi_next_desc(&dev, 0, msi_desc_filter::not_associated))
		free_ones.push_back(d->msi_index);
	for (msi_desc* d = msi_domain_first_desc(&dev, 0, msi_desc_filter::associated); d;
	     d = msi_next_desc(&dev, 0, msi_desc_filter::associated))
		used.push_back(d->msi_index);
	EXPECT_EQ(all, (std::vector<unsigned int>{2, 5, 9}));
	EXPECT_EQ(free_ones, (std::vector<unsigned int>{2, 9}));
	EXPECT_EQ(used, (std::vector<unsigned int>{5}));
	// A cursor at the last index ends the walk without searching.
	dev.msi->iter_index = MSI_MAX_INDEX;
	EXPECT_EQ(msi_next_desc(&dev, 0, msi_desc_filter::all), nullptr);
	msi_unlock_descs(&dev);
}

TEST_F(Msi, MultiVectorMsiAnswersPerVector)
{
	make(16);
	dev.pci_msi = true;
	insert(0, 4);
	ASSERT_EQ(msi_domain_alloc_irqs_range(&dev, 0, 0, 0), 0);
	unsigned int irq = at(0)->irq;
	EXPECT_EQ(msi_domain_get_virq(&dev, 0, 3), irq + 3);
	EXPECT_EQ(msi_domain_get_virq(&dev, 0, 4), 0u);
}

TEST_F(Msi, RangeAndIndexChecks)
{
	make(16);
	long warned = tarvo_host::warnings();
	msi_lock_descs(&dev);
	EXPECT_EQ(msi_alloc_range_locked(&dev, 0, 3, 2), -EINVAL);
	EXPECT_EQ(msi_alloc_range_locked(&dev, 0, 0, 64), -EINVAL); // last == domain size
	msi_unlock_descs(&dev);
	EXPECT_EQ(tarvo_host::warnings(), warned + 2);

	// Index 64 is beyond this domain's 64 entries: refused, and freed.
	msi_desc* d = msi_desc_create(&dev, 1, nullptr);
	msi_lock_descs(&dev);
	EXPECT_EQ(msi_desc_insert(&dev, d, 64), -ERANGE);
	msi_unlock_descs(&dev);
}

// PCI MSI tells a caller that may retry with fewer vectors.
TEST_F(Msi, AllocationFailureResults)
{
	make(3);
	insert(0, 4);
	EXPECT_EQ(msi_domain_alloc_irqs_range(&dev, 0, 0, 0), 1);
	EXPECT_EQ(at(0)->irq, 0u);
	msi_lock_descs(&dev);
	msi_descs_free(&dev, 0, 0, 0);
	msi_unlock_descs(&dev);

	parent.capacity = 2;
	for (unsigned int i = 0; i < 3; i++)
		insert(i);
	EXPECT_EQ(msi_domain_alloc_irqs_range(&dev, 0, 0, 2), 2);
	for (unsigned int i = 0; i < 3; i++)
		EXPECT_EQ(at(i)->irq, 0u); // the range was freed
	EXPECT_EQ(parent.used, 0u);
}
