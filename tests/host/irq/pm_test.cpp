// Affinity, CPU hot-plug moves, wake-up configuration, suspend and resume,
// and autoprobing.
#include "irq_fixture.h"

#include "../../../kernel/irq/internal.h"
#include "tarvo_host.h"

#include <tarvo/irq_work.h>

using namespace tarvo;
using namespace irq_test;

namespace {

irq_result_t hard(unsigned int, void*) { return IRQ_HANDLED; }

cpumask mask_of(std::initializer_list<unsigned int> cpus)
{
	cpumask m{};
	for (unsigned int c : cpus)
		cpumask_set_cpu(c, &m);
	return m;
}

struct OfflineCpu {
	unsigned int cpu;
	explicit OfflineCpu(unsigned int c) : cpu(c) { cpumask_clear_cpu(c, &__cpu_online_mask); }
	~OfflineCpu() { cpumask_set_cpu(cpu, &__cpu_online_mask); }
};

} // namespace

TEST(Affinity, OnlyOnlineCpusAndDeferredMoves)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq, IRQ_MOVE_IN_PROCESS);
	int a;
	ASSERT_EQ(request_irq(line.irq(), hard, 0, "a", &a), 0);
	cpumask before = line.desc()->common.affinity;
	{
		OfflineCpu off(5);
		cpumask only5 = mask_of({5});
		EXPECT_EQ(irq_set_affinity(line.irq(), &only5), -EINVAL);
		EXPECT_TRUE(cpumask_equal(&line.desc()->common.affinity, &before));
	}
	cpumask m = mask_of({2, 3});
	chip.clear();
	EXPECT_EQ(irq_set_affinity(line.irq(), &m), 0);
	EXPECT_EQ(chip.joined(), "set_affinity");
	EXPECT_TRUE(cpumask_equal(&line.desc()->common.affinity, &m));
	cpumask first = mask_of({2});
	EXPECT_TRUE(cpumask_equal(&line.desc()->common.effective_affinity, &first));

	// A controller that moves only while masked: the change waits for the
	// next acknowledgement.
	irq_clear_status_flags(line.irq(), IRQ_MOVE_IN_PROCESS);
	cpumask m4 = mask_of({4});
	chip.clear();
	EXPECT_EQ(irq_set_affinity(line.irq(), &m4), 0);
	EXPECT_EQ(chip.joined(), "");
	EXPECT_TRUE(line.state() & IRQ_STATE_MOVE_PENDING);
	{
		HardIrq ctx;
		spin_lock(&line.desc()->lock);
		irq_move_pending_irq(&line.desc()->top_data);
		spin_unlock(&line.desc()->lock);
	}
	EXPECT_EQ(chip.joined(), "mask set_affinity unmask");
	EXPECT_FALSE(line.state() & IRQ_STATE_MOVE_PENDING);
	EXPECT_TRUE(cpumask_equal(&line.desc()->common.affinity, &m4));
	(void)free_irq(line.irq(), &a);
}

// A managed interrupt is shut down when the last CPU of its mask goes and
// started again when one comes back; an unmanaged one moves elsewhere.
TEST(Affinity, CpuHotplug)
{
	irq_affinity_entry entry{};
	entry.mask = mask_of({3});
	entry.is_managed = 1;
	int irq = __irq_alloc_descs(-1, 1, 1, -1, nullptr, &entry);
	ASSERT_GT(irq, 0);
	FakeChip chip;
	(void)irq_set_chip_data(irq, &chip);
	irq_set_chip_and_handler(irq, &chip.chip, handle_edge_irq);
	int a;
	ASSERT_EQ(request_irq(irq, hard, 0, "managed", &a), 0);
	irq_desc* desc = irq_desc_lookup(irq);
	EXPECT_TRUE(desc->common.state & IRQ_STATE_STARTED);

	FakeChip chip2;
	Line plain(chip2, handle_edge_irq);
	int b;
	ASSERT_EQ(request_irq(plain.irq(), hard, 0, "plain", &b), 0);
	cpumask m3 = mask_of({3});
	irq_set_status_flags(plain.irq(), IRQ_MOVE_IN_PROCESS);
	ASSERT_EQ(irq_set_affinity(plain.irq(), &m3), 0);

	chip.clear();
	chip2.clear();
	{
		OfflineCpu off(3);
		tarvo_host::set_current_cpu(3);
		{
			HardIrq ctx;
			irq_migrate_all_off_this_cpu();
		}
		tarvo_host::set_current_cpu(0);
		EXPECT_TRUE(desc->common.state & IRQ_STATE_MANAGED_DOWN);
		EXPECT_EQ(chip.joined(), "mask shutdown"); // masked around the change, then down
		EXPECT_EQ(chip2.joined(), "set_affinity"); // affinity broken: any online CPU
		EXPECT_FALSE(cpumask_test_cpu(3, &plain.desc()->common.effective_affinity));
	}
	chip.clear();
	EXPECT_EQ(irq_affinity_online_cpu(3), 0);
	EXPECT_FALSE(desc->common.state & IRQ_STATE_MANAGED_DOWN);
	EXPECT_EQ(chip.joined(), "set_affinity startup");
	// Set again as a deferred move: this controller moves only while masked.
	EXPECT_TRUE(desc->common.state & IRQ_STATE_MOVE_PENDING);
	(void)free_irq(plain.irq(), &b);
	(void)free_irq(irq, &a);
	irq_free_desc(irq);
	tarvo_host::rcu_drain();
}

