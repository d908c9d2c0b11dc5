// Boot parameters: the generic parser, the early pass, the unclaimed-word
// handler and the first program's vectors, the per-level passes and the
// initcall checks. Messages are captured from _printk.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include <asm/setup.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/irqflags.h>
#include <tarvo/moduleparam.h>
#include <tarvo/preempt.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

#include "tarvo_host.h"

namespace {
std::vector<std::string> messages;
std::vector<std::string> events;
} // namespace

namespace tarvo {

int console_printk[4] = {7, 4, 1, 7};
unsigned int taints;

int _printk(const char* format, ...)
{
	char buf[1024];
	va_list args;
	va_start(args, format);
	vsnprintf(buf, sizeof(buf), format, args);
	va_end(args);
	const char* text = buf;
	if (text[0] == '\001' && text[1])
		text += 2;
	messages.emplace_back(text);
	return 0;
}

void add_taint(unsigned int flag, bool lockdep_ok) { taints |= 1u << flag; }

// Parameters and setup records of this test, collected with the real ones.
namespace {

int test_int;
bool test_flag;
int level6_value;
int unsafe_value;
module_param_named("test.", some_value, test_int, int, 0644);
module_param_named("test.", flag, test_flag, bool, 0644);
module_param_level("drv.", late, level6_value, int, 0644, 6);
module_param_unsafe("test.", danger, unsafe_value, int, 0600);
int read_only_get(char* buffer, const module_param_record* kp) { return 0; }
const param_ops read_only_ops = {0, nullptr, read_only_get, nullptr};
__module_param_call("test.", readonly, &read_only_ops, nullptr, 0444, -1, 0);

std::string earlycon_value;
int earlycon_calls;
int early_test_calls;

int earlycon_handler(char* val)
{
	earlycon_calls++;
	earlycon_value = val ? val : "(none)";
	return 0;
}
early_param("earlycon", earlycon_handler);

int early_test(char* val)
{
	early_test_calls++;
	return val && val[0] == 'x' ? -EINVAL : 0;
}
early_param("early-test", early_test);
__setup_param("early_test", early_test_2, early_test, 1);

std::string rw_rest;
int rw_handler(char* rest)
{
	rw_rest = rest;
	return rest[0] == '\0'; // claims "rw" only
}
__setup("rw", rw_handler);

std::string console_value;
int console_handler(char* value)
{
	console_value = value;
	return 1;
}
__setup("console=", console_handler);

__setup_param("oldopt", oldopt, nullptr, 0);

// Initcalls of the tables, which record the order they ran in.
int level4_call()
{
	events.push_back("subsys:" + std::to_string(level6_value));
	return 0;
}
subsys_initcall(level4_call);

int level6_call()
{
	events.push_back("device:" + std::to_string(level6_value));
	return -ENODEV; // ignored
}
device_initcall(level6_call);

int early_call()
{
	events.push_back("early");
	return 0;
}
early_initcall(early_call);

int console_call()
{
	events.push_back("console");
	return 0;
}
console_initcall(console_call);

} // namespace
} // namespace tarvo

using namespace tarvo;

