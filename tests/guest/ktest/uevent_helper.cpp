// Helper programs started by the kernel, run from the shell's initial RAM
// disk: the wait modes' results, a killed waiter leaving the helper to
// free the request, every field of a device's events as the
// helper receives them, and the device manager making and removing nodes
// from those events and from a scan of /sys.
#include <tarvo/device.h>
#include <tarvo/errno.h>
#include <tarvo/exit.h>
#include <tarvo/kthread.h>
#include <tarvo/pid.h>
#include <tarvo/signal.h>
#include <tarvo/kdev_t.h>
#include <tarvo/kobject.h>
#include <tarvo/platform_device.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/timer.h>
#include <tarvo/umh.h>

#include "ktest.h"
#include "sysfs_files.h"

using namespace tarvo;

namespace {

char* helper_env[] = {const_cast<char*>("HOME=/"), const_cast<char*>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
		      nullptr};

int run_program(const char* path, const char* arg1, const char* arg2, int wait)
{
	char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg1), const_cast<char*>(arg2), nullptr};
	return call_usermodehelper(path, argv, helper_env, wait);
}

// A shell command line run to its end: its wait status.
int shell(const char* command) { return run_program("/bin/sh", "-c", command, UMH_WAIT_EXIT); }

char text[8192];

// The file's text once it holds `until` (the helper runs on its own).
const char* wait_for_text(const char* path, const char* until)
{
	for (int i = 0; i < 100; i++) {
		ssize_t n = read_text(path, text, sizeof(text));
		if (n >= 0 && strstr(text, until))
			return text;
		msleep(50);
	}
	pr_info("uevent: %s never held \"%s\"\n", path, until);
	return "";
}

bool has_line(const char* all, const char* line)
{
	const size_t len = strlen(line);
	for (const char* p = all; (p = strstr(p, line)); p += len)
		if ((p == all || p[-1] == '\n') && p[len] == '\n')
			return true;
	pr_info("uevent: no line \"%s\" in:\n%s", line, all);
	return false;
}

// Writes the action to the uevent file and returns the helper's record.
const char* event_record(const char* uevent_file, const char* action)
{
	KEXPECT(shell("rm -f /umh-log") == 0);
	KEXPECT(write_text(uevent_file, action) == static_cast<ssize_t>(strlen(action)));
	return wait_for_text("/umh-log", "\nend\n");
}

int cleanups;
void count_cleanup(usermodehelper_request*) { __atomic_add_fetch(&cleanups, 1, __ATOMIC_RELAXED); }
int killable_result;

// A task that waits, killably, for a helper that outlives the wait.
int killable_waiter(void*)
{
	char* argv[] = {const_cast<char*>("/bin/umhtest"), const_cast<char*>("sleep"), const_cast<char*>("2"),
			nullptr};
	usermodehelper_request* info =
		call_usermodehelper_setup(argv[0], argv, helper_env, GFP_KERNEL, nullptr, count_cleanup, nullptr);
	killable_result = info ? call_usermodehelper_exec(info, UMH_WAIT_EXIT | UMH_WAIT_KILLABLE) : -ENOMEM;
	return 0;
}

int probe_ok(platform_device*) { return 0; }
platform_driver event_driver = {probe_ok, nullptr, nullptr, {}, nullptr, false, false};

} // namespace