TEST(Wake, NestedWakeDepth)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	EXPECT_EQ(enable_irq_wake(line.irq()), 0);
	EXPECT_EQ(enable_irq_wake(line.irq()), 0);
	EXPECT_EQ(chip.joined(), "set_wake:1");
	EXPECT_TRUE(line.state() & IRQ_STATE_WAKEUP);
	EXPECT_EQ(disable_irq_wake(line.irq()), 0);
	EXPECT_EQ(chip.joined(), "set_wake:1");
	EXPECT_EQ(disable_irq_wake(line.irq()), 0);
	EXPECT_EQ(chip.joined(), "set_wake:1 set_wake:0");
	EXPECT_FALSE(line.state() & IRQ_STATE_WAKEUP);
	long warned = tarvo_host::warnings();
	EXPECT_EQ(disable_irq_wake(line.irq()), 0);
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
}

TEST(Suspend, SharedNoSuspendAccounting)
{
	FakeChip chip;
	Line line(chip, handle_edge_irq);
	int a, b, c;
	long warned = tarvo_host::warnings();
	ASSERT_EQ(request_irq(line.irq(), hard, IRQ_REQ_SHARED | IRQ_REQ_NO_SUSPEND, "a", &a), 0);
	ASSERT_EQ(request_irq(line.irq(), hard, IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND, "b", &b), 0);
	EXPECT_EQ(tarvo_host::warnings(), warned);
	suspend_device_irqs();
	EXPECT_FALSE(line.state() & IRQ_STATE_DISABLED); // stays enabled
	resume_device_irqs();
	ASSERT_EQ(request_irq(line.irq(), hard, IRQ_REQ_SHARED, "c", &c), 0);
	EXPECT_GT(tarvo_host::warnings(), warned);
	for (int* cookie : {&c, &b, &a})
		(void)free_irq(line.irq(), cookie);
}

// Ordinary lines are disabled for the sleep; an armed wake-up line that
// fires is not handled then, but replayed on resume.
TEST(Suspend, DisableArmAndReplay)
{
	FakeChip chip, wchip;
	chip.chip.retrigger = nullptr;
	wchip.chip.retrigger = nullptr;
	Line line(chip, handle_edge_irq), wake(wchip, handle_edge_irq);
	Handler h, wh;
	ASSERT_EQ(request_irq(line.irq(), Handler::fn, 0, "a", &h), 0);
	ASSERT_EQ(request_irq(wake.irq(), Handler::fn, 0, "w", &wh), 0);
	ASSERT_EQ(enable_irq_wake(wake.irq()), 0);

	suspend_device_irqs();
	EXPECT_TRUE(line.desc()->core_state & IRQS_PM_SUSPENDED);
	EXPECT_TRUE(line.state() & IRQ_STATE_DISABLED);
	EXPECT_TRUE(wake.state() & IRQ_STATE_WAKEUP_ARMED);
	fire(wake.irq());
	EXPECT_EQ(wh.calls, 0);
	EXPECT_TRUE(wake.desc()->core_state & (IRQS_PM_SUSPENDED | IRQS_PENDING));

	resume_device_irqs();
	EXPECT_FALSE(line.state() & IRQ_STATE_DISABLED);
	EXPECT_FALSE(wake.state() & (IRQ_STATE_DISABLED | IRQ_STATE_WAKEUP_ARMED));
	{
		HardIrq ctx;
		irq_work_run(); // the software replay
	}
	EXPECT_EQ(wh.calls, 1);
	(void)disable_irq_wake(wake.irq());
	(void)free_irq(wake.irq(), &wh);
	(void)free_irq(line.irq(), &h);
}

TEST(Autoprobe, SeveralLinesFiredIsNegative)
{
	FakeChip c1, c2, c3;
	Line l1(c1, handle_edge_irq), l2(c2, handle_edge_irq), l3(c3, handle_edge_irq);
	unsigned long mask = probe_irq_on();
	EXPECT_TRUE(mask & (1UL << l1.irq()));
	fire(l2.irq());
	fire(l3.irq());
	EXPECT_EQ(probe_irq_off(mask), -static_cast<int>(l2.irq()));
	EXPECT_FALSE(l2.state() & IRQ_STATE_STARTED);

	mask = probe_irq_on();
	fire(l1.irq());
	EXPECT_EQ(probe_irq_off(mask), static_cast<int>(l1.irq()));
}
