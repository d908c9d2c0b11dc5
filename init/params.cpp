// The start-up command line: the saved and static copies, the early pass,
// the ordinary pass with its unclaimed-word handler, the first program's
// vectors, and the start-up code's own parameters.
#include <asm/setup.h>
#include <tarvo/bug.h>
#include <tarvo/cmdline.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/moduleparam.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

static_assert(command_line_size == COMMAND_LINE_SIZE);

// Filled once by the head code from the boot parameters, and only read
// after that.
char boot_command_line[command_line_size];

// No allocator exists this early, and every copy is bounded by the boot
// command line's size: static buffers serve, and cannot fail. Both outlive
// start-up memory: the first program's vectors point into the static copy.
static char saved_command_line_buf[COMMAND_LINE_SIZE];
static char static_command_line_buf[COMMAND_LINE_SIZE];

char* saved_command_line = saved_command_line_buf;
size_t saved_command_line_len;
char* static_command_line = static_command_line_buf;

const char* first_argv[max_init_args + 2] = {"init", nullptr};
const char* first_envp[max_init_envs + 2] = {"HOME=/", "TERM=tarvo", nullptr};
const char* rdinit_command = "/init";
const char* init_command;
const char* deferred_fail_kind;
const char* deferred_fail_text;
int reset_devices;
bool kernel_ro_protect = true;

namespace {

char early_command_line[COMMAND_LINE_SIZE] __initdata;

void defer_failure(const char* kind, const char* text)
{
	deferred_fail_kind = kind;
	deferred_fail_text = text;
}

// next_arg cut "name=value" into "name\0value" (or "name\0\"value" when
// the value was quoted); put the word back together in place.
void param_rejoin_value(char* param, char* val)
{
	if (!val)
		return;
	size_t len = strlen(param);
	if (val == param + len + 1) {
		val[-1] = '=';
	} else if (val == param + len + 2) {
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	} else {
		BUG();
	}
}

// Ordinary setup records whose name starts the word; an early record only
// counts as a match, so that early words are not passed on.
bool setup_table_dispatch(char* line)
{
	setup_table table = boot_setup_table();
	bool had_early = false;

	for (const setup_param_record* p = table.begin; p < table.end; p++) {
		size_t n = strlen(p->name);
		if (!param_name_equal_n(line, p->name, n))
			continue;
		if (p->is_early) {
			if (line[n] == '\0' || line[n] == '=')
				had_early = true;
		} else if (!p->handler) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->name);
			return true;
		} else if (p->handler(line + n)) {
			return true;
		}
	}
	return had_early;
}

// The first empty slot of a vector, or -1 when the last usable slot is
// taken (the terminator slot after it is never written).
int free_slot(const char** vec, int max)
{
	int i;
	for (i = 0; vec[i]; i++)
		if (i == max)
			return -1;
	return i;
}

// A word for the first program's arguments; past the last slot the failure
// is kept for later, when it can be reported.
void add_init_arg(char* param)
{
	int i = free_slot(first_argv, max_init_args);
	if (i < 0)
		defer_failure("init", param);
	else
		first_argv[i] = param;
}

// "rdinit=" and "init=": a new program drops the arguments given so far.
int set_init_program(const char*& command, char* path)
{
	command = path;
	for (int i = 1; i < max_init_args; i++)
		first_argv[i] = nullptr;
	return 1;
}

bool starts_with(const char* s, const char* prefix)
{
	return strncmp(s, prefix, strlen(prefix)) == 0;
}

} // namespace

// The setup table, collected by the linker. Weak so that a program
// without it (a host test) sees an empty one.
extern "C" const setup_param_record __setup_start[] __attribute__((weak));
extern "C" const setup_param_record __setup_end[] __attribute__((weak));

setup_table boot_setup_table()
{
	return {__setup_start, __setup_end};
}

void setup_command_line()
{
	(void)strscpy(saved_command_line_buf, boot_command_line);
	(void)strscpy(static_command_line_buf, boot_command_line);
	saved_command_line_len = strlen(saved_command_line);
}

