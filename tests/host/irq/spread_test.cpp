// Affinity spreading: which vectors are spread and managed, and how many
// vectors a request can use.
#include <gtest/gtest.h>

#include <tarvo/interrupt.h>
#include <tarvo/slab.h>

#include "tarvo_host.h"

using namespace tarvo;

namespace tarvo {
cpumask irq_default_cpus = {{0x3}}; // CPUs 0 and 1
} // namespace tarvo

namespace {

unsigned int calculator_calls;
unsigned int calculator_arg;
unsigned int calculator_sets;

void calculator(irq_spread_params* p, unsigned int spread)
{
	calculator_calls++;
	calculator_arg = spread;
	p->set_count = calculator_sets;
	for (unsigned int i = 0; i < 4 && i < calculator_sets; i++)
		p->set_size[i] = 1;
}

} // namespace

TEST(Spread, MasksTable)
{
	const struct {
		unsigned int nvecs, head, tail, sets; // sets 0: default calculator
		bool null;
		unsigned int spread_arg;
	} cases[] = {
		{5, 1, 0, 0, false, 4},
		{6, 1, 1, 0, false, 4},
		{2, 1, 1, 0, true, 0}, // nothing to spread
		{8, 1, 0, 2, false, 7}, // sets cover fewer than spread
		{8, 0, 0, 5, true, 8},	// too many sets
	};
	for (const auto& c : cases) {
		irq_spread_params p{};
		p.head_vectors = c.head;
		p.tail_vectors = c.tail;
		calculator_calls = 0;
		calculator_sets = c.sets;
		if (c.sets)
			p.set_calculator = calculator;
		long warned = tarvo_host::warnings();
		irq_affinity_entry* e = irq_spread_affinity_masks(c.nvecs, &p);
		EXPECT_EQ(e == nullptr, c.null) << c.nvecs;
		EXPECT_EQ(tarvo_host::warnings(), warned + (c.sets > 4 ? 1 : 0));
		if (c.sets) {
			EXPECT_EQ(calculator_calls, 1u);
			EXPECT_EQ(calculator_arg, c.spread_arg);
		} else {
			EXPECT_EQ(p.set_calculator, irq_spread_default_sets);
		}
		if (!e)
			continue;
		unsigned int spread_used = c.sets ? c.sets : c.nvecs - c.head - c.tail;
		cpumask covered{};
		for (unsigned int i = 0; i < c.nvecs; i++) {
			bool spread = i >= c.head && i < c.nvecs - c.tail;
			EXPECT_EQ(static_cast<bool>(e[i].is_managed), spread) << i;
			bool from_group = spread && i - c.head < spread_used;
			if (!from_group) {
				EXPECT_TRUE(cpumask_equal(&e[i].mask, &irq_default_cpus)) << i;
			} else {
				EXPECT_FALSE(cpumask_empty(&e[i].mask)) << i;
				if (!c.sets) { // the groups of one set are disjoint
					EXPECT_FALSE(cpumask_intersects(&covered, &e[i].mask)) << i;
				}
				cpumask_or(&covered, &covered, &e[i].mask);
			}
		}
		if (!c.sets) { // one set of groups covers every possible CPU
			EXPECT_TRUE(cpumask_equal(&covered, cpu_possible_mask));
		}
		kfree(e);
	}
}

TEST(Spread, VectorCount)
{
	irq_spread_params p{};
	p.head_vectors = 1;
	EXPECT_EQ(irq_spread_vector_count(2, 32, &p), 1 + std::min(num_possible_cpus(), 31u));
	EXPECT_EQ(irq_spread_vector_count(0, 32, &p), 0u); // minimum below the reserved vectors
	p.set_calculator = calculator;
	EXPECT_EQ(irq_spread_vector_count(2, 32, &p), 32u);
}
