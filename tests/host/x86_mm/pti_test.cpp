// Page-table isolation without hardware: the `pti=` values, the mirroring
// of top-level entries into the user copy, and the page-table base values
// of the two tables with and without identifiers.
#include <gtest/gtest.h>
#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asm/entry_cr3.h>
#include <asm/pti.h>
#include <asm/tlbflush.h>
#include <tarvo/errno.h>

extern "C" {
// The entry code's value steps (entry_cr3_steps.S), with and without
// identifiers.
tarvo::u64 entry_cr3_kernel_pcid(tarvo::u64 cr3);
tarvo::u64 entry_cr3_kernel_plain(tarvo::u64 cr3);
tarvo::u64 entry_cr3_user_pcid(tarvo::u64 cr3);
tarvo::u64 entry_cr3_user_plain(tarvo::u64 cr3);
}

namespace tarvo {
namespace {

TEST(Pti, ParameterValues)
{
	isolation_mode = PTI_AUTO;
	EXPECT_EQ(pti_parse("on"), 0);
	EXPECT_EQ(isolation_mode, PTI_FORCE_ON);
	EXPECT_EQ(pti_parse("sometimes"), -EINVAL);
	EXPECT_EQ(isolation_mode, PTI_FORCE_ON);
	EXPECT_EQ(pti_parse(nullptr), -EINVAL);
	EXPECT_EQ(pti_parse("off"), 0);
	EXPECT_EQ(isolation_mode, PTI_FORCE_OFF);
	EXPECT_EQ(pti_parse("auto"), 0);
	EXPECT_EQ(isolation_mode, PTI_AUTO);
}

// The boot decision: the mode, the flaw, a PV Xen guest and mitigations
// switched off, and the line each case logs.
TEST(Pti, BootDecisionTable)
{
	struct row {
		pti_mode mode;
		bool flaw, xen_pv, mitigations_off;
		bool enable;
		pti_mode result;
		const char* message;
	} const rows[] = {
		{ PTI_AUTO, false, false, false, false, PTI_AUTO, nullptr },	// auto, no flaw: silent
		{ PTI_AUTO, true, false, false, true, PTI_AUTO, nullptr },
		{ PTI_FORCE_ON, false, false, false, true, PTI_FORCE_ON, "force enabled on command line." },
		{ PTI_FORCE_ON, true, false, false, true, PTI_FORCE_ON, nullptr },
		{ PTI_FORCE_OFF, false, false, false, false, PTI_FORCE_OFF, nullptr },
		{ PTI_FORCE_OFF, true, false, false, false, PTI_FORCE_OFF, "disabled on command line." },
		// Mitigations off override "pti=on".
		{ PTI_FORCE_ON, true, false, true, false, PTI_FORCE_OFF, "disabled on command line." },
		{ PTI_FORCE_ON, false, false, true, false, PTI_FORCE_OFF, nullptr },
		{ PTI_AUTO, true, false, true, false, PTI_FORCE_OFF, "disabled on command line." },
		// A PV Xen guest never isolates.
		{ PTI_FORCE_ON, true, true, false, false, PTI_FORCE_OFF, "disabled on XEN PV." },
		{ PTI_AUTO, false, true, false, false, PTI_FORCE_OFF, nullptr },
	};
	for (const row& r : rows) {
		pti_decision d = pti_decide(r.mode, r.flaw, r.xen_pv, r.mitigations_off);
		EXPECT_EQ(d.enable, r.enable) << r.mode << r.flaw << r.xen_pv << r.mitigations_off;
		EXPECT_EQ(d.mode, r.result) << r.mode << r.flaw << r.xen_pv << r.mitigations_off;
		EXPECT_STREQ(d.message ? d.message : "", r.message ? r.message : "") << r.mode << r.flaw;
	}
}

// The kernel text goes back to global pages only without identifiers, in
// the automatic mode and off the K8 family.
TEST(Pti, GlobalTextAfterBoot)
{
	EXPECT_TRUE(pti_text_may_be_global(false, PTI_AUTO, false));
	EXPECT_FALSE(pti_text_may_be_global(true, PTI_AUTO, false));
	EXPECT_FALSE(pti_text_may_be_global(false, PTI_FORCE_ON, false));
	EXPECT_FALSE(pti_text_may_be_global(false, PTI_AUTO, true));
}

TEST(Pti, UserEntriesAreMirrored)
{
	alignas(2 * PAGE_SIZE) static u64 pair[2 * PTRS_PER_TABLE];
	const pteval_t user_table = 0x1234000 | _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED;
	// A present user entry: the kernel copy may not execute, the user one keeps it.
	EXPECT_EQ(pti_set_user_top_entry(&pair[3], user_table), user_table | _PAGE_NX);
	EXPECT_EQ(pair[PTRS_PER_TABLE + 3], user_table);
	// Not user-accessible: mirrored unchanged.
	EXPECT_EQ(pti_set_user_top_entry(&pair[4], 0x1235063), 0x1235063u);
	EXPECT_EQ(pair[PTRS_PER_TABLE + 4], 0x1235063u);
	// Marked not to mirror, or in the kernel half: the kernel copy only.
	EXPECT_EQ(pti_set_user_top_entry(&pair[5], user_table | _PAGE_SOFTW_NOMIRROR), user_table | _PAGE_SOFTW_NOMIRROR);
	EXPECT_EQ(pair[PTRS_PER_TABLE + 5], 0u);
	EXPECT_EQ(pti_set_user_top_entry(&pair[300], user_table), user_table);
	EXPECT_EQ(pair[PTRS_PER_TABLE + 300], 0u);
}

// Which entries reach the user copy, across the boundary of the halves
// and with and without no-execute support.
TEST(Pti, MirroredEntriesTable)
{
	const pteval_t user_table = 0x2000000 | _PAGE_TABLE;
	const pteval_t kernel_table = 0x3000000 | _KERNPG_TABLE;
	struct row {
		unsigned int index;
		pteval_t value;
		bool nx_supported;
		pteval_t kernel_copy, user_copy;
	} const rows[] = {
		{ 0, user_table, true, user_table | _PAGE_NX, user_table },
		{ 255, user_table, true, user_table | _PAGE_NX, user_table },
		{ 255, user_table, false, user_table, user_table },		// NX reserved: never set
		{ 255, 0, true, 0, 0 },					// clearing mirrors too
		{ 255, user_table & ~_PAGE_PRESENT, true, user_table & ~_PAGE_PRESENT, user_table & ~_PAGE_PRESENT },
		{ 255, kernel_table, true, kernel_table, kernel_table },	// present, not user
		{ 256, user_table, true, user_table, 0 },			// kernel half
		{ 508, kernel_table, true, kernel_table, 0 },
		{ 511, kernel_table, true, kernel_table, 0 },
	};
	const pteval_t saved_mask = __supported_pte_mask;
	for (const row& r : rows) {
		alignas(2 * PAGE_SIZE) static u64 pair[2 * PTRS_PER_TABLE];
		std::fill(std::begin(pair), std::end(pair), 0xdeadull);
		__supported_pte_mask = r.nx_supported ? saved_mask | _PAGE_NX : saved_mask & ~_PAGE_NX;
		EXPECT_EQ(pti_set_user_top_entry(&pair[r.index], r.value), r.kernel_copy) << r.index;
		EXPECT_EQ(pair[PTRS_PER_TABLE + r.index], r.index < 256 ? r.user_copy : 0xdeadull) << r.index;
	}
	__supported_pte_mask = saved_mask;
}

// The base register: the kernel table in a slot; the entry code's user
// table is the same value with bits 11 and 12 set, and back.
TEST(Pti, TableRegisterValues)
{
	const u64 table = 0x12340000; // a pair: 8 KiB aligned
	struct row {
		u16 slot;
		bool pcid, noflush;
		u64 cr3;
	} const rows[] = {
		{ 0, false, false, table }, { 3, false, true, table },	// no identifiers: the table alone
		{ 0, true, false, table | 1 }, { 5, true, false, table | 6 },
		{ 5, true, true, table | 6 | 1ULL << 63 },
	};
	for (const row& r : rows)
		EXPECT_EQ(cr3_compose(table, r.slot, r.pcid, r.noflush), r.cr3) << r.slot;
	for (u16 slot = 0; slot < TLB_NR_DYN_ASIDS; slot++) {
		EXPECT_EQ(kernel_pcid(slot), slot + 1);
		EXPECT_EQ(user_pcid(slot), (slot + 1) | 0x800);
		u64 user = cr3_compose(table, slot, true, false) | (1 << PTI_USER_TABLE_BIT) | (1 << PTI_USER_ID_BIT);
		EXPECT_EQ(user & CR3_ID_MASK, kernel_pcid(slot));
		EXPECT_EQ(user & 0xfff, user_pcid(slot));
		EXPECT_EQ(reinterpret_cast<u64>(pti_user_copy(reinterpret_cast<u64*>(table))), table | 1 << PTI_USER_TABLE_BIT);
		EXPECT_EQ(user & ~static_cast<u64>(PTI_SWITCH_MASK), cr3_compose(table, slot, true, false));
	}
}

// Points the GS base at a translation state while it lives, as the
// kernel's per-CPU base does.
class gs_on {
public:
	explicit gs_on(cpu_translation_state* s)
	{
		EXPECT_EQ(syscall(SYS_arch_prctl, ARCH_GET_GS, &saved_), 0);
		EXPECT_EQ(syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(s)), 0);
	}
	~gs_on() { syscall(SYS_arch_prctl, ARCH_SET_GS, saved_); }

private:
	unsigned long saved_ = 0;
};

// The entry code's own steps: entry takes the kernel page and keeps the
// identifier's translations; the exit takes the user page and the user
// identifier, flushing it only when a flush is pending, and consumes it.
TEST(PtiEntrySteps, TableAndIdentifierBits)
{
	const u64 table = 0x12340000;
	const u64 keep = 1ULL << 63;
	// Without identifiers: only the page of the pair changes.
	EXPECT_EQ(entry_cr3_user_plain(table), table | 0x1000);
	EXPECT_EQ(entry_cr3_kernel_plain(table | 0x1000), table);
	EXPECT_EQ(entry_cr3_kernel_plain(table), table);

	cpu_translation_state state = {};
	gs_on gs(&state);
	for (u16 slot = 0; slot < TLB_NR_DYN_ASIDS; slot++) {
		const u64 kernel = cr3_compose(table, slot, true, false);
		const u64 user = table | 0x1000 | user_pcid(slot);
		state.user_id_flush_bits = 0;
		EXPECT_EQ(entry_cr3_user_pcid(kernel), user | keep) << slot;
		EXPECT_EQ(entry_cr3_kernel_pcid(user), cr3_compose(table, slot, true, true)) << slot;
		// A pending flush of this identifier (and another's): taken once.
		const u16 other = static_cast<u16>(1U << kernel_pcid(static_cast<u16>((slot + 1) % TLB_NR_DYN_ASIDS)));
		state.user_id_flush_bits = static_cast<u16>(other | 1U << kernel_pcid(slot));
		EXPECT_EQ(entry_cr3_user_pcid(kernel), user) << slot;
		EXPECT_EQ(state.user_id_flush_bits, other) << slot;
		EXPECT_EQ(entry_cr3_user_pcid(kernel), user | keep) << slot;
		EXPECT_EQ(state.user_id_flush_bits, other) << slot;
	}
}

} // namespace
} // namespace tarvo
