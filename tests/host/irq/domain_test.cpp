// Interrupt domains: flat and hierarchical mappings, the reverse maps,
// lookups by firmware specification, hierarchy checks, activation order,
// push and pop.
#include "irq_fixture.h"

#include <tarvo/err.h>
#include <tarvo/string.h>

#include "tarvo_host.h"

using namespace tarvo;
using namespace irq_test;

namespace {

// What the test domains' hooks did, in order.
std::vector<std::string> hook_log;

std::string hooks()
{
	std::string s;
	for (const auto& h : hook_log)
		s += (s.empty() ? "" : " ") + h;
	return s;
}

struct TestDomainData {
	const char* tag;
	FakeChip* chip;	      // chip set on each level; null leaves it unset
	bool set_marker;      // set the not-connected marker instead
	int activate_result;  // what activate answers
	bool own_level_only = false; // pushed on top: the levels below exist
};

TestDomainData* data_of(irq_domain* d) { return static_cast<TestDomainData*>(d->host_data); }

int hier_alloc(irq_domain* d, unsigned int virq, unsigned int nr, void* arg)
{
	TestDomainData* td = data_of(d);
	hook_log.push_back(std::string("alloc:") + td->tag);
	if (d->parent && !td->own_level_only) {
		int ret = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
		if (ret)
			return ret;
	}
	auto* fwspec = static_cast<irq_fwspec*>(arg);
	for (unsigned int i = 0; i < nr; i++) {
		if (td->set_marker) {
			(void)irq_domain_disconnect_hierarchy(d, virq + i);
			continue;
		}
		if (td->chip)
			(void)irq_domain_set_hwirq_and_chip(d, virq + i, fwspec ? fwspec->param[0] + i : 0,
							   &td->chip->chip, td->chip);
		else
			irq_domain_get_irq_data(d, virq + i)->chip = nullptr;
	}
	return 0;
}

void hier_free(irq_domain* d, unsigned int virq, unsigned int nr)
{
	hook_log.push_back(std::string("free:") + data_of(d)->tag);
	if (!data_of(d)->own_level_only) {
		irq_domain_free_irqs_common(d, virq, nr);
		return;
	}
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_reset_irq_data(irq_domain_get_irq_data(d, virq + i));
}

int hier_activate(irq_domain* d, irq_data*, bool)
{
	hook_log.push_back(std::string("activate:") + data_of(d)->tag);
	return data_of(d)->activate_result;
}

void hier_deactivate(irq_domain* d, irq_data*) { hook_log.push_back(std::string("deactivate:") + data_of(d)->tag); }

const irq_domain_ops hier_ops = {
	.translate = irq_domain_translate_onecell,
};

irq_domain_ops make_hier_ops()
{
	irq_domain_ops ops{};
	ops.alloc = hier_alloc;
	ops.free = hier_free;
	ops.activate = hier_activate;
	ops.deactivate = hier_deactivate;
	ops.translate = irq_domain_translate_onecell;
	return ops;
}
const irq_domain_ops hierarchy_ops = make_hier_ops();

int flat_map(irq_domain* d, unsigned int virq, unsigned long hwirq)
{
	auto* chip = static_cast<FakeChip*>(d->host_data);
	irq_set_chip_and_handler(virq, &chip->chip, handle_edge_irq);
	(void)irq_set_chip_data(virq, chip);
	return 0;
}

irq_domain_ops make_flat_ops()
{
	irq_domain_ops ops{};
	ops.map = flat_map;
	ops.xlate = irq_domain_xlate_onetwocell;
	return ops;
}
const irq_domain_ops flat_ops = make_flat_ops();

// Three domains, root first; freed in reverse.
struct Hierarchy {
	FakeChip chips[3];
	TestDomainData data[3] = {{"root", &chips[0], false, 0}, {"mid", &chips[1], false, 0},
				  {"top", &chips[2], false, 0}};
	irq_domain* domains[3] = {};
	Hierarchy(unsigned int top_size = 0)
	{
		hook_log.clear();
		for (int i = 0; i < 3; i++) {
			domains[i] = irq_domain_create_hierarchy(i ? domains[i - 1] : nullptr, 0, i == 2 ? top_size : 0,
								 nullptr, &hierarchy_ops, &data[i]);
			EXPECT_NE(domains[i], nullptr);
		}
	}
	~Hierarchy()
	{
		for (int i = 2; i >= 0; i--)
			irq_domain_remove(domains[i]);
	}
	int alloc(u32 hwirq, unsigned int nr = 1)
	{
		irq_fwspec spec{nullptr, 1, {hwirq}};
		return irq_domain_alloc_irqs(domains[2], nr, -1, &spec);
	}
};

unsigned int first_free_number()
{
	unsigned int n = 1;
	while (irq_desc_lookup(n))
		n++;
	return n;
}

} // namespace

