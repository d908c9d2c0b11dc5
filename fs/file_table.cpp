// Open files: the "filp" cache, the open-file limit and counter, and the
// final release. The last reference dropped in a user task releases the
// file just before that task returns to user space (task work); from
// interrupt context or a kernel thread the release goes to a work item on
// the per-CPU system workqueue, one tick later. The memory of "filp" is
// type-stable under RCU, so lock-free descriptor lookups may touch a file
// that is being released and re-check it.
#include <tarvo/fs.h> // first: its error constants precede <tarvo/errno.h>
#include <tarvo/bug.h>
#include <tarvo/capability.h>
#include <tarvo/cdev.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fcntl.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/hardirq.h>
#include <tarvo/init.h>
#include <tarvo/kmem_cache.h>
#include <tarvo/llist.h>
#include <tarvo/minmax.h>
#include <tarvo/open.h>
#include <tarvo/percpu_counter.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/seams/module.h>
#include <tarvo/seams/vfs.h>
#include <tarvo/seams/vfs_io.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/task_work.h>
#include <tarvo/mmzone.h>
#include <tarvo/vmstat.h>
#include <tarvo/workqueue.h>

namespace tarvo {

files_stat_struct files_stat = {0, 0, 8192};

namespace {

kmem_cache* filp_cache;
percpu_counter open_files_counter;
bool open_files_counter_ready;
unsigned long files_max_reported;

s64 open_files_approx()
{
	if (!open_files_counter_ready)
		return 0;
	s64 n = percpu_counter_read(&open_files_counter);
	return n < 0 ? 0 : n;
}

s64 open_files_exact()
{
	if (!open_files_counter_ready)
		return 0;
	s64 n = percpu_counter_sum(&open_files_counter);
	return n < 0 ? 0 : n;
}

void open_files_add(s64 n)
{
	if (open_files_counter_ready)
		percpu_counter_add(&open_files_counter, n);
}

// The record's fields as allocation sets them; the count last.
int file_setup(file* f, unsigned int open_flags, const cred* c)
{
	f->f_opener_cred = get_cred(c);
	spin_lock_init(&f->f_state_lock);
	mutex_init(&f->f_pos_lock);
	f->f_open_flags = open_flags;
	f->f_open_mode = ((open_flags + 1) & O_ACCMODE) | (open_flags & OPEN_NONOTIFY);
	atomic_set(&f->f_count, 1);
	return 0;
}

// A backing file carries the path the user opened behind the record.
struct backing_file {
	file record;
	path user_path;
};

backing_file* backing_file_of(file* f) { return entry_of(f, backing_file, record); }

file* file_record_alloc()
{
	if (!filp_cache)
		return static_cast<file*>(kzalloc(sizeof(file), GFP_KERNEL));
	return static_cast<file*>(kmem_cache_alloc_noprof(filp_cache, GFP_KERNEL | __GFP_ZERO));
}

void file_record_release(file* f)
{
	if (filp_cache)
		kmem_cache_free(filp_cache, f);
	else
		kfree(f);
}

void file_free_record(file* f)
{
	if (!(f->f_open_mode & FM_NOACCOUNT))
		open_files_add(-1);
	put_cred(f->f_opener_cred);
	if (f->f_open_mode & FM_BACKING) {
		backing_file* bf = backing_file_of(f);
		if (bf->user_path.p_dentry)
			path_put(&bf->user_path);
		kfree(bf);
		return;
	}
	file_record_release(f);
}

} // namespace

unsigned long get_max_files() { return files_stat.max_files; }

void files_stat_refresh() { files_stat.nr_files = static_cast<unsigned long>(open_files_approx()); }

file* file_alloc_empty(unsigned int open_flags, const cred* c)
{
	if (static_cast<unsigned long>(open_files_approx()) >= get_max_files() && !capable(CAP_SYS_ADMIN)) {
		if (static_cast<unsigned long>(open_files_exact()) >= get_max_files()) {
			unsigned long now = static_cast<unsigned long>(open_files_approx());
			if (now > files_max_reported) {
				pr_info("VFS: file-max limit %lu reached\n", get_max_files());
				files_max_reported = now;
			}
			return ERR_PTR<file>(-ENFILE);
		}
	}
	file* f = file_record_alloc();
	if (!f)
		return ERR_PTR<file>(-ENOMEM);
	(void)file_setup(f, open_flags, c);
	open_files_add(1);
	return f;
}

file* file_alloc_empty_unaccounted(unsigned int open_flags, const cred* c)
{
	file* f = file_record_alloc();
	if (!f)
		return ERR_PTR<file>(-ENOMEM);
	(void)file_setup(f, open_flags, c);
	f->f_open_mode |= FM_NOACCOUNT;
	return f;
}

file* backing_file_alloc(unsigned int open_flags, const cred* c)
{
	auto* bf = static_cast<backing_file*>(kzalloc(sizeof(backing_file), GFP_KERNEL));
	if (!bf)
		return ERR_PTR<file>(-ENOMEM);
	(void)file_setup(&bf->record, open_flags, c);
	bf->record.f_open_mode |= FM_BACKING | FM_NOACCOUNT;
	return &bf->record;
}

path* backing_file_user_path(file* f) { return &backing_file_of(f)->user_path; }

void backing_file_set_user_path(file* f, const path* p) { backing_file_of(f)->user_path = *p; }

void file_attach_path(file* f, const path* p, const file_operations* fops)
{
	f->f_location = *p;
	inode* node = d_inode(p->p_dentry);
	f->f_node = node;
	f->f_data_mapping = node->mapping;
	if (fops->llseek)
		f->f_open_mode |= FM_SEEK;
	if ((f->f_open_mode & FM_READ) && (fops->read || fops->read_iter))
		f->f_open_mode |= FM_CAN_READ;
	if ((f->f_open_mode & FM_WRITE) && (fops->write || fops->write_iter))
		f->f_open_mode |= FM_CAN_WRITE;
	f->f_io_flags = open_flags_to_io_flags(f->f_open_flags);
	f->f_op = fops;
	f->f_open_mode |= FM_OPENED;
	if ((f->f_open_mode & (FM_READ | FM_WRITE)) == FM_READ)
		atomic_inc(&node->read_count);
}

namespace {

file* alloc_file_pseudo_common(inode* node, mount_view* mnt, const char* name, unsigned int open_flags,
			       const file_operations* fops, bool account)
{
	hashed_name this_name = HASHED_NAME_INIT(name, static_cast<u32>(strlen(name)));
	dentry* d = dentry_alloc_pseudo(mnt->mv_sb, &this_name);
	if (!d)
		return ERR_PTR<file>(-ENOMEM);
	path p{mntget(mnt), d};
	d_instantiate(d, node);
	file* f = account ? file_alloc_empty(open_flags, current_cred())
			  : file_alloc_empty_unaccounted(open_flags, current_cred());
	if (IS_ERR(f)) {
		// The caller keeps its inode reference.
		ihold(node);
		path_put(&p);
		return f;
	}
	file_attach_path(f, &p, fops);
	return f;
}

} // namespace

file* alloc_file_pseudo(inode* node, mount_view* mnt, const char* name, unsigned int open_flags,
			const file_operations* fops)
{
	return alloc_file_pseudo_common(node, mnt, name, open_flags, fops, true);
}

file* alloc_file_pseudo_noaccount(inode* node, mount_view* mnt, const char* name, unsigned int open_flags,
				  const file_operations* fops)
{
	return alloc_file_pseudo_common(node, mnt, name, open_flags, fops, false);
}

file* file_alloc_clone(file* base, unsigned int open_flags, const file_operations* fops)
{
	file* f = file_alloc_empty(open_flags, current_cred());
	if (IS_ERR(f))
		return f;
	path_get(&base->f_location);
	file_attach_path(f, &base->f_location, fops);
	f->f_data_mapping = base->f_data_mapping;
	return f;
}

file* file_take_ref(file* f)
{
	long old = atomic_fetch_add(1, &f->f_count);
	if (unlikely(old == 0))
		WARN_ONCE(true, "struct file::f_count incremented from zero; use-after-free condition present!\n");
	return f;
}

// --- Final release ---

namespace {

void file_release_final(file* f)
{
	if (!(f->f_open_mode & FM_OPENED)) {
		file_free_record(f);
		return;
	}
	inode* node = f->f_node;
	dentry* d = f->f_location.p_dentry;
	mount_view* mnt = f->f_location.p_mount;

	if (notify_file_close)
		notify_file_close(f);
	if (f->f_epoll_links && epoll_file_released)
		epoll_file_released(f);
	if (locks_release_file)
		locks_release_file(f);
	if ((f->f_open_flags & OPEN_ASYNC) && f->f_op->fasync)
		(void)f->f_op->fasync(-1, f, 0);
	if (f->f_op->release)
		(void)f->f_op->release(node, f);
	if (S_ISCHR(node->mode) && node->cdev && !(f->f_open_mode & FM_PATH_ONLY))
		cdev_drop(node->cdev);
	if (f->f_op->owner && module_put)
		module_put(f->f_op->owner);
	f_owner_release(f);
	if ((f->f_open_mode & (FM_READ | FM_WRITE)) == FM_READ) {
		BUG_ON(atomic_dec_return(&node->read_count) < 0);
	} else if (f->f_open_mode & FM_WRITER) {
		atomic_dec(&node->write_count);
		mnt_put_write_access(mnt);
		if (f->f_open_mode & FM_BACKING)
			mnt_put_write_access(backing_file_user_path(f)->p_mount);
	}
	dput(d);
	if (f->f_open_mode & FM_NEED_UNMOUNT)
		mount_dissolve_detached(mnt);
	mntput(mnt);
	file_free_record(f);
}

void file_release_task_work(task_work_item* work) { file_release_final(entry_of(work, file, f_task_work)); }

llist_anchor deferred_release_list;

void deferred_release_run(work_item*)
{
	llist_link* node = llist_del_all(&deferred_release_list);
	while (node) {
		llist_link* next = node->next;
		file_release_final(entry_of(node, file, f_llist));
		node = next;
	}
}

delayed_work deferred_release_work;
bool deferred_release_ready;

bool in_atomic_release_context() { return in_interrupt() || (get_current()->flags & TF_KTHREAD); }

} // namespace

void fput(file* f)
{
	if (atomic_dec_return(&f->f_count) != 0)
		return;
	if (!(f->f_open_mode & (FM_OPENED | FM_BACKING))) {
		file_free_record(f);
		return;
	}
	if (!in_atomic_release_context()) {
		f->f_task_work.fn = file_release_task_work;
		if (task_work_queue(get_current(), &f->f_task_work, TWA_RESUME) == 0)
			return;
	}
	if (llist_add(&f->f_llist, &deferred_release_list) && deferred_release_ready)
		queue_delayed_work_on(WORK_CPU_ANY, system_percpu_wq, &deferred_release_work, 1);
}

void __fput_sync(file* f)
{
	if (atomic_dec_return(&f->f_count) == 0)
		file_release_final(f);
}

void flush_delayed_fput() { deferred_release_run(nullptr); }

int file_close_flush(file* f, task_files* owner)
{
	if (atomic_read(&f->f_count) == 0) {
		pr_err("VFS: Close: file count is 0 (f_op=%ps)\n", f->f_op);
		return 0;
	}
	int result = 0;
	if (f->f_op && f->f_op->flush)
		result = f->f_op->flush(f, owner);
	if (!(f->f_open_mode & FM_PATH_ONLY)) {
		if (dir_notify_flush)
			dir_notify_flush(f, owner);
		if (locks_remove_posix)
			locks_remove_posix(f, owner);
	}
	return result;
}

int filp_close(file* f, task_files* owner)
{
	int result = file_close_flush(f, owner);
	fput(f);
	return result;
}

int generic_file_open(inode* node, file* f)
{
	if (!(f->f_open_flags & OPEN_LARGEFILE) && i_size_read(node) > 0x7fffffff)
		return -EOVERFLOW;
	return 0;
}

int nonseekable_open(inode*, file* f)
{
	f->f_open_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
	return 0;
}

int stream_open(inode*, file* f)
{
	f->f_open_mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS);
	f->f_open_mode |= FM_STREAM;
	return 0;
}

void files_maxfiles_init(unsigned long total_pages, unsigned long free_pages)
{
	if (!total_pages)
		return;
	unsigned long reserve = min(total_pages - 1, (total_pages - min(free_pages, total_pages)) * 3 / 2);
	unsigned long n = (total_pages - reserve) * 4 / 10;
	files_stat.max_files = max(n, 8192UL);
}

void __init files_init()
{
	filp_cache = kmem_cache_create("filp", sizeof(file), 64,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU, nullptr);
	open_files_counter_ready = percpu_counter_init(&open_files_counter, 0, GFP_KERNEL) == 0;
	INIT_DELAYED_WORK(&deferred_release_work, deferred_release_run);
	deferred_release_ready = true;
	// Releases deferred before the work item existed run now.
	if (READ_ONCE(deferred_release_list.first))
		queue_delayed_work_on(WORK_CPU_ANY, system_percpu_wq, &deferred_release_work, 1);
	files_maxfiles_init(totalram_pages(), global_zone_page_state(NR_FREE_PAGES));
}

namespace {

// Before any file system is registered or mounted.
int __init files_initcall()
{
	files_init();
	return 0;
}
core_initcall(files_initcall);

} // namespace

} // namespace tarvo
