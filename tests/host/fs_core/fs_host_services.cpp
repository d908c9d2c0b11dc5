// What the file layer's object core calls that host programs (the fs_core
// tests and the dentry-cache benchmark) do not link: credentials, the coarse
// clock, the string duplicates of the memory core, the page cache's
// truncation, the device registry and the attribute code's bad inode.
#include <tarvo/cdev.h>
#include <tarvo/cred.h>
#include <tarvo/fs.h>
#include <tarvo/pagemap.h>
#include <tarvo/pipe_fs_i.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>
#include <tarvo/util.h>
#include <tarvo/workqueue.h>

namespace tarvo {

namespace {
cred host_cred = { .usage = 1L << 40 };
} // namespace

const cred* current_cred() { return &host_cred; }
void __put_cred(cred*) {}
bool capable(int) { return true; }
void ktime_get_coarse_real_ts64(timespec64* ts)
{
	ts->tv_sec = 1700000000;
	ts->tv_nsec = 123456789;
}
// The final release of mounts is deferred to a work item in the image; the
// tests run it with flush_delayed_mntput().
bool queue_delayed_work_on(int, workqueue*, delayed_work*, unsigned long) { return true; }
void delayed_work_timer_fn(timer_list*) {}
void init_timer_key(timer_list*, void (*)(timer_list*), unsigned int, const char*, void*) {}
void synchronize_rcu_expedited() { synchronize_rcu(); }

// The string duplicates of the memory core, over the host's kmalloc.
void* kmemdup_noprof(const void* src, size_t len, gfp_t gfp)
{
	void* p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}
char* kmemdup_nul(const char* s, size_t len, gfp_t gfp)
{
	auto* p = static_cast<char*>(kmalloc(len + 1, gfp));
	if (p) {
		memcpy(p, s, len);
		p[len] = 0;
	}
	return p;
}
char* kstrdup(const char* s, gfp_t gfp) { return s ? kmemdup_nul(s, strlen(s), gfp) : nullptr; }

// The bad-inode placeholder of the attribute code (not linked here): enough
// for the new-inode protocol, which only needs it unhashed and inert.
void make_bad_inode(inode* i)
{
	remove_inode_hash(i);
	i->ops = &empty_iops;
	i->fops = &no_open_fops;
}

// Character-device inodes open through the device registry (not linked here).
const file_operations def_chr_fops = {};
void cdev_inode_detach(inode* i) { i->cdev = nullptr; }
// FIFO inodes open through the pipe code (not linked here).
const file_operations pipe_file_ops = {};

// The test file system keeps no pages.
void truncate_inode_pages_final(address_space*) {}
unsigned long invalidate_mapping_pages(address_space*, unsigned long, unsigned long) { return 0; }

} // namespace tarvo
