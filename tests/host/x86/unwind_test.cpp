// The frame-pointer unwinder and the call-trace printer over fabricated
// stacks: a task stack and an exception stack, frames chained through saved
// %rbp values, a register set marked on the chain, stray text addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/stacktrace.h>
#include <tarvo/errno.h>

#include "x86_host_support.h"

using namespace tarvo;

namespace {

constexpr unsigned long TEXT = 0x1000000;
constexpr unsigned int TASK_WORDS = TASK_STACK_SIZE / 8;
constexpr unsigned int DF_WORDS = 8192 / 8;

alignas(16384) unsigned long task_stack[TASK_WORDS];
alignas(4096) unsigned long df_stack[DF_WORDS];
task_struct* const other_task = reinterpret_cast<task_struct*>(0x1234);
unsigned long* saved_bp;

// L: the last frame of a task, 16 bytes below its top register set.
unsigned long* last_frame() { return task_stack + TASK_WORDS - PT_REGS_SIZE / 8 - 2; }

// A frame header at `slot`: saved %rbp, return address.
void frame(unsigned long* slot, const void* next, unsigned long ret)
{
	slot[0] = reinterpret_cast<unsigned long>(next);
	slot[1] = ret;
}

void clear_stacks()
{
	std::memset(task_stack, 0, sizeof(task_stack));
	std::memset(df_stack, 0, sizeof(df_stack));
	frame(last_frame(), nullptr, TEXT + 0x900);
	x86_host::log_clear();
}

std::vector<unsigned long> walk(task_struct* task, pt_regs* regs, unsigned long* first, bool* error)
{
	fp_unwind_state state;
	std::vector<unsigned long> out;
	for (__unwind_start(&state, task, regs, first); !unwind_finished(&state); unwind_next_frame(&state)) {
		unsigned long a = unwind_get_return_address(&state);
		if (a)
			out.push_back(a);
	}
	*error = state.error;
	return out;
}

} // namespace

namespace tarvo {

const char* stack_kind_name(stack_type type)
{
	return type == STACK_TYPE_TASK ? "TASK" : type == STACK_TYPE_EXCEPTION ? "#DF" : nullptr;
}

int stack_info_get(unsigned long* stack, task_struct*, stack_info* info, unsigned long* visit_mask)
{
	if (stack >= task_stack && stack < task_stack + TASK_WORDS)
		*info = { STACK_TYPE_TASK, task_stack, task_stack + TASK_WORDS, nullptr };
	else if (stack >= df_stack && stack < df_stack + DF_WORDS)
		*info = { STACK_TYPE_EXCEPTION, df_stack, df_stack + DF_WORDS,
			  reinterpret_cast<unsigned long*>(df_stack[DF_WORDS - 2]) };
	else {
		info->type = STACK_TYPE_UNKNOWN;
		return -EINVAL;
	}
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type)) {
			info->type = STACK_TYPE_UNKNOWN;
			return -EINVAL;
		}
		*visit_mask |= 1UL << info->type;
	}
	return 0;
}

unsigned long* task_stack_page(task_struct*) { return task_stack; }
bool task_is_current(task_struct* task) { return task == nullptr; }
unsigned long task_saved_frame_pointer(task_struct*) { return reinterpret_cast<unsigned long>(saved_bp); }
bool kernel_text_address(unsigned long addr) { return addr >= TEXT && addr < TEXT + 0x100000; }
const char* task_comm(task_struct*) { return "swapper/0"; }
int task_pid_nr(task_struct*) { return 0; }

void show_regs_if_on_stack(const stack_info* info, pt_regs* regs, const char* log_lvl)
{
	if (on_stack(info, regs, sizeof(*regs)))
		x86_host::log() += "<regs ip " + std::to_string(regs->ip - TEXT) + ">\n";
}

} // namespace tarvo

TEST(Unwind, ChainOnTaskStackWithStrayAddresses)
{
	clear_stacks();
	unsigned long* f0 = task_stack + 100;
	unsigned long* f1 = task_stack + 200;
	frame(f0, f1, TEXT + 0x10);
	frame(f1, last_frame(), TEXT + 0x20);
	task_stack[150] = TEXT + 0x99; // left over from an older call
	saved_bp = f0;

	bool error;
	std::vector<unsigned long> got = walk(other_task, nullptr, f0, &error);
	EXPECT_EQ(got, (std::vector<unsigned long>{ TEXT + 0x10, TEXT + 0x20, TEXT + 0x900 }));
	EXPECT_FALSE(error);

	print_call_trace(other_task, nullptr, f0, "");
	EXPECT_EQ(x86_host::log(), "Call Trace:\n <TASK>\n 0x1000010\n ? 0x1000099\n 0x1000020\n 0x1000900\n </TASK>\n");
}

