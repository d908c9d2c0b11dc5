// The vector domain over the interrupt core and the bit matrix, with CPUs
// played by the test: reservation until activation, the spread of
// unmanaged vectors, moves and the cleanup of old vectors, refusals while
// a move is unfinished, moves off an offline CPU, managed interrupts, the
// CPU-offline check, and release.
#include <gtest/gtest.h>

#include <vector>

#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <tarvo/irq_matrix.h>
#include <tarvo/irqdesc.h>
#include <tarvo/irqdomain.h>

#include "irq_fixture.h"
#include "tarvo_host.h"
#include "vector_host_support.h"

using namespace tarvo;

namespace {

constexpr unsigned int CPUS = 2;

struct VectorDomain : ::testing::Test {
	// The domain is made once per process: MsiMessages shares it, and the
	// kernel has no way to take it down again.
	static void SetUpTestSuite()
	{
		static bool made = false;
		if (made)
			return;
		made = true;
		ASSERT_EQ(vector_domain_init(), 0);
		vector_assign_system_vectors(); // CPU 0's row, with the legacy vectors
		tarvo_host::set_current_cpu(1);
		vector_cpu_online();
		tarvo_host::set_current_cpu(0);
	}
	std::vector<unsigned int> irqs;
	void TearDown() override
	{
		for (unsigned int irq : irqs)
			irq_domain_free_irqs(irq, 1);
		tarvo_host::rcu_drain();
		tarvo_host::set_current_cpu(0);
		vector_host::reset();
	}
	unsigned int alloc(const cpumask* mask = nullptr, bool managed = false)
	{
		x86_alloc_info info;
		x86_alloc_info_init(&info, mask);
		int virq = irq_domain_alloc_irqs(x86_vector_domain, 1, -1, &info);
		EXPECT_GT(virq, 0);
		irqs.push_back(static_cast<unsigned int>(virq));
		(void)managed;
		return static_cast<unsigned int>(virq);
	}
	static irq_data* data(unsigned int irq) { return irq_domain_get_irq_data(x86_vector_domain, irq); }
	static cpumask only(unsigned int cpu)
	{
		cpumask m{};
		cpumask_set_cpu(cpu, &m);
		return m;
	}
};

TEST_F(VectorDomain, ReservedUntilActivated)
{
	unsigned int before = irq_matrix_available(vector_matrix, false);
	unsigned int irq = alloc();
	irq_cfg* cfg = irq_cfg_of(irq);
	EXPECT_EQ(cfg->vector, MANAGED_IRQ_SHUTDOWN_VECTOR);
	EXPECT_EQ(irq_matrix_reserved(vector_matrix), 1u);
	EXPECT_EQ(irq_matrix_available(vector_matrix, false), before);

	ASSERT_EQ(irq_domain_activate_levels(data(irq), false), 0);
	EXPECT_GE(cfg->vector, FIRST_EXTERNAL_VECTOR);
	EXPECT_LT(cfg->vector, FIRST_SYSTEM_VECTOR);
	EXPECT_EQ(irq_matrix_reserved(vector_matrix), 0u); // consumed by the assignment
	EXPECT_EQ(irq_matrix_available(vector_matrix, false), before - 1);
	unsigned int cpu = cpumask_first(irq_data_effective_affinity(data(irq)));
	EXPECT_EQ(cfg->dest_apicid, vector_host::apicid_of(cpu));
	EXPECT_EQ(vector_table_of(cpu)[cfg->vector], irq_desc_lookup(irq));

	irq_domain_deactivate_levels(data(irq));
	EXPECT_EQ(cfg->vector, MANAGED_IRQ_SHUTDOWN_VECTOR);
	EXPECT_EQ(irq_matrix_reserved(vector_matrix), 1u);
}

// Unmanaged interrupts go to the CPU with the most room.
TEST_F(VectorDomain, UnmanagedSpread)
{
	unsigned int counts[CPUS] = {};
	for (int i = 0; i < 6; i++) {
		unsigned int irq = alloc();
		ASSERT_EQ(irq_domain_activate_levels(data(irq), false), 0);
		counts[cpumask_first(irq_data_effective_affinity(data(irq)))]++;
	}
	// CPU 0 holds the legacy vectors, so CPU 1 takes more.
	EXPECT_GT(counts[1], counts[0]);
	EXPECT_EQ(counts[0] + counts[1], 6u);
}

TEST_F(VectorDomain, MoveAndCleanup)
{
	cpumask cpu0 = only(0), cpu1 = only(1);
	unsigned int irq = alloc(&cpu0);
	irq_data* d = data(irq);
	irq_cfg* cfg = irq_cfg_of(irq);
	irq_state_set(d, IRQ_STATE_ACTIVATED);
	unsigned int old_vector = cfg->vector;
	ASSERT_EQ(vector_table_of(0)[old_vector], irq_desc_lookup(irq));

	// Its CPU is in the new mask: nothing changes.
	EXPECT_EQ(d->chip->set_affinity(d, &cpu0, false), 0);
	EXPECT_EQ(cfg->vector, old_vector);

	ASSERT_EQ(d->chip->set_affinity(d, &cpu1, false), 0);
	EXPECT_EQ(cfg->dest_apicid, vector_host::apicid_of(1));
	EXPECT_EQ(vector_table_of(1)[cfg->vector], irq_desc_lookup(irq));
	// The old vector is kept until the move completes; another move waits.
	EXPECT_EQ(vector_table_of(0)[old_vector], irq_desc_lookup(irq));
	EXPECT_EQ(d->chip->set_affinity(d, &cpu0, false), -16);

	// The first interrupt on the new CPU queues the old vector's cleanup.
	tarvo_host::set_current_cpu(0);
	vector_complete_move(cfg); // on the old CPU: nothing
	EXPECT_EQ(vector_host::cleanups_queued(0), 0u);
	tarvo_host::set_current_cpu(1);
	vector_complete_move(cfg);
	EXPECT_EQ(vector_host::cleanups_queued(0), 1u);
	// Still busy while the record waits on the cleanup list.
	EXPECT_EQ(d->chip->set_affinity(d, &cpu0, false), -16);

	// A cleanup that finds the old vector requested keeps it.
	vector_host::irr_set(old_vector, true);
	EXPECT_TRUE(vector_host::run_cleanup(0, true));
	EXPECT_EQ(vector_table_of(0)[old_vector], irq_desc_lookup(irq));
	vector_host::irr_set(old_vector, false);
	EXPECT_FALSE(vector_host::run_cleanup(0, true));
	EXPECT_EQ(vector_table_of(0)[old_vector], VECTOR_UNUSED);
	EXPECT_EQ(d->chip->set_affinity(d, &cpu0, false), 0);
	irq_state_clear(d, IRQ_STATE_ACTIVATED);
}

TEST_F(VectorDomain, MoveOffOfflineCpu)
{
	cpumask cpu1 = only(1), cpu0 = only(0);
	unsigned int irq = alloc(&cpu1);
	irq_data* d = data(irq);
	irq_state_set(d, IRQ_STATE_ACTIVATED);
	unsigned int old_vector = irq_cfg_of(irq)->vector;
	unsigned int allocated1 = vector_matrix->rows[1].allocated;
	// CPU 1 goes down; the interrupt is moved off it.
	tarvo_host::set_current_cpu(1);
	vector_cpu_offline();
	cpumask_clear_cpu(1, &__cpu_online_mask);
	tarvo_host::set_current_cpu(0);
	ASSERT_EQ(d->chip->set_affinity(d, &cpu0, false), 0);
	// The old vector is freed at once, not queued.
	EXPECT_EQ(vector_host::cleanups_queued(1), 0u);
	EXPECT_EQ(vector_matrix->rows[1].allocated, allocated1 - 1);
	EXPECT_EQ(irq_cfg_of(irq)->dest_apicid, vector_host::apicid_of(0));
	// Back online: the CPU's table is rebuilt without the old entry.
	cpumask_set_cpu(1, &__cpu_online_mask);
	tarvo_host::set_current_cpu(1);
	vector_cpu_online();
	tarvo_host::set_current_cpu(0);
	EXPECT_EQ(vector_table_of(1)[old_vector], VECTOR_UNUSED);
	irq_state_clear(d, IRQ_STATE_ACTIVATED);
}

TEST_F(VectorDomain, MoveBeforeActivationRefused)
{
	irq_test::LogCapture log;
	unsigned int irq = alloc();
	cpumask cpu1 = only(1);
	EXPECT_EQ(data(irq)->chip->set_affinity(data(irq), &cpu1, false), -5);
}

TEST_F(VectorDomain, LegacyCascadeRefused)
{
	x86_alloc_info info;
	x86_alloc_info_init(&info, nullptr);
	info.flags = X86_IRQ_ALLOC_LEGACY;
	// Its descriptor exists (start-up makes the legacy ones); the domain
	// refuses to give it a vector.
	ASSERT_EQ(irq_alloc_desc_at(2, -1), 2);
	long warnings = tarvo_host::warnings();
	EXPECT_EQ(__irq_domain_alloc_irqs(x86_vector_domain, 2, 1, -1, &info, true, nullptr), -22);
	EXPECT_EQ(tarvo_host::warnings(), warnings + 1);
	irq_free_desc(2);
}

TEST_F(VectorDomain, FirmwareNames)
{
	fwnode_handle* io = irq_domain_alloc_named_id_fwnode("IO-APIC", 12);
	fwnode_handle* hpet = irq_domain_alloc_named_id_fwnode("HPET-MSI", 3);
	struct {
		fwnode_handle* node;
		int cells;
		u32 cell0;
		bool ioapic, is_hpet;
	} cases[] = {
		{ io, 1, 12, true, false }, { io, 1, 1, false, false }, { io, 2, 12, false, false },
		{ hpet, 1, 3, false, true }, { hpet, 1, 30, false, false },
	};
	for (auto& c : cases) {
		irq_fwspec spec = {};
		spec.fwnode = c.node;
		spec.param_count = c.cells;
		spec.param[0] = c.cell0;
		EXPECT_EQ(vector_fwspec_is_ioapic(&spec), c.ioapic) << c.cell0;
		EXPECT_EQ(vector_fwspec_is_hpet(&spec), c.is_hpet) << c.cell0;
	}
	irq_domain_free_fwnode(io);
	irq_domain_free_fwnode(hpet);
}

TEST_F(VectorDomain, CpuCanGoDown)
{
	irq_test::LogCapture log;
	tarvo_host::set_current_cpu(1);
	EXPECT_EQ(vector_cpu_can_go_down(), 0);
	tarvo_host::set_current_cpu(0);
}

// A managed interrupt reserves a vector on each CPU of its mask, takes one
// at activation on the CPU with the fewest managed vectors, and gives the
// reservations back when freed.
TEST_F(VectorDomain, Managed)
{
	unsigned int managed0 = vector_matrix->rows[0].managed, managed1 = vector_matrix->rows[1].managed;
	irq_affinity_entry aff{};
	cpumask_set_cpu(0, &aff.mask);
	cpumask_set_cpu(1, &aff.mask);
	aff.is_managed = 1;
	x86_alloc_info info;
	x86_alloc_info_init(&info, nullptr);
	int virq = __irq_domain_alloc_irqs(x86_vector_domain, -1, 1, -1, &info, false, &aff);
	ASSERT_GT(virq, 0);
	irq_data* d = data(static_cast<unsigned int>(virq));
	EXPECT_TRUE(irq_state_test(d, IRQ_STATE_MANAGED));
	EXPECT_EQ(vector_matrix->rows[0].managed, managed0 + 1);
	EXPECT_EQ(vector_matrix->rows[1].managed, managed1 + 1);
	EXPECT_EQ(irq_cfg_of(static_cast<unsigned int>(virq))->vector, MANAGED_IRQ_SHUTDOWN_VECTOR);
	// Shut down until started: activation keeps the placeholder.
	ASSERT_EQ(irq_domain_activate_levels(d, false), 0);
	EXPECT_EQ(irq_cfg_of(static_cast<unsigned int>(virq))->vector, MANAGED_IRQ_SHUTDOWN_VECTOR);
	irq_domain_deactivate_levels(d);
	irq_state_clear(d, IRQ_STATE_MANAGED_DOWN); // as start-up does
	ASSERT_EQ(irq_domain_activate_levels(d, false), 0);
	unsigned int vector = irq_cfg_of(static_cast<unsigned int>(virq))->vector;
	EXPECT_GE(vector, FIRST_EXTERNAL_VECTOR);
	EXPECT_LT(vector, FIRST_SYSTEM_VECTOR);
	irq_domain_free_irqs(static_cast<unsigned int>(virq), 1);
	EXPECT_EQ(vector_matrix->rows[0].managed, managed0);
	EXPECT_EQ(vector_matrix->rows[1].managed, managed1);
}

TEST_F(VectorDomain, FreeReturnsEverything)
{
	unsigned int before = irq_matrix_available(vector_matrix, false);
	unsigned int reserved = irq_matrix_reserved(vector_matrix);
	for (int i = 0; i < 4; i++) {
		unsigned int irq = alloc();
		ASSERT_EQ(irq_domain_activate_levels(data(irq), false), 0);
	}
	for (unsigned int irq : irqs)
		irq_domain_free_irqs(irq, 1);
	irqs.clear();
	EXPECT_EQ(irq_matrix_available(vector_matrix, false), before);
	EXPECT_EQ(irq_matrix_reserved(vector_matrix), reserved);
}

} // namespace

