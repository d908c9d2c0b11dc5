// Sysfs mounted on /sys and used through the file layer: attribute files
// of a class device read and written, directories read in hash order,
// links read as relative text, link counts, the refused mkdir, poll
// after a notification, removal under an open file, and the super block
// shared by mounts of one namespace.
#include <tarvo/fs.h> // before errno.h: it declares ENOPARAM itself
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fcntl.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs/dir_iter.h>
#include <tarvo/kernfs.h>
#include <tarvo/kthread.h>
#include <tarvo/namei.h>
#include <tarvo/open.h>
#include <tarvo/poll.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/startup_fs.h>
#include <tarvo/stat.h>
#include <tarvo/string.h>
#include <tarvo/sched.h>
#include <tarvo/sysfs.h>

#include "../../../fs/select_internal.h"
#include "kernfs_dev.h"
#include "sysfs_files.h"
#include "ktest.h"

using namespace tarvo;

namespace {

// ---- Poll ----

int late_notifier(void* dev)
{
	schedule_timeout_uninterruptible(3); // a few ticks
	kfs_device_notify_knob(static_cast<kfs_device*>(dev));
	return 0;
}

// A poll for priority data on the open attribute sleeps until another
// thread notifies it.
bool poll_wakes_on_notify(file* f, kfs_device* dev)
{
	task_files* previous = current_files_replace(files_alloc());
	int fd = get_unused_fd_flags(0);
	bool ok = fd >= 0;
	if (ok) {
		fd_install(unsigned(fd), file_take_ref(f));
		ok = kthread_run(late_notifier, dev, "kfs_notifier") != nullptr;
	}
	if (ok) {
		poll_record rec = {fd, POLLPRI, 0};
		poll_deadline forever{};
		ok = poll_records(&rec, 1, forever) == 1 && (rec.revents & POLLPRI) && (rec.revents & POLLERR);
	}
	files_put(current_files_replace(previous));
	return ok;
}

// ---- Directory reading ----

struct listing {
	dir_iter_ctx ctx;
	char names[8][16];
	s64 positions[8];
	int count;
	kernfs_node* remove_after_first; // removed once the first child is out
};

bool collect(dir_iter_ctx* ctx, const char* name, int len, s64 pos, u64, unsigned int)
{
	auto* l = entry_of(ctx, listing, ctx);
	if (l->count == 8)
		return false;
	memcpy(l->names[l->count], name, size_t(len));
	l->names[l->count][len] = '\0';
	l->positions[l->count++] = pos;
	if (l->count == 3 && l->remove_after_first) {
		kernfs_delete(l->remove_after_first);
		l->remove_after_first = nullptr;
	}
	return true;
}

bool list_dir(const char* name, listing* l)
{
	file* f = filp_open(name, O_RDONLY | O_DIRECTORY, 0);
	if (IS_ERR(f))
		return false;
	l->ctx.actor = collect;
	bool ok = iterate_dir(f, &l->ctx) == 0;
	close_now(f);
	return ok;
}

bool listed(const listing* l, const char* name)
{
	for (int i = 0; i < l->count; i++)
		if (!strcmp(l->names[i], name))
			return true;
	return false;
}

int plain_show(seq_file* sf, void*)
{
	seq_puts(sf, "plain\n");
	return 0;
}
const kernfs_file_ops plain_ops = {.show = plain_show};

} // namespace

KTEST(kernfs_sysfs_files)
{
	KEXPECT(mount_sysfs_on_sys());
	static char buf[4096];
	stat_record sr;
	KEXPECT(startup_stat("/sys/devices", &sr, 0) == 0 && (sr.sr_mode & S_IFMT) == S_IFDIR);

	kfs_device* dev = kfs_device_add();
	KEXPECT(dev != nullptr);
	if (!dev)
		return;

	KEXPECT(read_text("/sys/class/kfsclass/kfs0/dev", buf, sizeof(buf)) == 6 && !strcmp(buf, "240:7\n"));
	KEXPECT(read_text("/sys/devices/virtual/kfsclass/kfs0/uevent", buf, sizeof(buf)) > 0 &&
		strstr(buf, "MAJOR=240\nMINOR=7\nDEVNAME=kfs0\n"));
	KEXPECT(read_text("/sys/class/kfsclass/kfs0/knob", buf, sizeof(buf)) == 5 && !strcmp(buf, "idle\n"));
	KEXPECT(write_text("/sys/class/kfsclass/kfs0/knob", "busy\n") == 5);
	KEXPECT(read_text("/sys/class/kfsclass/kfs0/knob", buf, sizeof(buf)) == 5 && !strcmp(buf, "busy\n"));
	KEXPECT(write_text("/sys/class/kfsclass/kfs0/dev", "1:1\n") == -EACCES); // read-only attribute

	KEXPECT(link_reads("/sys/devices/virtual/kfsclass/kfs0/subsystem", "../../../../class/kfsclass"));
	KEXPECT(link_reads("/sys/class/kfsclass/kfs0", "../../devices/virtual/kfsclass/kfs0"));

	// Poll: a read records the event count, a notification moves it on.
	file* f = filp_open("/sys/class/kfsclass/kfs0/knob", O_RDONLY, 0);
	KEXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		s64 pos = 0;
		KEXPECT(kernel_read(f, buf, sizeof(buf), &pos) == 5);
		KEXPECT(vfs_poll(f, nullptr) == 0x145);
		kfs_device_notify_knob(dev);
		KEXPECT(vfs_poll(f, nullptr) == 0x14F);
		KEXPECT(vfs_poll(f, nullptr) == 0x14F); // until read again
		pos = 0;
		KEXPECT(kernel_read(f, buf, sizeof(buf), &pos) == 5);
		KEXPECT(vfs_poll(f, nullptr) == 0x145);
		KEXPECT(poll_wakes_on_notify(f, dev));
		pos = 0;
		KEXPECT(kernel_read(f, buf, sizeof(buf), &pos) == 5);
		// Removed while open: later operations fail, close still works.
		kfs_device_remove_knob(dev);
		pos = 0;
		KEXPECT(kernel_read(f, buf, sizeof(buf), &pos) == -ENODEV);
		KEXPECT(vfs_poll(f, nullptr) == 0x14F);
		close_now(f);
	}
	KEXPECT(read_text("/sys/class/kfsclass/kfs0/knob", buf, sizeof(buf)) == -ENOENT);

	kfs_device_drop(dev);
	KEXPECT(read_text("/sys/class/kfsclass/kfs0/dev", buf, sizeof(buf)) == -ENOENT);
	pr_info("kernfs: sysfs attribute files, links and poll as expected\n");
}