TEST(Domain, HierarchyLevelsAndReverseMaps)
{
	Hierarchy h;
	EXPECT_EQ(h.domains[2]->hwirq_max, 0xffffffffUL); // size 0: every mapping in the tree
	EXPECT_EQ(h.domains[2]->root, h.domains[0]);
	int virq = h.alloc(5000, 2);
	ASSERT_GT(virq, 0);
	EXPECT_EQ(hooks(), "alloc:top alloc:mid alloc:root");
	for (unsigned int i = 0; i < 2; i++) {
		unsigned int found = 0;
		EXPECT_EQ(__irq_resolve_mapping(h.domains[2], 5000 + i, &found), irq_desc_lookup(virq + i));
		EXPECT_EQ(found, virq + i);
		EXPECT_EQ(irq_find_mapping(h.domains[0], 5000 + i), virq + i);
		irq_data* mid = irq_domain_get_irq_data(h.domains[1], virq + i);
		ASSERT_NE(mid, nullptr);
		EXPECT_EQ(mid->chip, &h.chips[1].chip);
		EXPECT_EQ(mid->common, irq_get_irq_data(virq + i)->common);
	}
	EXPECT_EQ(h.domains[1]->mapped_count, 2u);
	EXPECT_FALSE(irq_check_status_bit(virq, IRQ_NOREQUEST));

	hook_log.clear();
	irq_domain_free_irqs(virq, 2);
	EXPECT_EQ(hooks(), "free:top free:mid free:root free:top free:mid free:root");
	EXPECT_EQ(irq_find_mapping(h.domains[2], 5000), 0u);
	EXPECT_EQ(h.domains[1]->mapped_count, 0u);
	EXPECT_EQ(irq_desc_lookup(virq), nullptr);
	tarvo_host::rcu_drain();
}

// A level left without a chip above a real one is a broken hierarchy: the
// allocation fails and leaves nothing behind; a not-connected marker trims
// the hierarchy there instead.
TEST(Domain, HierarchyShapeIsChecked)
{
	{
		Hierarchy h;
		h.data[1].chip = nullptr;
		unsigned int expect_next = first_free_number();
		LogCapture log;
		EXPECT_EQ(h.alloc(7), -EINVAL);
		EXPECT_EQ(hooks(), "alloc:top alloc:mid alloc:root free:top free:mid free:root");
		EXPECT_EQ(irq_desc_lookup(expect_next), nullptr);
		EXPECT_EQ(h.domains[0]->mapped_count, 0u);
	}
	{
		Hierarchy h;
		h.data[1].set_marker = true;
		h.data[0].chip = nullptr;
		LogCapture log;
		int virq = h.alloc(8);
		ASSERT_GT(virq, 0);
		EXPECT_TRUE(log.contains("irq: IRQ" + std::to_string(virq) + ": trimming hierarchy from")) << log.text();
		EXPECT_EQ(irq_get_irq_data(virq)->parent, nullptr);
		EXPECT_EQ(h.domains[1]->mapped_count, 0u);
		EXPECT_EQ(irq_find_mapping(h.domains[2], 8), static_cast<unsigned int>(virq));
		irq_domain_free_irqs(virq, 1);
	}
	tarvo_host::rcu_drain();
}

