// Exception-table entries: sorting self-relative entries, searching them,
// and every repair kind applied to a register frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <sys/wait.h>

#include <asm/extable.h>
#include <tarvo/extable.h>
#include <asm/traps.h>
#include <tarvo/errno.h>

#include "tarvo_host.h"
#include "x86_host_support.h"

using namespace tarvo;

namespace {

// "Instructions" and "continuations" are addresses inside this buffer.
alignas(16) unsigned char text[4096];
// Static, beside `text`: entries hold 32-bit offsets to their addresses.
exception_table_entry table_store[256];
size_t table_len;
int fs_loads;
int fpu_resets;

unsigned long at(unsigned int off) { return reinterpret_cast<unsigned long>(text) + off; }

void set_entry(exception_table_entry* e, unsigned long insn, unsigned long fixup, int data)
{
	e->insn = static_cast<s32>(insn - reinterpret_cast<unsigned long>(&e->insn));
	e->fixup = static_cast<s32>(fixup - reinterpret_cast<unsigned long>(&e->fixup));
	e->data = data;
}

// One entry at text+insn_off whose continuation is text+fixup_off.
void table_with(unsigned int insn_off, unsigned int fixup_off, int data)
{
	table_len = 1;
	set_entry(&table_store[0], at(insn_off), at(fixup_off), data);
}

pt_regs frame_at(unsigned int insn_off)
{
	pt_regs r{};
	r.ax = 0xaaaa;
	r.cx = 0xcccc;
	r.dx = 0xdddd;
	r.si = 0x5151;
	r.sp = 0x7000;
	r.ip = at(insn_off);
	return r;
}

} // namespace

namespace tarvo {

const exception_table_entry* search_exception_tables(unsigned long addr)
{
	return exception_table_search(table_store, table_len, addr);
}

void load_fs_null_selector() { fs_loads++; }
void fpu_reset_after_bad_restore() { fpu_resets++; }

} // namespace tarvo

TEST(Extable, SortedSearchFindsEveryEntry)
{
	constexpr unsigned int n = 200;
	table_len = n;
	exception_table_entry* table = table_store;
	std::vector<unsigned int> offs(n);
	for (unsigned int i = 0; i < n; i++)
		offs[i] = i * 7;
	std::shuffle(offs.begin(), offs.end(), std::mt19937(42));
	for (unsigned int i = 0; i < n; i++)
		set_entry(&table[i], at(offs[i]), at(offs[i] + 3000 - 0), static_cast<int>(offs[i]));
	exception_table_sort(table, table + n);

	for (unsigned int i = 1; i < n; i++)
		EXPECT_LT(ex_insn_addr(&table[i - 1]), ex_insn_addr(&table[i]));
	for (unsigned int i = 0; i < n; i++) {
		const exception_table_entry* e = search_exception_tables(at(i * 7));
		ASSERT_NE(e, nullptr);
		// Moving an entry kept what it says.
		EXPECT_EQ(ex_fixup_addr(e), at(i * 7 + 3000));
		EXPECT_EQ(e->data, static_cast<int>(i * 7));
		EXPECT_EQ(search_exception_tables(at(i * 7 + 1)), nullptr);
	}
}

struct fixup_row {
	const char* name;
	int data;
	unsigned long trap;
	unsigned long fault_addr;
	int result;
	unsigned long ax, cx, dx, si, sp;
};

constexpr unsigned long KEEP = ~0UL;