namespace {

void reset_state()
{
	messages.clear();
	events.clear();
	for (auto& a : first_argv)
		a = nullptr;
	for (auto& e : first_envp)
		e = nullptr;
	first_argv[0] = "init";
	first_envp[0] = "HOME=/";
	first_envp[1] = "TERM=tarvo";
	deferred_fail_kind = nullptr;
	deferred_fail_text = nullptr;
	rdinit_command = "/init";
	init_command = nullptr;
	taints = 0;
	test_int = 0;
	level6_value = 0;
}

void boot_with(const std::string& line)
{
	reset_state();
	ASSERT_GE(strscpy(boot_command_line, line.c_str(), sizeof(boot_command_line)), 0) << "line too long";
	setup_command_line();
	boot_params_parse();
}

std::vector<std::string> vec(const char* const* v)
{
	std::vector<std::string> out;
	for (; *v; v++)
		out.emplace_back(*v);
	return out;
}

bool said(const std::string& text)
{
	for (const auto& m : messages)
		if (m == text)
			return true;
	return false;
}

using S = std::vector<std::string>;

TEST(BootParams, OrdinaryPass)
{
	struct {
		const char* line;
		S argv, envp, msgs;
	} cases[] = {
		{"", {"init"}, {"HOME=/", "TERM=tarvo"}, {}},
		{"test.some_value=5 foo", {"init", "foo"}, {"HOME=/", "TERM=tarvo"},
		 {"Unknown kernel command line parameters \"foo\", will be passed to user space.\n"}},
		// '-' and '_' are the same; a dotted unknown name is dropped.
		{"a.b=1 TZ=UTC x TZ=CET", {"init", "x"}, {"HOME=/", "TERM=tarvo", "TZ=CET"},
		 {"Unknown kernel command line parameters \"x TZ=CET\", will be passed to user space.\n"}},
		{"rw rwfoo", {"init", "rwfoo"}, {"HOME=/", "TERM=tarvo"}, {}},
		{"BOOT_IMAGE=/boot/zippet kexec_jump_back_entry=1", {"init"}, {"HOME=/", "TERM=tarvo"}, {}},
		// Words after "--" are the first program's, whatever they look like.
		{"q -- a=b --x \"c d\"", {"init", "q", "a=b", "--x", "c d"}, {"HOME=/", "TERM=tarvo"}, {}},
		{"--=x", {"init"}, {"HOME=/", "TERM=tarvo", "--=x"}, {}},
		{"v=\"a b\" w", {"init", "w"}, {"HOME=/", "TERM=tarvo", "v=a b"}, {}},
		{"initcall_blacklist=f", {"init"}, {"HOME=/", "TERM=tarvo", "initcall_blacklist=f"},
		 {"initcall_blacklist requires CONFIG_KALLSYMS\n"}},
		{"oldopt", {"init"}, {"HOME=/", "TERM=tarvo"}, {"Parameter oldopt is obsolete, ignored\n"}},
		// Early words are not passed on, and not reported as unknown.
		{"early_test=1 loglevel=3 quiet", {"init"}, {"HOME=/", "TERM=tarvo"}, {}},
		{"init=/bin/sh rdinit=/sbin/x", {"init"}, {"HOME=/", "TERM=tarvo"}, {}},
		{"console=ttyS0,115200", {"init"}, {"HOME=/", "TERM=tarvo"}, {}},
	};
	for (const auto& c : cases) {
		boot_with(c.line);
		EXPECT_EQ(vec(first_argv), c.argv) << c.line;
		EXPECT_EQ(vec(first_envp), c.envp) << c.line;
		for (const auto& m : c.msgs)
			EXPECT_TRUE(said(m)) << c.line << " missing: " << m;
		for (const auto& m : messages)
			EXPECT_EQ(m.find("Unknown parameter"), std::string::npos) << c.line << ": " << m;
		EXPECT_EQ(deferred_fail_kind, nullptr) << c.line;
		EXPECT_STREQ(saved_command_line, c.line);
	}
	boot_with("test.some-value=7 test.flag");
	EXPECT_EQ(test_int, 7);
	EXPECT_TRUE(test_flag);
	boot_with("rdinit=/sbin/x init=/bin/sh");
	EXPECT_STREQ(rdinit_command, "/sbin/x");
	EXPECT_STREQ(init_command, "/bin/sh");
	boot_with("console=ttyS0,115200");
	EXPECT_EQ(console_value, "ttyS0,115200");
}

TEST(BootParams, VectorOverflowIsDeferred)
{
	std::string line;
	for (int i = 0; i < 31; i++)
		line += "e" + std::to_string(i) + "=v ";
	boot_with(line);
	EXPECT_EQ(deferred_fail_kind, nullptr);
	EXPECT_EQ(vec(first_envp).size(), 33u);

	boot_with(line + "last=v");
	ASSERT_NE(deferred_fail_kind, nullptr);
	EXPECT_STREQ(deferred_fail_kind, "env");
	EXPECT_STREQ(deferred_fail_text, "last=v");
	EXPECT_EQ(first_envp[33], nullptr);
	EXPECT_TRUE(messages.empty() || messages.back().find("Unknown kernel") == std::string::npos);

	std::string words;
	for (int i = 0; i < 32; i++)
		words += "w" + std::to_string(i) + " ";
	boot_with(words);
	EXPECT_EQ(deferred_fail_kind, nullptr);
	EXPECT_EQ(vec(first_argv).size(), 33u);
	boot_with(words + "w32");
	ASSERT_NE(deferred_fail_kind, nullptr);
	EXPECT_STREQ(deferred_fail_kind, "init");
	EXPECT_STREQ(deferred_fail_text, "w32");
	EXPECT_EQ(first_argv[33], nullptr);

	boot_with("-- " + words + "w32");
	EXPECT_STREQ(deferred_fail_kind, "init");
	EXPECT_EQ(first_argv[33], nullptr);
}

TEST(BootParams, GenericParserErrors)
{
	reset_state();
	param_table params = builtin_params();
	struct {
		const char* line;
		const char* msg;
		bool error;
		const char* rest;
	} cases[] = {
		{"test.some_value", "t: `' invalid for parameter `test.some_value'\n", true, nullptr},
		{"test.some_value=zz", "t: `zz' invalid for parameter `test.some_value'\n", true, nullptr},
		{"nosuch=1", "t: Unknown parameter `nosuch'\n", true, nullptr},
		{"test.some_value=1 -- x y", nullptr, false, "x y"},
		{"nosuch -- x y", "t: Unknown parameter `nosuch'\n", true, nullptr},
		{"  ", nullptr, false, nullptr},
		{"drv.late=3", nullptr, false, nullptr}, // another level: skipped silently
		{"test.readonly=1", "t: `1' invalid for parameter `test.readonly'\n", true, nullptr},
	};
	for (const auto& c : cases) {
		messages.clear();
		std::string buf = c.line;
		char* r = params_parse_all("t", buf.data(), params.begin, static_cast<unsigned int>(params.size()), -1, -1,
					   nullptr, nullptr);
		if (c.msg)
			EXPECT_TRUE(said(c.msg)) << c.line;
		else
			EXPECT_TRUE(messages.empty()) << c.line << ": " << messages[0];
		EXPECT_EQ(IS_ERR(r), c.error) << c.line;
		if (c.rest) {
			EXPECT_STREQ(r, c.rest);
		} else if (!c.error) {
			EXPECT_EQ(r, nullptr);
		}
	}
	EXPECT_EQ(level6_value, 0);

	messages.clear();
	std::string buf = "test.danger=1";
	EXPECT_EQ(params_parse_all("t", buf.data(), params.begin, static_cast<unsigned int>(params.size()), -1, -1,
				   nullptr, nullptr),
		  nullptr);
	EXPECT_TRUE(said("Setting dangerous option test.danger - tainting kernel\n"));
	EXPECT_EQ(taints, 1u << 6);
	EXPECT_EQ(unsafe_value, 1);

	// A handler's positive result is an error, never "the text after --".
	auto positive = [](char*, char*, const char*, void*) { return 1; };
	buf = "anything";
	char* r = params_parse_all("t", buf.data(), nullptr, 0, -1, -1, nullptr, positive);
	EXPECT_TRUE(IS_ERR(r));
	EXPECT_TRUE(said("t: `' invalid for parameter `anything'\n"));
}

TEST(BootParams, EarlyPass)
{
	reset_state();
	earlycon_calls = early_test_calls = 0;
	int saved_level = console_level;
	std::string line = "console=ttyS0 early-test=x loglevel=oops quiet junk";
	early_params_parse(line.data());
	EXPECT_EQ(earlycon_calls, 1);
	EXPECT_EQ(earlycon_value, "ttyS0");
	EXPECT_EQ(early_test_calls, 2); // every matching record
	EXPECT_TRUE(said("Malformed early option 'early-test'\n"));
	EXPECT_TRUE(said("Malformed early option 'loglevel'\n"));
	EXPECT_EQ(console_level, 4);
	line = "loglevel=3";
	early_params_parse(line.data());
	EXPECT_EQ(console_level, 3);
	// A number that does not fit an int is malformed: cut to 32 bits it
	// would be another level, here a negative one.
	for (const char* wide : { "loglevel=999999999999", "loglevel=0x100000007", "loglevel=-2147483649" }) {
		messages.clear();
		line = wide;
		early_params_parse(line.data());
		EXPECT_TRUE(said("Malformed early option 'loglevel'\n")) << wide;
		EXPECT_EQ(console_level, 3) << wide;
	}
	line = "loglevel=-2147483648";
	early_params_parse(line.data());
	EXPECT_EQ(console_level, -2147483647 - 1);
	line = "loglevel=5,6";
	early_params_parse(line.data());
	EXPECT_EQ(console_level, 5);
	line = "rodata=maybe";
	early_params_parse(line.data());
	EXPECT_TRUE(said("Invalid option string for rodata: 'maybe'\n"));
	EXPECT_TRUE(kernel_ro_protect);
	line = "rodata=off";
	early_params_parse(line.data());
	EXPECT_FALSE(kernel_ro_protect);
	kernel_ro_protect = true;
	console_level = saved_level;
}

TEST(Initcalls, LevelsAndParameters)
{
	boot_with("drv.late=9 test.some_value=4");
	messages.clear();
	EXPECT_EQ(level6_value, 0); // not at the first pass
	do_initcalls();
	EXPECT_EQ(events, (S{"subsys:0", "device:9"}));
	EXPECT_TRUE(messages.empty());
	events.clear();
	run_early_initcalls();
	EXPECT_EQ(events, (S{"early"}));
	events.clear();
	run_console_initcalls();
	EXPECT_EQ(events, (S{"console"}));
}

int leaves_irqs_off_and_preempt()
{
	local_irq_disable();
	preempt_disable();
	return 5;
}

int well_behaved() { return 0; }

TEST(Initcalls, RepairsAndWarns)
{
	reset_state();
	long warned = tarvo_host::warnings();
	int count = preempt_count();
	EXPECT_EQ(run_one_initcall(leaves_irqs_off_and_preempt), 5);
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
	EXPECT_EQ(preempt_count(), count);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(run_one_initcall(well_behaved), 0);
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);

	// Run with interrupts already off (the boot CPU before the first
	// process): nothing changed, so nothing is reported or switched on.
	local_irq_disable();
	EXPECT_EQ(run_one_initcall(well_behaved), 0);
	EXPECT_EQ(tarvo_host::warnings(), warned + 1);
	EXPECT_TRUE(irqs_disabled());
	local_irq_enable();

	initcall_debug = true;
	messages.clear();
	run_one_initcall(well_behaved);
	initcall_debug = false;
	ASSERT_EQ(messages.size(), 2u);
	EXPECT_EQ(messages[0].rfind("calling  ", 0), 0u);
	EXPECT_NE(messages[1].find(" returned 0 after 0 usecs"), std::string::npos);
}

TEST(Initcalls, DebugParameter)
{
	boot_with("initcall_debug");
	EXPECT_TRUE(initcall_debug);
	initcall_debug = false;
}

} // namespace
