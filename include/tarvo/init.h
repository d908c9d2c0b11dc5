// Start-up registration tables: boot parameters handled by start-up code
// (the setup table) and initcalls, the functions every subsystem registers
// to run once at start-up, level by level.
//
// Both tables are collected at link time into sections of start-up data
// and vanish with it; nothing may keep a pointer into them.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

// One boot parameter of start-up code. An early record's handler gets the
// value (or nullptr) and returns non-zero for a malformed value. An ordinary
// record's handler gets the text after the name and returns non-zero when
// it claimed the word; names that take a value end in '='. A record
// without handler marks an obsolete parameter.
struct setup_param_record {
	const char* name;
	int (*handler)(char* text);
	u32 is_early;
};

struct setup_table {
	const setup_param_record* begin;
	const setup_param_record* end;
};

// The setup table of the image.
setup_table boot_setup_table();

#define __setup_param(str, unique_id, fn, early)                                                         \
	static char __setup_str_##unique_id[] __section(".init.data") = str;                             \
	static const ::tarvo::setup_param_record __setup_##unique_id __used __section(".init.setup")      \
		__aligned(8) = {__setup_str_##unique_id, fn, early}

// An ordinary boot parameter: fn(text after the name) returns 1 when it
// claimed the word.
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
// An early boot parameter: fn(value or nullptr) returns 0, or non-zero when
// the value is malformed.
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

// An initcall: no arguments, 0 or a negative error (which is ignored).
using initcall_t = int (*)();
// Table entries are 32-bit offsets from the entry to the function.
using initcall_entry_t = int;

inline initcall_t initcall_from_entry(const initcall_entry_t* entry)
{
	return reinterpret_cast<initcall_t>(reinterpret_cast<unsigned long>(entry) + *entry);
}

// Emits a self-relative entry for fn into the named table section. The
// stub that carries the directive lives in start-up text and is never
// called; the entry is relocated against fn itself.
#define ____define_initcall(fn, sec, id)                                                  \
	__init __used static void __initcall_stub_##fn##id()                              \
	{                                                                                 \
		asm(".pushsection \"" sec "\", \"a\"\n\t"                                 \
		    ".balign 4\n\t"                                                       \
		    ".long %p0 - .\n\t"                                                   \
		    ".popsection" ::"X"(fn));                                             \
	}

#define __define_initcall(fn, id) ____define_initcall(fn, ".initcall" #id ".init", id)

#define early_initcall(fn) ____define_initcall(fn, ".initcallearly.init", early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define console_initcall(fn) ____define_initcall(fn, ".con_initcall.init", con)

constexpr int initcall_level_count = 8;

// The eight numbered tables, one after another: level i runs
// [bounds[i], bounds[i + 1]).
struct initcall_levels {
	const initcall_entry_t* bounds[initcall_level_count + 1];
};

initcall_levels boot_initcall_levels();

extern bool initcall_debug;

// Runs one initcall and repairs what it left behind (preemption count,
// interrupts off) with a warning. Returns its result.
int run_one_initcall(initcall_t fn);
void run_early_initcalls();
void do_initcalls();
// The console table, called directly without checks.
void run_console_initcalls();
// do_initcalls over given tables: before each level's calls, the saved
// command line is parsed again for that level's module parameters.
void do_initcall_levels(const initcall_levels& levels, struct param_table params);

// The start-up command line, at most 2048 bytes with its NUL.
//
// boot_command_line: the line the boot loader gave, copied in once by the
// architecture's head code from the boot parameters; every pass reads a
// copy of it. saved_command_line: the boot command line as given, kept for the whole
// run; what "Kernel command line: %s" prints and what every initcall level
// re-parses. static_command_line: the copy the ordinary pass cuts into
// pieces, which the first program's vectors point into.
constexpr size_t command_line_size = 2048;
extern char boot_command_line[command_line_size];
extern char* saved_command_line;
extern size_t saved_command_line_len;
extern char* static_command_line;

// The first program's vectors: slot 0 of the arguments is replaced by the
// program's path; unclaimed words fill them up to slot 32 and the slot
// after the last entry always stays nullptr.
constexpr int max_init_args = 32;
constexpr int max_init_envs = 32;
extern const char* first_argv[max_init_args + 2];
extern const char* first_envp[max_init_envs + 2];
extern const char* rdinit_command;
extern const char* init_command;

// Set when a vector overflowed ("init" or "env" and the word); the start-up
// driver panics "Too many boot %s vars at `%s'" once consoles work.
extern const char* deferred_fail_kind;
extern const char* deferred_fail_text;

extern int reset_devices;
extern bool kernel_ro_protect;

// Copies the boot command line into the saved and static copies.
void setup_command_line();
// The early-parameter pass over a copy of the boot command line; the
// architecture's set-up runs it once, as soon as an early console can start.
void early_params_parse_boot();
void early_params_parse(char* cmdline);
// Parses the static command line as "Booting kernel", reports unclaimed
// words and hands the words after "--" to the first program.
void boot_params_parse();
void print_unknown_bootoptions();

int early_param_dispatch(char* param, char* val, const char* doing, void* arg);
int boot_option_unclaimed(char* param, char* val, const char* doing, void* arg);
int init_arg_append(char* param, char* val, const char* doing, void* arg);

} // namespace tarvo