// Activation runs root first; a failing level undoes the levels below it.
TEST(Domain, ActivationOrder)
{
	Hierarchy h;
	int virq = h.alloc(9);
	irq_data* top = irq_get_irq_data(virq);
	hook_log.clear();
	EXPECT_EQ(irq_domain_activate_levels(top, false), 0);
	EXPECT_EQ(hooks(), "activate:root activate:mid activate:top");
	EXPECT_EQ(irq_domain_activate_levels(top, false), 0); // already active: nothing
	hook_log.clear();
	irq_domain_deactivate_levels(top);
	EXPECT_EQ(hooks(), "deactivate:top deactivate:mid deactivate:root");

	h.data[2].activate_result = -ENOSPC;
	hook_log.clear();
	EXPECT_EQ(irq_domain_activate_levels(top, false), -ENOSPC);
	EXPECT_EQ(hooks(), "activate:root activate:mid activate:top deactivate:mid deactivate:root");
	EXPECT_FALSE(irq_state_test(top, IRQ_STATE_ACTIVATED));
	irq_domain_free_irqs(virq, 1);
	tarvo_host::rcu_drain();
}

TEST(Domain, PushAndPop)
{
	Hierarchy h;
	int virq = h.alloc(11);
	FakeChip extra_chip;
	TestDomainData extra{"extra", &extra_chip, false, 0, true};
	irq_domain* extra_domain =
		irq_domain_create_hierarchy(h.domains[2], 0, 0, nullptr, &hierarchy_ops, &extra);
	irq_fwspec spec{nullptr, 1, {77}};
	ASSERT_EQ(irq_domain_push_irq(extra_domain, virq, &spec), 0);
	irq_data* top = irq_get_irq_data(virq);
	EXPECT_EQ(top->domain, extra_domain);
	EXPECT_EQ(top->parent->domain, h.domains[2]);
	EXPECT_EQ(irq_find_mapping(extra_domain, 77), static_cast<unsigned int>(virq));
	// The old top's reverse entry follows it to its new record.
	EXPECT_EQ(irq_domain_get_irq_data(h.domains[2], virq)->hwirq, 11u);
	EXPECT_EQ(irq_find_mapping(h.domains[2], 11), static_cast<unsigned int>(virq));

	hook_log.clear();
	ASSERT_EQ(irq_domain_pop_irq(extra_domain, virq), 0);
	EXPECT_EQ(hooks(), "free:extra");
	EXPECT_EQ(irq_get_irq_data(virq)->domain, h.domains[2]);
	EXPECT_EQ(irq_find_mapping(extra_domain, 77), 0u);
	EXPECT_EQ(irq_find_mapping(h.domains[2], 11), static_cast<unsigned int>(virq));
	irq_domain_free_irqs(virq, 1);
	irq_domain_remove(extra_domain);
	tarvo_host::rcu_drain();
}

// Lookups take the newest domain that serves the node and token.
TEST(Domain, FwspecLookupAndMapping)
{
	fwnode_handle* node = irq_domain_alloc_named_fwnode("CTRL");
	ASSERT_NE(node, nullptr);
	FakeChip chip;
	irq_domain* older = irq_domain_create_simple(node, 32, 0, &flat_ops, &chip);
	irq_domain* newer = irq_domain_create_simple(node, 32, 0, &flat_ops, &chip);
	EXPECT_STREQ(older->name, "CTRL");
	irq_fwspec spec{node, 2, {5, IRQ_TYPE_EDGE_RISING}};
	EXPECT_EQ(irq_find_matching_fwspec(&spec, DOMAIN_BUS_ANY), newer);

	unsigned int virq = irq_create_fwspec_mapping(&spec);
	ASSERT_GT(virq, 0u);
	EXPECT_EQ(irq_find_mapping(newer, 5), virq);
	EXPECT_EQ(irq_state_trigger_type(irq_get_irq_data(virq)), IRQ_TYPE_EDGE_RISING);
	EXPECT_FALSE(irq_check_status_bit(virq, IRQ_NOREQUEST));

	// Mapped again without a type: the same number, the type untouched.
	irq_fwspec plain{node, 1, {5}};
	EXPECT_EQ(irq_create_fwspec_mapping(&plain), virq);
	EXPECT_EQ(irq_state_trigger_type(irq_get_irq_data(virq)), IRQ_TYPE_EDGE_RISING);
	// Mapped again with another type: refused.
	irq_fwspec other{node, 2, {5, IRQ_TYPE_LEVEL_HIGH}};
	LogCapture log;
	EXPECT_EQ(irq_create_fwspec_mapping(&other), 0u);
	EXPECT_TRUE(log.contains("irq: type mismatch, failed to map hwirq-5 for <no-node>!")) << log.text();

	irq_dispose_mapping(virq);
	EXPECT_EQ(irq_find_mapping(newer, 5), 0u);
	EXPECT_EQ(irq_desc_lookup(virq), nullptr);
	irq_domain_remove(newer);
	irq_domain_remove(older);
	irq_domain_free_fwnode(node);
	tarvo_host::rcu_drain();
}