KTEST(uevent_helper_modes)
{
	// Waiting for the exit gives the wait status; waiting for the start
	// gives the exec result; a missing program's error comes back either way.
	struct row {
		const char* path;
		const char* arg1;
		const char* arg2;
		int wait;
		int result;
	};
	static const row rows[] = {
		{"/bin/umhtest", "exit", "3", UMH_WAIT_EXIT, 0x300},
		{"/bin/umhtest", "exit", "0", UMH_WAIT_EXIT | UMH_WAIT_KILLABLE, 0},
		{"/bin/umhtest", "exit", "3", UMH_WAIT_STARTED, 0},
		{"/bin/umhtest", "exit", "3", UMH_WAIT_NONE, 0},
		{"/no/such/program", nullptr, nullptr, UMH_WAIT_STARTED, -ENOENT},
		{"/no/such/program", nullptr, nullptr, UMH_WAIT_EXIT, -ENOENT},
		{"/bin", nullptr, nullptr, UMH_WAIT_STARTED, -EACCES},
	};
	for (const row& r : rows) {
		int got = run_program(r.path, r.arg1, r.arg2, r.wait);
		if (got != r.result)
			pr_info("uevent: %s %s wait %d gave %d, not %d\n", r.path, r.arg1 ? r.arg1 : "", r.wait, got,
				r.result);
		KEXPECT(got == r.result);
	}

	// A killed waiter returns at once; the helper runs on and its side
	// frees the request.
	KEXPECT(shell("rm -f /umh-log") == 0);
	cleanups = 0;
	killable_result = 1;
	int pid = user_thread_create(killable_waiter, nullptr, SIGCHLD);
	KEXPECT(pid > 0);
	msleep(300);
	struct pid* waiter = find_get_pid(pid);
	KEXPECT(waiter && kill_pid(waiter, SIGKILL, 1) == 0);
	put_pid(waiter);
	int status = 0;
	KEXPECT(child_wait_by_number(pid, &status) == pid);
	KEXPECT(killable_result == -ERESTARTSYS);
	KEXPECT(__atomic_load_n(&cleanups, __ATOMIC_RELAXED) == 0);
	KEXPECT(has_line(wait_for_text("/umh-log", "\nend\n"), "argv[1]=sleep"));
	for (int i = 0; i < 50 && !__atomic_load_n(&cleanups, __ATOMIC_RELAXED); i++)
		msleep(20);
	KEXPECT(__atomic_load_n(&cleanups, __ATOMIC_RELAXED) == 1);
}

KTEST(uevent_helper_mdev)
{
	KEXPECT(mount_sysfs_on_sys());
	KEXPECT(shell("/bin/busybox --install -s /bin && mknod /dev/null c 1 3") == 0);
	const class_type* cls = class_create("ktest_ev");
	KEXPECT(cls != nullptr);
	device* dev = device_create(cls, nullptr, MKDEV(240, 7), nullptr, "evtest0");
	device* sub = device_create(cls, nullptr, MKDEV(240, 10), nullptr, "ev!sub1");
	KEXPECT(dev && sub);
	event_driver.driver.name = "ktest-ev";
	KEXPECT(platform_driver_register(&event_driver) == 0);
	platform_device* pdev = platform_device_alloc("ktest-ev", -1);
	KEXPECT(pdev != nullptr);
	pdev->dev.devt = MKDEV(240, 8);
	KEXPECT(platform_device_add(pdev) == 0);

	// Every field of a class device's and a bound platform device's events.
	KEXPECT(write_text("/sys/kernel/uevent_helper", "/bin/umhtest\n") == 13);
	const char* rec = event_record("/sys/class/ktest_ev/evtest0/uevent", "add");
	static const char* const class_lines[] = {"argv[0]=/bin/umhtest", "argv[1]=ktest_ev", "env ACTION=add",
						  "env DEVPATH=/devices/virtual/ktest_ev/evtest0",
						  "env SUBSYSTEM=ktest_ev", "env MAJOR=240", "env MINOR=7",
						  "env DEVNAME=evtest0", "env SYNTH_UUID=0"};
	for (const char* line : class_lines)
		KEXPECT(has_line(rec, line));
	KEXPECT(strstr(rec, "env SEQNUM=") != nullptr);
	rec = event_record("/sys/devices/platform/ktest-ev/uevent", "change");
	static const char* const platform_lines[] = {"argv[1]=platform", "env ACTION=change",
						     "env DEVPATH=/devices/platform/ktest-ev", "env SUBSYSTEM=platform",
						     "env MAJOR=240", "env MINOR=8", "env DEVNAME=ktest-ev",
						     "env DRIVER=ktest-ev", "env MODALIAS=platform:ktest-ev"};
	for (const char* line : platform_lines)
		KEXPECT(has_line(rec, line));
	// "unbind" events never carry the module alias.
	rec = event_record("/sys/devices/platform/ktest-ev/uevent", "unbind");
	KEXPECT(has_line(rec, "env ACTION=unbind") && !strstr(rec, "MODALIAS"));

	// The device manager as the helper makes and removes the node.
	KEXPECT(write_text("/sys/kernel/uevent_helper", "/bin/mdev") == 9);
	KEXPECT(shell("rm -f /dev/evtest0") == 0);
	KEXPECT(write_text("/sys/class/ktest_ev/evtest0/uevent", "add") == 3);
	KEXPECT(shell("for i in $(seq 50); do [ -c /dev/evtest0 ] && break; sleep 0.1; done; "
		      "stat -c '%F %t:%T' /dev/evtest0 > /node") == 0);
	KEXPECT(has_line(wait_for_text("/node", "\n"), "character special file f0:7"));
	KEXPECT(write_text("/sys/class/ktest_ev/evtest0/uevent", "remove") == 6);
	KEXPECT(shell("for i in $(seq 50); do [ -e /dev/evtest0 ] || exit 0; sleep 0.1; done; exit 1") == 0);

	// A scan of /sys from an empty /dev makes every numbered class device's
	// node, under the name its events give.
	KEXPECT(write_text("/sys/kernel/uevent_helper", "\n") == 1);
	KEXPECT(shell("mount -t ramfs ramfs /dev && mdev -s; n=0; "
		      "for d in /sys/class/*/*; do [ -f $d/dev ] || continue; "
		      "name=$(sed -n 's/^DEVNAME=//p' $d/uevent); t=$(stat -c '%t:%T' /dev/$name); "
		      "got=$(printf '%d:%d' 0x${t%:*} 0x${t#*:}); want=$(cat $d/dev); "
		      "if [ \"$got\" = \"$want\" ]; then n=$((n+1)); else echo \"bad $name $got $want\"; fi; "
		      "done > /scan; echo \"made $n\" >> /scan; umount /dev") == 0);
	const char* scan = wait_for_text("/scan", "made");
	KEXPECT(has_line(scan, "made 2") && !strstr(scan, "bad"));

	platform_device_unregister(pdev);
	platform_driver_unregister(&event_driver);
	device_destroy(cls, MKDEV(240, 10));
	device_destroy(cls, MKDEV(240, 7));
	class_destroy(cls);
}