KTEST(kernfs_sysfs_dirs)
{
	KEXPECT(mount_sysfs_on_sys());
	kernfs_node* top = kernfs_make_dir(sysfs_top_node, "kfs_dir", 0755, 0, 0, nullptr, nullptr);
	KEXPECT(!IS_ERR(top));
	if (IS_ERR(top))
		return;
	static const char* const names[] = {"a", "b", "c"};
	kernfs_node* subs[3];
	for (int i = 0; i < 3; i++) {
		subs[i] = kernfs_make_dir(top, names[i], 0755, 0, 0, nullptr, nullptr);
		KEXPECT(!IS_ERR(subs[i]));
	}
	KEXPECT(!IS_ERR(kernfs_make_file(top, "f", 0444, 0, 0, 0, &plain_ops, nullptr, nullptr)));

	stat_record sr;
	KEXPECT(startup_stat("/sys/kfs_dir", &sr, 0) == 0 && sr.sr_nlink == 5);
	KEXPECT(startup_stat("/sys/kfs_dir/a", &sr, 0) == 0 && sr.sr_nlink == 2);
	KEXPECT(startup_stat("/sys/kfs_dir/f", &sr, 0) == 0 && (sr.sr_mode & 0777) == 0444);
	static char buf[64];
	KEXPECT(read_text("/sys/kfs_dir/f", buf, sizeof(buf)) == 6 && !strcmp(buf, "plain\n"));

	// Dot entries first, then the children in rising hash order.
	listing all{};
	KEXPECT(list_dir("/sys/kfs_dir", &all) && all.count == 6);
	KEXPECT(!strcmp(all.names[0], ".") && !strcmp(all.names[1], ".."));
	for (int i = 3; i < all.count; i++)
		KEXPECT(all.positions[i - 1] < all.positions[i]);
	for (const char* n : names)
		KEXPECT(listed(&all, n));

	// A child removed while the listing is under way is skipped if not yet
	// emitted; the others come once each.
	kernfs_node* last = nullptr;
	for (kernfs_node* kn : subs)
		if (!last || kn->hash > last->hash)
			last = kn;
	listing during{};
	during.remove_after_first = last;
	KEXPECT(list_dir("/sys/kfs_dir", &during) && during.count == 5 && !listed(&during, last->name));

	KEXPECT(startup_mkdir("/sys/kfs_dir/new", 0755) == -EPERM);
	KEXPECT(startup_rmdir("/sys/kfs_dir/a") == -EPERM);
	KEXPECT(listed(&all, "f"));
	KEXPECT(startup_stat("/sys/kfs_dir", &sr, 0) == 0 && sr.sr_nlink == 4);

	kernfs_delete(top);
	KEXPECT(startup_stat("/sys/kfs_dir", &sr, 0) == -ENOENT);

	// Mounts from one namespace share the super block.
	mount_view* m1 = vfs_kern_mount(&sysfs_fs_type, 0, "sysfs", nullptr);
	mount_view* m2 = vfs_kern_mount(&sysfs_fs_type, 0, "sysfs", nullptr);
	KEXPECT(!IS_ERR(m1) && !IS_ERR(m2));
	if (!IS_ERR(m1) && !IS_ERR(m2)) {
		KEXPECT(m1->mv_sb == m2->mv_sb && m1->mv_sb->magic == 0x62656572);
		path sys;
		KEXPECT(kern_path("/sys", 0, &sys) == 0 && sys.p_mount->mv_sb == m1->mv_sb);
		path_put(&sys);
	}
	if (!IS_ERR(m1))
		kern_unmount(m1);
	if (!IS_ERR(m2))
		kern_unmount(m2);
	pr_info("kernfs: sysfs directories, counts and mounts as expected\n");
}