namespace {

// --- MSI messages on the vector domain -----------------------------------------------------

// A device level above the vector domain that records the messages written.
std::vector<msi_msg> written;
void record_msg(irq_data*, msi_msg* msg) { written.push_back(*msg); }
int retriggers;
int count_retrigger(irq_data*)
{
	retriggers++;
	return 1;
}

irq_chip msi_test_chip = {
	.name = "MSI-test",
	.ack = irq_chip_ack_parent,
	.set_affinity = x86_msi_set_affinity,
	.retrigger = count_retrigger,
	.write_msi_msg = record_msg,
};

int msi_test_alloc(irq_domain* d, unsigned int virq, unsigned int nr, void* arg)
{
	int err = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
	if (err)
		return err;
	irq_domain_set_hwirq_and_chip(d, virq, virq, &msi_test_chip, nullptr);
	return 0;
}

const irq_domain_ops msi_test_ops = { .alloc = msi_test_alloc, .free = irq_domain_free_irqs_common };

struct MsiMessages : VectorDomain {
	irq_domain* domain = nullptr;
	fwnode_handle* fn = nullptr;
	void SetUp() override
	{
		fn = irq_domain_alloc_named_fwnode("MSI-test");
		domain = irq_domain_create_hierarchy(x86_vector_domain, 0, 64, fn, &msi_test_ops, nullptr);
		ASSERT_NE(domain, nullptr);
		written.clear();
		retriggers = 0;
	}
	void TearDown() override
	{
		for (unsigned int irq : irqs)
			irq_domain_free_irqs(irq, 1);
		irqs.clear();
		irq_domain_remove(domain);
		irq_domain_free_fwnode(fn);
		VectorDomain::TearDown();
	}
	irq_data* alloc_msi(const cpumask* mask)
	{
		x86_alloc_info info;
		x86_alloc_info_init(&info, mask);
		info.type = X86_IRQ_ALLOC_TYPE_PCI_MSI;
		int virq = irq_domain_alloc_irqs(domain, 1, -1, &info);
		EXPECT_GT(virq, 0);
		irqs.push_back(static_cast<unsigned int>(virq));
		irq_data* d = irq_domain_get_irq_data(domain, static_cast<unsigned int>(virq));
		irq_state_set(d, IRQ_STATE_ACTIVATED);
		return d;
	}
};

TEST_F(MsiMessages, Composition)
{
	struct {
		u32 dest;
		bool ext;
		u32 address_lo;
	} cases[] = {
		{ 0x03, false, 0xfee03000 },
		{ 0x1234, true, 0xfee34000 | (0x12 << 5) },
	};
	for (auto& c : cases) {
		msi_ext_dest_id_on = c.ext;
		irq_cfg cfg = { c.dest, 0x41 };
		msi_msg msg;
		x86_msi_compose(&cfg, &msg, false);
		EXPECT_EQ(msg.address_lo, c.address_lo);
		EXPECT_EQ(msg.address_hi, 0u);
		EXPECT_EQ(msg.data, 0x41u);
		EXPECT_EQ(x86_msi_msg_get_destid(&msg, false), c.dest & 0xff);
	}
	msi_ext_dest_id_on = false;
	irq_cfg cfg = { 0x12345678, 0x30 };
	msi_msg msg;
	x86_msi_compose(&cfg, &msg, true); // the remapping unit's format
	EXPECT_EQ(x86_msi_msg_get_destid(&msg, true), 0x12345678u);
}

// Not allocated in reservation mode: the new message is written once.
TEST_F(MsiMessages, RetargetWritesOnce)
{
	cpumask cpu0 = only(0), cpu1 = only(1);
	irq_data* d = alloc_msi(&cpu0);
	irq_state_clear(d, IRQ_STATE_MAY_RESERVE);
	irq_state_set(d, IRQ_STATE_STARTED);
	ASSERT_EQ(d->chip->set_affinity(d, &cpu1, false), 0);
	ASSERT_EQ(written.size(), 1u);
	EXPECT_EQ(x86_msi_msg_get_destid(&written[0], false), vector_host::apicid_of(1));
}

// Started, may sit on a reservation, new CPU and vector: first the old
// destination with the new vector, then the new destination; a request
// pending meanwhile on the new vector is retriggered.
TEST_F(MsiMessages, RetargetTwoSteps)
{
	cpumask cpu0 = only(0), cpu1 = only(1);
	irq_data* d = alloc_msi(&cpu0);
	irq_state_set(d, IRQ_STATE_MAY_RESERVE | IRQ_STATE_STARTED);
	irq_cfg old = *irqd_cfg(d);
	// Take CPU 1's vector of the same number, so that the move changes both.
	alloc_msi(&cpu1);
	tarvo_host::set_current_cpu(0); // the old target runs the change
	vector_host::irr_set(0x20, true);
	vector_host::irr_set(0x21, true);
	ASSERT_EQ(d->chip->set_affinity(d, &cpu1, false), 0);
	irq_cfg now = *irqd_cfg(d);
	ASSERT_NE(now.vector, old.vector);
	ASSERT_EQ(written.size(), 2u);
	EXPECT_EQ(x86_msi_msg_get_destid(&written[0], false), old.dest_apicid);
	EXPECT_EQ(written[0].data, now.vector);
	EXPECT_EQ(x86_msi_msg_get_destid(&written[1], false), now.dest_apicid);
	EXPECT_EQ(written[1].data, now.vector);
	EXPECT_EQ(retriggers, now.vector == 0x20 || now.vector == 0x21 ? 1 : 0);
}

} // namespace