int early_param_dispatch(char* param, char* val, const char* doing, void* arg)
{
	setup_table table = boot_setup_table();
	bool console = strcmp(param, "console") == 0;

	for (const setup_param_record* p = table.begin; p < table.end; p++) {
		if (!p->is_early || !p->handler)
			continue;
		// A console named for later also starts an early console.
		if (param_name_equal(param, p->name) || (console && strcmp(p->name, "earlycon") == 0)) {
			if (p->handler(val))
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

void early_params_parse(char* cmdline)
{
	params_parse_all("early options", cmdline, nullptr, 0, 0, 0, nullptr, early_param_dispatch);
}

void early_params_parse_boot()
{
	(void)strscpy(early_command_line, boot_command_line);
	early_params_parse(early_command_line);
}

int boot_option_unclaimed(char* param, char* val, const char* doing, void* arg)
{
	size_t name_len = strlen(param);

	param_rejoin_value(param, val);

	if (starts_with(param, "BOOT_IMAGE=") || starts_with(param, "kexec"))
		return 0;

	if (setup_table_dispatch(param))
		return 0;

	// An unused module parameter.
	if (strnchr(param, name_len, '.'))
		return 0;

	if (deferred_fail_kind)
		return 0;

	if (val) {
		// An environment entry, replacing one of the same name.
		int i;
		for (i = 0; first_envp[i]; i++) {
			if (i == max_init_envs) {
				defer_failure("env", param);
				return 0;
			}
			if (!strncmp(param, first_envp[i], name_len + 1))
				break;
		}
		first_envp[i] = param;
	} else {
		add_init_arg(param);
	}
	return 0;
}

int init_arg_append(char* param, char* val, const char* doing, void* arg)
{
	if (deferred_fail_kind)
		return 0;
	param_rejoin_value(param, val);
	add_init_arg(param);
	return 0;
}

void print_unknown_bootoptions()
{
	// Every entry is a piece of the command line, so the line fits.
	static char line[COMMAND_LINE_SIZE + 1] __initdata;

	if (deferred_fail_kind)
		return;
	if (!first_argv[1] && !first_envp[2])
		return;

	char* end = line;
	for (const char* const* p = &first_argv[1]; *p; p++)
		end += scnprintf(end, line + sizeof(line) - end, " %s", *p);
	for (const char* const* p = &first_envp[2]; *p; p++)
		end += scnprintf(end, line + sizeof(line) - end, " %s", *p);
	pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n", &line[1]);
}

void boot_params_parse()
{
	param_table params = builtin_params();
	char* after_dashes = params_parse_all("Booting kernel", static_command_line, params.begin,
					      static_cast<unsigned int>(params.size()), -1, -1, nullptr,
					      boot_option_unclaimed);
	print_unknown_bootoptions();
	if (!IS_ERR_OR_NULL(after_dashes))
		params_parse_all("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, init_arg_append);
}

// The start-up code's own parameters.

namespace {

int __init set_kernel_ro(char* str)
{
	if (str && !strcmp(str, "on"))
		kernel_ro_protect = true;
	else if (str && !strcmp(str, "off"))
		kernel_ro_protect = false;
	else
		pr_warn("Invalid option string for rodata: '%s'\n", str ? str : "");
	return 0;
}
early_param("rodata", set_kernel_ro);

int __init initcall_blacklist(char* str)
{
	pr_warn("initcall_blacklist requires CONFIG_KALLSYMS\n");
	return 0;
}
__setup("initcall_blacklist=", initcall_blacklist);

int __init rdinit_setup(char* str)
{
	return set_init_program(rdinit_command, str);
}
__setup("rdinit=", rdinit_setup);

int __init init_setup(char* str)
{
	return set_init_program(init_command, str);
}
__setup("init=", init_setup);

int __init warn_bootconfig(char* str)
{
	pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
	return 0;
}
early_param("bootconfig", warn_bootconfig);

// Whether the number get_option read from [begin, end) fits an int: it
// keeps only the low 32 bits of a longer one.
bool __init option_number_fits_int(const char* begin, const char* end)
{
	char digits[24];
	size_t len = static_cast<size_t>(end - begin);
	if (len >= sizeof(digits))
		return false;
	memcpy(digits, begin, len);
	digits[len] = '\0';
	int value;
	return !kstrtoint(digits, 0, &value);
}

int __init loglevel(char* str)
{
	int newlevel;
	char* number = str;
	// Only a number that fits is accepted: a bare "loglevel", "loglevel=x"
	// or a level cut to 32 bits would otherwise silence the console.
	int res = get_option(&str, &newlevel);
	if (!res || !option_number_fits_int(number, res == 2 ? str - 1 : str))
		return -EINVAL;
	console_level = newlevel;
	return 0;
}
early_param("loglevel", loglevel);

int __init quiet_kernel(char* str)
{
	console_level = 4;
	return 0;
}
early_param("quiet", quiet_kernel);

int __init debug_kernel(char* str)
{
	console_level = 10;
	return 0;
}
early_param("debug", debug_kernel);

int __init set_reset_devices(char* str)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", set_reset_devices);

} // namespace

} // namespace tarvo