TEST(Unwind, DownwardFramePointerStopsWithOneWarning)
{
	clear_stacks();
	unsigned long* f0 = task_stack + 300;
	unsigned long* f1 = task_stack + 200; // below f0: corrupt
	frame(f0, f1, TEXT + 0x10);
	frame(f1, last_frame(), TEXT + 0x20);
	pt_regs regs{};
	regs.cs = 0x10;
	regs.ip = TEXT + 0x5;
	regs.sp = reinterpret_cast<unsigned long>(task_stack + 290);
	regs.bp = reinterpret_cast<unsigned long>(f0);

	bool error;
	std::vector<unsigned long> got = walk(nullptr, &regs, task_stack + 290, &error);
	EXPECT_EQ(got, (std::vector<unsigned long>{ TEXT + 0x10 }));
	EXPECT_TRUE(error);
	const std::string& log = x86_host::log();
	EXPECT_NE(log.find("WARNING: kernel stack frame pointer at "), std::string::npos);
	EXPECT_NE(log.find(" in swapper/0:0 has bad value "), std::string::npos);
	EXPECT_NE(log.find("unwind stack type:1 "), std::string::npos);

	// Once per boot.
	x86_host::log_clear();
	walk(nullptr, &regs, task_stack + 290, &error);
	EXPECT_TRUE(error);
	EXPECT_EQ(x86_host::log().find("WARNING"), std::string::npos);
}

TEST(Unwind, FromExceptionStackThroughRegisterSet)
{
	clear_stacks();
	// The task was interrupted: its register set at task_stack[300], whose
	// %rbp is a frame further up.
	auto* irq_regs = reinterpret_cast<pt_regs*>(task_stack + 300);
	*irq_regs = pt_regs{};
	irq_regs->cs = 0x10;
	irq_regs->ip = TEXT + 0x40;
	irq_regs->sp = reinterpret_cast<unsigned long>(task_stack + 380);
	unsigned long* task_frame = task_stack + 400;
	irq_regs->bp = reinterpret_cast<unsigned long>(task_frame);
	frame(task_frame, last_frame(), TEXT + 0x60);
	// The handler's frame on the exception stack points at the register
	// set with bit 0 set; the hardware frame's saved %rsp leads back.
	unsigned long* df_frame = df_stack + 900;
	frame(df_frame, reinterpret_cast<void*>(reinterpret_cast<unsigned long>(irq_regs) | 1), TEXT + 0x50);
	df_stack[DF_WORDS - 2] = reinterpret_cast<unsigned long>(irq_regs);

	pt_regs regs{};
	regs.cs = 0x10;
	regs.ip = TEXT + 0x1;
	regs.sp = reinterpret_cast<unsigned long>(df_stack + 890);
	regs.bp = reinterpret_cast<unsigned long>(df_frame);
	bool error;
	std::vector<unsigned long> got = walk(nullptr, &regs, df_stack + 890, &error);
	EXPECT_EQ(got, (std::vector<unsigned long>{ TEXT + 0x50, TEXT + 0x40, TEXT + 0x60, TEXT + 0x900 }));
	EXPECT_FALSE(error);

	print_call_trace(nullptr, &regs, nullptr, "");
	const std::string& log = x86_host::log();
	EXPECT_NE(log.find(" <#DF>\n 0x1000050\n </#DF>\n <TASK>\n<regs ip 64>\n"), std::string::npos) << log;
	EXPECT_NE(log.find(" 0x1000060\n 0x1000900\n </TASK>\n"), std::string::npos) << log;
}

TEST(Unwind, NullCallShowsTheCaller)
{
	clear_stacks();
	unsigned long* caller_frame = task_stack + 600;
	frame(caller_frame, last_frame(), TEXT + 0x80);
	task_stack[500] = TEXT + 0x70; // pushed by the call through the null pointer
	pt_regs regs{};
	regs.cs = 0x10;
	regs.ip = 0;
	regs.sp = reinterpret_cast<unsigned long>(task_stack + 500);
	regs.bp = reinterpret_cast<unsigned long>(caller_frame);
	bool error;
	std::vector<unsigned long> got = walk(nullptr, &regs, task_stack + 500, &error);
	EXPECT_EQ(got, (std::vector<unsigned long>{ TEXT + 0x70, TEXT + 0x80, TEXT + 0x900 }));
	EXPECT_FALSE(error);
}

