// Core priorities: kernel.sched_itmt_enabled appears when the platform can
// rank its cores, takes only 0 and 1, asks for a domain rebuild only on a
// change, and goes with the capability.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/open.h>
#include <tarvo/string.h>

#include <asm/itmt.h>

#include "ktest.h"

namespace tarvo {

namespace {

constexpr const char* SWITCH = "sys/kernel/sched_itmt_enabled";

// A write to the switch in a private mount of proc: the byte count, or the
// error (of the open too).
ssize_t write_switch(const path* root, const char* text)
{
	file* f = file_open_root(root, SWITCH, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	s64 pos = 0;
	const ssize_t n = kernel_write(f, text, strlen(text), &pos);
	fput(f);
	return n;
}

} // namespace

KTEST(itmt_switch)
{
	file_system_type* type = get_fs_type("proc");
	mount_view* mnt = type ? kern_mount(type) : nullptr;
	KEXPECT(!IS_ERR_OR_NULL(mnt));
	if (IS_ERR_OR_NULL(mnt))
		return;
	const path root = {mnt, mnt->mv_root};

	itmt_core_priority_set(40, 1);
	KEXPECT(itmt_cpu_priority(1) == 40 && itmt_cpu_priority(0) == 0);
	// No capability, no file.
	KEXPECT(write_switch(&root, "0") == -ENOENT);

	x86_topology_update = false;
	KEXPECT(itmt_support_set() == 0);
	KEXPECT(itmt_active() && x86_topology_update);
	KEXPECT(itmt_support_set() == 0); // the file is registered once

	x86_topology_update = false;
	KEXPECT(write_switch(&root, "2") == -EINVAL); // out of range
	KEXPECT(write_switch(&root, "1") == 1);	      // the same value: no rebuild
	KEXPECT(itmt_active() && !x86_topology_update);
	KEXPECT(write_switch(&root, "0") == 1);
	KEXPECT(!itmt_active() && x86_topology_update);
	KEXPECT(write_switch(&root, "1") == 1);

	x86_topology_update = false;
	itmt_support_clear();
	KEXPECT(!itmt_active() && x86_topology_update);
	KEXPECT(write_switch(&root, "1") == -ENOENT);
	x86_topology_update = false;
	itmt_support_clear(); // nothing left to clear
	KEXPECT(!x86_topology_update);
	kern_unmount(mnt);
}

} // namespace tarvo
