// The system-call table: every number reaches the handler the array lists,
// absent, unconfigured and not-yet-built calls answer -ENOSYS, and the
// SYSRET decision refuses every frame SYSRET cannot restore exactly.
#include <gtest/gtest.h>

#include <asm/syscall.h>
#include <tarvo/errno.h>

namespace tarvo {

// The calls built in other subsystems answer with a mark of their own, so
// that dispatch to them is visible.
constexpr long BUILT_MARK = 100000;
#define SYSCALL_TEST_BUILT(nr, name, kind) SYSCALL_TEST_BUILT_##kind(nr, name)
#define SYSCALL_TEST_BUILT_later(nr, name)
#define SYSCALL_TEST_BUILT_unconfigured(nr, name)
#define SYSCALL_TEST_BUILT_built(nr, name) \
	long sys_##name(pt_regs*) { return BUILT_MARK + nr; }
SYSCALL_LIST(SYSCALL_TEST_BUILT)

namespace {

enum class kind { absent, built, later, unconfigured };

kind kind_of(unsigned int nr)
{
	switch (nr) {
#define SYSCALL_KIND(n, name, k) \
	case n:                  \
		return kind::k;
		SYSCALL_LIST(SYSCALL_KIND)
#undef SYSCALL_KIND
	}
	return kind::absent;
}

TEST(SyscallTable, CountsMatchTheNumbering)
{
	unsigned int counts[4] = {};
	for (unsigned int nr = 0; nr < NR_SYSCALLS; nr++)
		counts[static_cast<int>(kind_of(nr))]++;
	EXPECT_EQ(NR_SYSCALLS, 463u);
	EXPECT_EQ(counts[static_cast<int>(kind::absent)], 105u);
	EXPECT_EQ(counts[static_cast<int>(kind::unconfigured)], 49u);
	EXPECT_EQ(counts[static_cast<int>(kind::built)] + counts[static_cast<int>(kind::later)], 309u);
}

TEST(SyscallTable, DispatchMatchesTheArrayForEveryNumber)
{
	for (unsigned int nr = 0; nr < NR_SYSCALLS; nr++) {
		pt_regs regs{};
		long via_dispatch = syscall_invoke(&regs, nr);
		pt_regs regs2{};
		long via_array = sys_call_table[nr](&regs2);
		EXPECT_EQ(via_dispatch, via_array) << nr;
		if (kind_of(nr) == kind::built)
			EXPECT_EQ(via_dispatch, BUILT_MARK + nr) << nr;
		else
			EXPECT_EQ(via_dispatch, -ENOSYS) << nr;
		EXPECT_EQ(kind_of(nr) == kind::absent, sys_call_table[nr] == syscall_absent) << nr;
	}
}

TEST(SyscallTable, NamedNumbers)
{
	struct row {
		unsigned int nr;
		kind k;
	} rows[] = {
		{ 134, kind::absent },	     { 236, kind::absent },	  { 336, kind::absent },
		{ 400, kind::absent },	     { 423, kind::absent },	  { 163, kind::unconfigured },
		{ 334, kind::unconfigured }, { 335, kind::unconfigured }, { 425, kind::unconfigured },
		{ 39, kind::built },	     { 60, kind::built },	  { 231, kind::built },
	};
	for (const row& r : rows)
		EXPECT_EQ(kind_of(r.nr), r.k) << r.nr;
	EXPECT_EQ(sys_call_table[424], sys_pidfd_send_signal);
	EXPECT_EQ(sys_call_table[462], sys_mseal);
	EXPECT_EQ(sys_call_table[0], sys_read);
}

TEST(SyscallTable, OutOfRangeNumbersEndInTheAbsentEntry)
{
	for (unsigned int nr : { 463u, 464u, 1000u, 0x7fffffffu, 0xfffffffeu }) {
		pt_regs regs{};
		EXPECT_EQ(syscall_invoke(&regs, nr), -ENOSYS) << nr;
	}
}

TEST(SyscallNumber, ClampKeepsTableNumbersAndZeroesTheRest)
{
	struct row {
		unsigned int nr, clamped;
	} rows[] = { { 0, 0 }, { 39, 39 }, { 462, 462 }, { 463, 0 }, { 464, 0 }, { 0xffffffffu, 0 }, { 0x80000000u, 0 } };
	for (const row& r : rows)
		EXPECT_EQ(syscall_nr_clamp(r.nr), r.clamped) << r.nr;
}

pt_regs sysret_frame(unsigned long ip, unsigned long flags)
{
	pt_regs regs{};
	regs.ip = regs.cx = ip;
	regs.flags = regs.r11 = flags;
	regs.cs = __USER_CS;
	regs.ss = __USER_DS;
	return regs;
}

TEST(SyscallReturn, SysretOnlyForFramesItRestoresExactly)
{
	struct row {
		const char* what;
		void (*edit)(pt_regs* regs);
		bool sysret;
	} rows[] = {
		{ "plain", [](pt_regs*) {}, true },
		{ "highest user page", [](pt_regs* r) { r->ip = r->cx = SYSRET_MAX_IP; }, true },
		{ "at the user limit", [](pt_regs* r) { r->ip = r->cx = 0x7ffffffff000UL; }, false },
		{ "non-canonical", [](pt_regs* r) { r->ip = r->cx = 0x0000800000000000UL; }, false },
		{ "kernel address", [](pt_regs* r) { r->ip = r->cx = 0xffffffff81000000UL; }, false },
		{ "ip edited", [](pt_regs* r) { r->ip = 0x402000; }, false },
		{ "flags edited", [](pt_regs* r) { r->flags |= 0x1; }, false },
		{ "trap flag", [](pt_regs* r) { r->flags = r->r11 = 0x302; }, false },
		{ "resume flag", [](pt_regs* r) { r->flags = r->r11 = 0x10202; }, false },
		{ "other code selector", [](pt_regs* r) { r->cs = 0x23; }, false },
		{ "other stack selector", [](pt_regs* r) { r->ss = 0x33; }, false },
		{ "selector high bits ignored", [](pt_regs* r) { r->cs = 0xffff0000UL | __USER_CS; }, true },
	};
	for (const row& r : rows) {
		pt_regs regs = sysret_frame(0x401000, 0x202);
		r.edit(&regs);
		EXPECT_EQ(syscall_sysret_allowed(&regs), r.sysret) << r.what;
	}
}

} // namespace
} // namespace tarvo