namespace {

// A plain (read/write) file that records what its routines were handed.
size_t last_write_len;
char last_write_tail;
int releases;

ssize_t ten_bytes_read(kernfs_open_instance*, char* buf, size_t bytes, s64 off)
{
	static const char text[] = "0123456789";
	if (off >= 10)
		return 0;
	size_t n = bytes < size_t(10 - off) ? bytes : size_t(10 - off);
	memcpy(buf, text + off, n);
	return ssize_t(n);
}

ssize_t record_write(kernfs_open_instance*, char* buf, size_t bytes, s64)
{
	last_write_len = bytes;
	last_write_tail = buf[bytes];
	return ssize_t(bytes);
}

void count_release(kernfs_open_instance*) { releases++; }

const kernfs_file_ops cut_ops = {.release = count_release, .read = ten_bytes_read, .write = record_write};
const kernfs_file_ops strict_ops = {.read = ten_bytes_read, .max_write = 4096, .write = record_write};

ssize_t write_len(const char* name, size_t len)
{
	static char big[5000];
	memset(big, 'x', sizeof(big));
	file* f = filp_open(name, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	s64 pos = 0;
	ssize_t n = kernel_write(f, big, len, &pos);
	close_now(f);
	return n;
}

} // namespace

KTEST(kernfs_open_files)
{
	KEXPECT(mount_sysfs_on_sys());
	kernfs_node* dir = kernfs_make_dir(sysfs_top_node, "kfs_files", 0755, 0, 0, nullptr, nullptr);
	KEXPECT(!IS_ERR(dir));
	if (IS_ERR(dir))
		return;
	stat_record sr;
	// A negative entry cached now goes stale when the child appears.
	KEXPECT(startup_stat("/sys/kfs_files/cut", &sr, 0) == -ENOENT);
	kernfs_node* cut = kernfs_make_file(dir, "cut", 0644, 0, 0, 10, &cut_ops, nullptr, nullptr);
	kernfs_node* strict = kernfs_make_file(dir, "strict", 0644, 0, 0, 10, &strict_ops, nullptr, nullptr);
	KEXPECT(!IS_ERR(cut) && !IS_ERR(strict));
	KEXPECT(startup_stat("/sys/kfs_files/cut", &sr, 0) == 0 && sr.sr_size == 10);

	// Writes: cut to a page and terminated, or refused above max_write.
	KEXPECT(write_len("/sys/kfs_files/cut", 5000) == 4096 && last_write_len == 4096 && last_write_tail == '\0');
	KEXPECT(write_len("/sys/kfs_files/strict", 4096) == 4096 && last_write_len == 4096);
	KEXPECT(write_len("/sys/kfs_files/strict", 5000) == -E2BIG);

	// Plain reads advance by what read returned; beyond the end, nothing.
	file* f = filp_open("/sys/kfs_files/cut", O_RDONLY, 0);
	KEXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		char buf[16] = {};
		s64 pos = 4;
		KEXPECT(kernel_read(f, buf, sizeof(buf), &pos) == 6 && pos == 10 && !memcmp(buf, "456789", 6));
		KEXPECT(kernel_read(f, buf, sizeof(buf), &pos) == 0 && pos == 10);
		KEXPECT(vfs_llseek(f, 3, SEEK_SET) == 3);
		// Removal releases the open instance once; close does not again.
		const int before = releases;
		kernfs_delete(cut);
		KEXPECT(releases == before + 1);
		pos = 0;
		KEXPECT(kernel_read(f, buf, sizeof(buf), &pos) == -ENODEV);
		KEXPECT(vfs_llseek(f, 0, SEEK_SET) == -ENODEV);
		close_now(f);
		KEXPECT(releases == before + 1);
	}
	KEXPECT(startup_stat("/sys/kfs_files/cut", &sr, 0) == -ENOENT);

	// Owner and mode changes live in the node and outlive the inode.
	KEXPECT(startup_chown("/sys/kfs_files/strict", 5, 6, 0) == 0);
	KEXPECT(startup_chmod("/sys/kfs_files/strict", 0600) == 0);
	KEXPECT(strict->attrs && strict->attrs->uid == 5 && strict->attrs->gid == 6 && (strict->mode & 0777) == 0600);
	KEXPECT(startup_stat("/sys/kfs_files/strict", &sr, 0) == 0 && sr.sr_uid == 5 && sr.sr_gid == 6);
	// The open check of sysfs: no write bit in the mode, no write open.
	KEXPECT(startup_chmod("/sys/kfs_files/strict", 0444) == 0);
	KEXPECT(write_len("/sys/kfs_files/strict", 1) == -EACCES);

	kernfs_delete(dir);
	pr_info("kernfs: open files, cut and refused writes and revocation as expected\n");
}