namespace {

// Whether some complete record of the log holds every line.
bool some_record_has(const char* log, const char* const* lines, int n)
{
	static char want[128];
	for (const char* rec = strstr(log, "record pid="); rec; rec = strstr(rec + 1, "record pid=")) {
		const char* end = strstr(rec, "\nend\n");
		if (!end)
			return false;
		int found = 0;
		for (int i = 0; i < n; i++) {
			(void)snprintf(want, sizeof(want), "\n%s\n", lines[i]);
			const char* at = strstr(rec, want);
			found += at && at < end;
		}
		if (found == n)
			return true;
	}
	return false;
}

} // namespace

// The events of a real registration and binding, not written ones: the
// device's "add" and then its "bind" with the driver's name.
KTEST(uevent_helper_bind_events)
{
	KEXPECT(mount_sysfs_on_sys());
	event_driver.driver.name = "ktest-bindev";
	KEXPECT(platform_driver_register(&event_driver) == 0);
	KEXPECT(shell("rm -f /umh-log") == 0);
	KEXPECT(write_text("/sys/kernel/uevent_helper", "/bin/umhtest\n") == 13);
	platform_device* pdev = platform_device_alloc("ktest-bindev", -1);
	KEXPECT(pdev != nullptr);
	pdev->dev.devt = MKDEV(240, 9);
	KEXPECT(platform_device_add(pdev) == 0);

	static const char* const add_lines[] = {"argv[1]=platform", "env ACTION=add",
						"env DEVPATH=/devices/platform/ktest-bindev", "env SUBSYSTEM=platform",
						"env MAJOR=240", "env MINOR=9", "env DEVNAME=ktest-bindev",
						"env MODALIAS=platform:ktest-bindev"};
	static const char* const bind_lines[] = {"argv[1]=platform", "env ACTION=bind",
						 "env DEVPATH=/devices/platform/ktest-bindev", "env SUBSYSTEM=platform",
						 "env MAJOR=240", "env MINOR=9", "env DEVNAME=ktest-bindev",
						 "env DRIVER=ktest-bindev", "env MODALIAS=platform:ktest-bindev"};
	bool seen = false;
	for (int i = 0; i < 100 && !seen; i++) {
		const ssize_t n = read_text("/umh-log", text, sizeof(text));
		seen = n > 0 && some_record_has(text, add_lines, 8) && some_record_has(text, bind_lines, 9);
		if (!seen)
			msleep(50);
	}
	if (!seen)
		pr_info("uevent: helper log:\n%s", text);
	KEXPECT(seen);
	// The device is not bound when it is added.
	static const char* const add_with_driver[] = {"env ACTION=add", "env DRIVER=ktest-bindev"};
	KEXPECT(!some_record_has(text, add_with_driver, 2));

	KEXPECT(write_text("/sys/kernel/uevent_helper", "\n") == 1);
	platform_device_unregister(pdev);
	platform_driver_unregister(&event_driver);
}