const fixup_row fixup_rows[] = {
	{ "default", EX_DATA(EX_TYPE_DEFAULT, 0, 0, 0), 14, 0, 1, KEEP, KEEP, KEEP, KEEP, KEEP },
	{ "default clears ax and dx", EX_DATA(EX_TYPE_DEFAULT, 0, EX_DATA_FLAG_CLEAR_AX | EX_DATA_FLAG_CLEAR_DX, 0), 14,
	  0, 1, 0, KEEP, 0, KEEP, KEEP },
	{ "fault", EX_DATA(EX_TYPE_FAULT, 0, 0, 0), 13, 0, 1, 13, KEEP, KEEP, KEEP, KEEP },
	{ "fault mce safe", EX_DATA(EX_TYPE_FAULT_MCE_SAFE, 0, 0, 0), 18, 0, 1, 18, KEEP, KEEP, KEEP, KEEP },
	{ "user access", EX_DATA(EX_TYPE_UACCESS, 0, 0, 0), 14, 0x1000, 1, KEEP, KEEP, KEEP, KEEP, KEEP },
	{ "wrmsr safe", EX_DATA(EX_TYPE_WRMSR_SAFE, EX_REG_SI, 0, 0), 13, 0, 1, KEEP, KEEP, KEEP,
	  static_cast<unsigned long>(-EIO), KEEP },
	{ "rdmsr safe", EX_DATA(EX_TYPE_RDMSR_SAFE, EX_REG_SI, 0, 0), 13, 0, 1, 0, KEEP, 0,
	  static_cast<unsigned long>(-EIO), KEEP },
	{ "immediate to register", EX_DATA(EX_TYPE_IMM_REG, EX_REG_CX, 0, -14), 14, 0, 1, KEEP,
	  static_cast<unsigned long>(-14), KEEP, KEEP, KEEP },
	{ "pop and zero", EX_DATA(EX_TYPE_POP_ZERO, EX_REG_DX, 0, 0), 13, 0, 1, KEEP, KEEP, 0, KEEP, 0x7008 },
	{ "sgx fault", EX_DATA(EX_TYPE_FAULT_SGX, 0, 0, 0), 14, 0, 1, 0x4000000e, KEEP, KEEP, KEEP, KEEP },
	// rcx = 8 * rcx + rdx: bytes left of a copy done in 8-byte words.
	{ "user copy length", EX_DATA(EX_TYPE_UCOPY_LEN, EX_REG_DX, 0, 8), 14, 0x2000, 1, KEEP, 8 * 0xcccc + 0xdddd,
	  KEEP, KEEP, KEEP },
	{ "bpf is not recovered", EX_DATA(EX_TYPE_BPF, 0, 0, 0), 14, 0, 0, KEEP, KEEP, KEEP, KEEP, KEEP },
};

TEST(Extable, FixupKinds)
{
	for (const fixup_row& row : fixup_rows) {
		SCOPED_TRACE(row.name);
		table_with(16, 100, row.data);
		pt_regs before = frame_at(16);
		pt_regs r = before;
		EXPECT_EQ(extable_apply_fixup(&r, row.trap, 0, row.fault_addr), row.result);
		EXPECT_EQ(r.ip, row.result ? at(100) : at(16));
		EXPECT_EQ(r.ax, row.ax == KEEP ? before.ax : row.ax);
		EXPECT_EQ(r.cx, row.cx == KEEP ? before.cx : row.cx);
		EXPECT_EQ(r.dx, row.dx == KEEP ? before.dx : row.dx);
		EXPECT_EQ(r.si, row.si == KEEP ? before.si : row.si);
		EXPECT_EQ(r.sp, row.sp == KEEP ? before.sp : row.sp);
		EXPECT_EQ(extable_kind_of(at(16)), row.data & 0xff);
	}
	EXPECT_EQ(extable_kind_of(at(17)), EX_TYPE_NONE);
}

// An unchecked MSR access that faults: the read gives 0, the write is
// dropped, and each is reported the first time only.
TEST(Extable, UnsafeMsrAccessIsReportedOnce)
{
	struct {
		int type;
		const char* message;
	} kinds[] = {
		{ EX_TYPE_RDMSR, "unchecked MSR access error: RDMSR from 0x1a0 at rIP: " },
		{ EX_TYPE_WRMSR, "unchecked MSR access error: WRMSR to 0x1a0 (tried to write 0x0000dddd0000aaaa) at rIP: " },
	};
	for (const auto& kind : kinds) {
		x86_host::log_clear();
		table_with(16, 100, EX_DATA(kind.type, 0, 0, 0));
		for (int i = 0; i < 3; i++) {
			pt_regs r = frame_at(16);
			r.cx = 0x1a0;
			EXPECT_EQ(extable_apply_fixup(&r, 13, 0, 0), 1);
			EXPECT_EQ(r.ip, at(100));
			bool read = kind.type == EX_TYPE_RDMSR;
			EXPECT_EQ(r.ax, read ? 0 : 0xaaaaUL);
			EXPECT_EQ(r.dx, read ? 0 : 0xddddUL);
		}
		const std::string& log = x86_host::log();
		size_t first = log.find(kind.message);
		ASSERT_NE(first, std::string::npos) << log;
		EXPECT_EQ(log.find("unchecked MSR access error", first + 1), std::string::npos);
	}
}