// A flat mapping's number is searched from hwirq modulo nr_irqs, raised to 1.
TEST(Domain, MappingSearchHint)
{
	FakeChip chip;
	irq_domain_spec spec{};
	spec.hwirq_max = ~0UL;
	spec.ops = &flat_ops;
	spec.host_data = &chip;
	irq_domain* d = irq_domain_instantiate(&spec);
	ASSERT_FALSE(IS_ERR(d));
	unsigned int expect = first_free_number();
	unsigned int virq = irq_create_mapping(d, static_cast<unsigned long>(nr_irqs) * 3);
	EXPECT_EQ(virq, expect);
	unsigned int near = irq_create_mapping(d, 20000);
	EXPECT_GE(near, 20000u);
	EXPECT_EQ(irq_create_mapping(d, 20000), near); // existing mapping
	irq_dispose_mapping(virq);
	irq_dispose_mapping(near);
	EXPECT_TRUE(xa_empty(&d->hwirq_tree));
	irq_domain_remove(d);
	tarvo_host::rcu_drain();
}

TEST(Domain, NamesAndTokens)
{
	irq_domain_spec spec{};
	spec.ops = &flat_ops;
	irq_domain* d = irq_domain_instantiate(&spec);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_EQ(std::string(d->name).rfind("unknown-", 0), 0u);
	std::string base = d->name;
	irq_domain_update_bus_token(d, 3);
	irq_domain_update_bus_token(d, 4);
	EXPECT_EQ(std::string(d->name), base + "-3-4");
	irq_domain_remove(d);

	phys_addr_t pa = 0xfec00000;
	fwnode_handle* node = irq_domain_alloc_fwnode(&pa);
	spec.fwnode = node;
	spec.bus_token = DOMAIN_BUS_WIRED;
	d = irq_domain_instantiate(&spec);
	EXPECT_STREQ(d->name, "irqchip@0x00000000fec00000-1");
	irq_domain_remove(d);
	irq_domain_free_fwnode(node);

	spec = irq_domain_spec{};
	spec.direct_limit = 4;
	long warned = tarvo_host::warnings();
	EXPECT_EQ(PTR_ERR(irq_domain_instantiate(&spec)), -EINVAL);
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
}

// The legacy creator associates its whole range at once.
TEST(Domain, LegacyAssociatesRange)
{
	FakeChip chip;
	int base = irq_alloc_descs(-1, 1, 4, -1);
	ASSERT_GT(base, 0);
	irq_domain* d = irq_domain_create_legacy(nullptr, 4, base, 0, &flat_ops, &chip);
	ASSERT_NE(d, nullptr);
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(irq_find_mapping(d, i), base + i);
	EXPECT_EQ(d->mapped_count, 4u);
	LogCapture log;
	long warned = tarvo_host::warnings();
	EXPECT_EQ(irq_domain_associate(d, base, 9), -EINVAL); // beyond hwirq_max
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
	for (unsigned int i = 0; i < 4; i++)
		irq_dispose_mapping(base + i);
	irq_domain_remove(d);
	tarvo_host::rcu_drain();
}
