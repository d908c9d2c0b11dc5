// The in-kernel test runner: runs the tests named by the boot parameter
// "ktest=" (a comma-separated list) once every other initcall has run, and
// reports to the test harness through QEMU's debug-exit port (0: all
// passed).
#include <asm/io.h>
#include <tarvo/console.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fs/mount.h>
#include <tarvo/fs/super.h>
#include <tarvo/init.h>
#include <tarvo/string.h>

#include "ktest.h"

extern "C" const tarvo::ktest::test_case __start_ktests[], __stop_ktests[];

namespace tarvo {

namespace ktest {

static constexpr u16 DEBUG_EXIT_PORT = 0xf4;
static bool current_failed;

void fail(const char* file, int line, const char* condition)
{
	current_failed = true;
	pr_err("ktest: %s:%d: expected %s\n", file, line, condition);
}

mount_view* mount_type(const char* type_name)
{
	file_system_type* type = get_fs_type(type_name);
	if (!type)
		return static_cast<mount_view*>(ERR_PTR(-ENODEV));
	mount_view* m = kern_mount(type);
	fs_type_put(type);
	return m;
}

static const test_case* find(const char* name, size_t len)
{
	for (const test_case* t = __start_ktests; t < __stop_ktests; t++) {
		if (strlen(t->name) == len && !strncmp(t->name, name, len))
			return t;
	}
	return nullptr;
}

// Runs one named test; false when it failed or does not exist.
static bool run_one(const char* name, size_t len)
{
	const test_case* t = find(name, len);
	if (!t) {
		pr_err("ktest: %.*s: no such test\n", static_cast<int>(len), name);
		return false;
	}
	current_failed = false;
	t->run();
	pr_info("ktest: %s: %s\n", t->name, current_failed ? "FAILED" : "ok");
	return !current_failed;
}

[[noreturn]] static void exit_qemu(u8 code)
{
	// Another CPU may hold the console and still be printing the verdict
	// lines: the harness must see them before the machine ends.
	(void)log_flush_until_printed(1000, true);
	outl(code, DEBUG_EXIT_PORT);
	for (;;)
		asm volatile("cli; hlt");
}

} // namespace ktest

namespace {

char requested[command_line_size];

int ktest_setup(char* list)
{
	(void)strscpy(requested, list);
	return 1;
}
__setup("ktest=", ktest_setup);

// The last initcall of the image: the runner's object is linked after the
// kernel's.
int ktest_run_requested()
{
	if (!requested[0])
		return 0;
	bool all_passed = true;
	for (const char* list = requested; *list;) {
		size_t len = strcspn(list, ",");
		all_passed &= ktest::run_one(list, len);
		list += len;
		if (*list == ',')
			list++;
	}
	ktest::exit_qemu(all_passed ? 0 : 1);
}
late_initcall_sync(ktest_run_requested);

} // namespace

} // namespace tarvo