TEST(Extable, NonCanonicalUserAccessWarnsOnce)
{
	table_with(16, 100, EX_DATA(EX_TYPE_UACCESS, 0, 0, 0));
	long warnings = tarvo_host::warnings();
	for (int i = 0; i < 2; i++) {
		pt_regs r = frame_at(16);
		EXPECT_EQ(extable_apply_fixup(&r, X86_TRAP_GP, 0, 0x8000000000000000UL), 1);
	}
	EXPECT_EQ(tarvo_host::warnings(), warnings + 1);
	// A page fault, or a user address, does not warn.
	pt_regs r = frame_at(16);
	EXPECT_EQ(extable_apply_fixup(&r, X86_TRAP_GP, 0, 0x1000), 1);
	r = frame_at(16);
	EXPECT_EQ(extable_apply_fixup(&r, X86_TRAP_PF, 0, 0x8000000000000000UL), 1);
	EXPECT_EQ(tarvo_host::warnings(), warnings + 1);
}

TEST(Extable, ClearFs)
{
	table_with(16, 100, EX_DATA(EX_TYPE_CLEAR_FS, 0, 0, 0));
	int before = fs_loads;
	pt_regs r = frame_at(16);
	EXPECT_EQ(extable_apply_fixup(&r, 13, 0, 0), 1);
	EXPECT_EQ(fs_loads, before + 1);
}

// A restore of a bad saved FPU state: the registers are reinitialised
// (once reported) and the restore is skipped.
TEST(Extable, FpuRestoreReinitialises)
{
	table_with(16, 100, EX_DATA(EX_TYPE_FPU_RESTORE, 0, 0, 0));
	int before = fpu_resets;
	x86_host::log_clear();
	for (int i = 0; i < 2; i++) {
		pt_regs r = frame_at(16);
		EXPECT_EQ(extable_apply_fixup(&r, 13, 0, 0), 1);
		EXPECT_EQ(r.ip, at(100));
	}
	EXPECT_EQ(fpu_resets, before + 2);
	const std::string& log = x86_host::log();
	size_t first = log.find("Bad FPU state detected at ");
	ASSERT_NE(first, std::string::npos) << log;
	EXPECT_NE(log.find(", reinitializing FPU registers.", first), std::string::npos) << log;
	EXPECT_EQ(log.find("Bad FPU state", first + 1), std::string::npos);
}

// A word load that crossed into an unmapped page: the bytes that exist,
// zero-extended, land in the destination register.
TEST(Extable, ZeroPadding)
{
	alignas(8) static unsigned long word = 0x8877665544332211UL;
	unsigned long a = reinterpret_cast<unsigned long>(&word) + 3;
	static const unsigned char mov_rsi_to_rax[] = { 0x48, 0x8b, 0x06 };
	std::memcpy(text + 200, mov_rsi_to_rax, sizeof(mov_rsi_to_rax));
	table_with(200, 203, EX_DATA(EX_TYPE_ZEROPAD, 0, 0, 0));

	pt_regs r = frame_at(200);
	r.si = a;
	EXPECT_EQ(extable_apply_fixup(&r, 14, 0, reinterpret_cast<unsigned long>(&word) + 8), 1);
	EXPECT_EQ(r.ax, 0x8877665544UL);
	EXPECT_EQ(r.ip, at(203));

	// The fault is not on the next word: not recovered.
	r = frame_at(200);
	r.si = a;
	EXPECT_EQ(extable_apply_fixup(&r, 14, 0, reinterpret_cast<unsigned long>(&word) + 16), 0);
	// Not a 64-bit register load.
	static const unsigned char mov32[] = { 0x8b, 0x06, 0x90 };
	std::memcpy(text + 200, mov32, sizeof(mov32));
	r = frame_at(200);
	r.si = a;
	EXPECT_EQ(extable_apply_fixup(&r, 14, 0, reinterpret_cast<unsigned long>(&word) + 8), 0);
}

TEST(ExtableDeathTest, InvalidKindsAreBugs)
{
	for (int type : { EX_TYPE_NONE, 4, 21, 0xff }) {
		table_with(16, 100, EX_DATA(type, 0, 0, 0));
		pt_regs r = frame_at(16);
		EXPECT_DEATH(extable_apply_fixup(&r, 13, 0, 0), "kernel BUG");
	}
}

TEST(ExtableDeathTest, MachineCheckMsrKindsStop)
{
	table_with(16, 100, EX_DATA(EX_TYPE_RDMSR_IN_MCE, 0, 0, 0));
	pt_regs r = frame_at(16);
	// The host cannot halt: the privileged instruction kills the process,
	// which is what matters (no return).
	EXPECT_EXIT(extable_apply_fixup(&r, 18, 0, 0), [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status); },
		    "");
}