TEST(Unwind, UserModeFrameYieldsNothing)
{
	clear_stacks();
	pt_regs regs{};
	regs.cs = 0x33;
	regs.sp = 0x7ffc0000;
	bool error;
	EXPECT_TRUE(walk(nullptr, &regs, nullptr, &error).empty());
}

TEST(Unwind, UserTaskEndsAtItsSystemCallFrame)
{
	clear_stacks();
	// The register set at the top is a user one: the walk reports it.
	auto* top = reinterpret_cast<pt_regs*>(task_stack + TASK_WORDS - PT_REGS_SIZE / 8);
	top->cs = 0x33;
	top->ip = 0x401000;
	unsigned long* f0 = task_stack + 100;
	frame(f0, last_frame(), TEXT + 0x10);
	saved_bp = f0;
	fp_unwind_state state;
	__unwind_start(&state, other_task, nullptr, f0);
	EXPECT_EQ(unwind_get_return_address(&state), TEXT + 0x10);
	ASSERT_TRUE(unwind_next_frame(&state)); // last frame
	ASSERT_TRUE(unwind_next_frame(&state)); // the user register set
	EXPECT_EQ(state.regs, top);
	EXPECT_EQ(unwind_get_return_address(&state), 0u);
	EXPECT_FALSE(unwind_next_frame(&state));
	EXPECT_TRUE(unwind_finished(&state));
}

namespace {

bool collect(void* cookie, unsigned long addr)
{
	static_cast<std::vector<unsigned long>*>(cookie)->push_back(addr);
	return true;
}

bool refuse_second(void* cookie, unsigned long addr)
{
	auto* v = static_cast<std::vector<unsigned long>*>(cookie);
	v->push_back(addr);
	return v->size() < 2;
}

} // namespace

TEST(StackWalk, WalkAndReliableWalk)
{
	clear_stacks();
	unsigned long* f0 = task_stack + 100;
	unsigned long* f1 = task_stack + 200;
	frame(f0, f1, TEXT + 0x10);
	frame(f1, last_frame(), TEXT + 0x20);
	saved_bp = f0;

	std::vector<unsigned long> got;
	stack_walk(collect, &got, other_task, nullptr);
	EXPECT_EQ(got, (std::vector<unsigned long>{ TEXT + 0x10, TEXT + 0x20, TEXT + 0x900 }));

	got.clear();
	EXPECT_EQ(stack_walk_reliable(collect, &got, other_task), 0);
	EXPECT_EQ(got.size(), 3u);

	// A consumer that refuses makes the reliable walk fail.
	got.clear();
	EXPECT_EQ(stack_walk_reliable(refuse_second, &got, other_task), -EINVAL);

	// A frame pointer that goes down: not reliable.
	frame(f1, task_stack + 50, TEXT + 0x20);
	got.clear();
	EXPECT_EQ(stack_walk_reliable(collect, &got, other_task), -EINVAL);
}

TEST(StackWalk, KernelRegisterSetIsNotReliable)
{
	clear_stacks();
	auto* irq_regs = reinterpret_cast<pt_regs*>(task_stack + 300);
	*irq_regs = pt_regs{};
	irq_regs->cs = 0x10;
	irq_regs->ip = TEXT + 0x40;
	irq_regs->bp = reinterpret_cast<unsigned long>(task_stack + 400);
	frame(task_stack + 400, last_frame(), TEXT + 0x60);
	unsigned long* f0 = task_stack + 100;
	frame(f0, reinterpret_cast<void*>(reinterpret_cast<unsigned long>(irq_regs) | 1), TEXT + 0x10);
	saved_bp = f0;
	std::vector<unsigned long> got;
	EXPECT_EQ(stack_walk_reliable(collect, &got, other_task), -EINVAL);
	got.clear();
	stack_walk(collect, &got, other_task, nullptr);
	EXPECT_EQ(got, (std::vector<unsigned long>{ TEXT + 0x10, TEXT + 0x40, TEXT + 0x60, TEXT + 0x900 }));
}
