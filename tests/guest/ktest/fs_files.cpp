// Files and descriptors in the image: pipes (partial writes, PIPE_BUF
// atomicity, packets, EPIPE, non-blocking EAGAIN, sizes), poll on pipes with
// time-outs, fcntl on descriptors, and directory reading over a ramfs
// directory. The tests run in a kernel thread, so they give it a descriptor
// table of its own and move data with the kernel's reads and writes.
#include <tarvo/fs.h>
#include <tarvo/cdev.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/fcntl.h>
#include <tarvo/fdtable.h>
#include <tarvo/file.h>
#include <tarvo/fs/dir_iter.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/kthread.h>
#include <tarvo/ktime.h>
#include <tarvo/open.h>
#include <tarvo/pipe_fs_i.h>
#include <tarvo/poll.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>
#include <tarvo/uio.h>

#include "../../../fs/select_internal.h"
#include "ktest.h"

namespace tarvo {

namespace {

constexpr unsigned int F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4;
constexpr unsigned int F_DUPFD_CLOEXEC = 1030, F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032;

// A descriptor table for the test thread for the length of one test.
struct own_table {
	task_files* previous;
	own_table() : previous(current_files_replace(files_alloc())) {}
	~own_table() { files_put(current_files_replace(previous)); }
};

struct pipe_pair {
	file* r = nullptr;
	file* w = nullptr;
	bool make(unsigned int flags = 0)
	{
		file* ends[2];
		if (pipe_create_files(ends, flags))
			return false;
		r = ends[0];
		w = ends[1];
		return true;
	}
	// Closes at once, so that the other end sees it before the next step.
	void close_reader()
	{
		__fput_sync(r);
		r = nullptr;
	}
	void close_writer()
	{
		__fput_sync(w);
		w = nullptr;
	}
	~pipe_pair()
	{
		if (r)
			__fput_sync(r);
		if (w)
			__fput_sync(w);
	}
};

ssize_t put(file* f, const void* buf, size_t n) { return kernel_write(f, buf, n, nullptr); }
ssize_t get(file* f, void* buf, size_t n) { return kernel_read(f, buf, n, nullptr); }

void set_nonblock(file* f) { f->f_open_flags |= O_NONBLOCK; }

int pipe_buffers(file* f)
{
	pipe_info* pipe = pipe_of_file(f);
	return static_cast<int>(pipe->head - pipe->tail);
}

} // namespace

KTEST(fs_files_pipe_basics)
{
	pipe_pair p;
	KEXPECT(p.make());
	if (!p.r)
		return;
	KEXPECT(pipe_of_file(p.r) == pipe_of_file(p.w));
	KEXPECT((p.r->f_open_mode & (FM_READ | FM_WRITE)) == FM_READ);
	KEXPECT((p.w->f_open_mode & (FM_READ | FM_WRITE)) == FM_WRITE);
	KEXPECT(p.r->f_open_mode & FM_STREAM);
	KEXPECT(vfs_llseek(p.r, 0, SEEK_CUR) == -ESPIPE);

	// Small writes merge into one buffer; of 4097 more bytes the odd one
	// merges too and the rest takes one new buffer.
	KEXPECT(put(p.w, "a", 1) == 1);
	KEXPECT(put(p.w, "b", 1) == 1);
	KEXPECT(pipe_buffers(p.w) == 1);
	char* big = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
	KEXPECT(big != nullptr);
	if (!big)
		return;
	memset(big, 'x', 8192);
	KEXPECT(put(p.w, big, 4097) == 4097);
	KEXPECT(pipe_buffers(p.w) == 2);

	char two[2];
	KEXPECT(get(p.r, two, 2) == 2 && two[0] == 'a' && two[1] == 'b');
	KEXPECT(get(p.r, big, 8192) == 4097);

	// Partial reads keep the rest for the next read.
	KEXPECT(put(p.w, "hello", 5) == 5);
	char buf[8] = {};
	KEXPECT(get(p.r, buf, 3) == 3 && !memcmp(buf, "hel", 3));
	KEXPECT(get(p.r, buf, 8) == 2 && !memcmp(buf, "lo", 2));

	// The pipe is empty and non-blocking: EAGAIN; with no writer: end of file.
	set_nonblock(p.r);
	KEXPECT(get(p.r, buf, 1) == -EAGAIN);
	p.close_writer();
	KEXPECT(get(p.r, buf, 1) == 0);

	// In a fresh pipe, 4097 bytes take two buffers.
	pipe_pair fresh;
	KEXPECT(fresh.make());
	if (fresh.w) {
		KEXPECT(put(fresh.w, big, 4097) == 4097);
		KEXPECT(pipe_buffers(fresh.w) == 2);
	}
	kfree(big);
}

KTEST(fs_files_pipe_full_and_epipe)
{
	pipe_pair p;
	KEXPECT(p.make(O_NONBLOCK));
	if (!p.r)
		return;
	char* chunk = static_cast<char*>(kzalloc(PIPE_BUF, GFP_KERNEL));
	if (!chunk)
		return;
	// 16 buffers fill it; a non-blocking write then gets EAGAIN, and a
	// write that would need more room than is left is partial.
	size_t total = 0;
	for (int i = 0; i < 16; i++)
		total += static_cast<size_t>(put(p.w, chunk, PIPE_BUF));
	KEXPECT(total == 16 * PIPE_BUF);
	KEXPECT(put(p.w, chunk, 1) == -EAGAIN);
	KEXPECT(get(p.r, chunk, 100) == 100);
	KEXPECT(put(p.w, chunk, PIPE_BUF) == -EAGAIN);
	KEXPECT(get(p.r, chunk, PIPE_BUF) == PIPE_BUF); // reads on into the next buffer
	KEXPECT(put(p.w, chunk, 2 * PIPE_BUF) == PIPE_BUF);

	p.close_reader();
	KEXPECT(put(p.w, chunk, 1) == -EPIPE);
	kfree(chunk);
}

namespace {

struct atomic_writer_arg {
	file* w;
	char fill;
	int rounds;
};

int atomic_writer(void* data)
{
	auto* a = static_cast<atomic_writer_arg*>(data);
	char* buf = static_cast<char*>(kmalloc(PIPE_BUF, GFP_KERNEL));
	if (buf) {
		memset(buf, a->fill, PIPE_BUF);
		for (int i = 0; i < a->rounds; i++)
			(void)put(a->w, buf, PIPE_BUF);
		kfree(buf);
	}
	return 0;
}

} // namespace

KTEST(fs_files_pipe_buf_atomic)
{
	// Two writers of whole PIPE_BUF blocks: every block read back is one
	// writer's, never a mix.
	pipe_pair p;
	KEXPECT(p.make());
	if (!p.r)
		return;
	constexpr int rounds = 40;
	atomic_writer_arg a{p.w, 'A', rounds}, b{p.w, 'B', rounds};
	KEXPECT(kthread_run(atomic_writer, &a, "pipe_writer_a") != nullptr);
	KEXPECT(kthread_run(atomic_writer, &b, "pipe_writer_b") != nullptr);
	char* block = static_cast<char*>(kmalloc(PIPE_BUF, GFP_KERNEL));
	if (!block)
		return;
	int mixed = 0;
	for (int i = 0; i < 2 * rounds; i++) {
		size_t have = 0;
		while (have < PIPE_BUF) {
			ssize_t n = get(p.r, block + have, PIPE_BUF - have);
			if (n <= 0)
				break;
			have += static_cast<size_t>(n);
		}
		for (size_t j = 1; j < have; j++)
			mixed += block[j] != block[0];
	}
	KEXPECT(mixed == 0);
	kfree(block);
}

KTEST(fs_files_pipe_packets)
{
	pipe_pair p;
	KEXPECT(p.make(OPEN_DIRECT));
	if (!p.r)
		return;
	char buf[200];
	memset(buf, 'p', sizeof(buf));
	KEXPECT(put(p.w, buf, 100) == 100);
	KEXPECT(put(p.w, buf, 50) == 50);
	KEXPECT(pipe_buffers(p.w) == 2);
	// Reading 10 bytes of a 100-byte packet discards the other 90.
	KEXPECT(get(p.r, buf, 10) == 10);
	KEXPECT(get(p.r, buf, sizeof(buf)) == 50);
}

KTEST(fs_files_pipe_poll_timeouts)
{
	own_table table;
	pipe_pair p;
	KEXPECT(p.make());
	if (!p.r)
		return;
	int rfd = get_unused_fd_flags(0), wfd = get_unused_fd_flags(0);
	KEXPECT(rfd >= 0 && wfd >= 0);
	fd_install(static_cast<unsigned int>(rfd), file_take_ref(p.r));
	fd_install(static_cast<unsigned int>(wfd), file_take_ref(p.w));

	poll_record recs[3] = {{rfd, POLLIN, 0}, {wfd, POLLOUT, 0}, {-1, POLLIN, 0}};
	poll_deadline zero{};
	KEXPECT(poll_deadline_set(&zero, 0, 0) == 0);
	// Empty pipe: only the write end is ready; the negative descriptor counts nothing.
	KEXPECT(poll_records(recs, 3, zero) == 1);
	KEXPECT(recs[0].revents == 0);
	KEXPECT(recs[1].revents == static_cast<s16>(POLLOUT));
	KEXPECT(recs[2].revents == 0);

	// Nothing becomes readable: the wait ends at its time-out (50 ms).
	poll_deadline soon{};
	KEXPECT(poll_deadline_set(&soon, 0, 50000000) == 0);
	ktime_t start = ktime_get();
	KEXPECT(poll_records(recs, 1, soon) == 0);
	KEXPECT(ktime_get() - start >= 50000000);

	// Data makes the read end ready; a closed descriptor gives POLLNVAL.
	KEXPECT(put(p.w, "z", 1) == 1);
	KEXPECT(poll_records(recs, 1, zero) == 1 && (recs[0].revents & POLLIN));
	poll_record bad = {999, POLLIN, 0};
	KEXPECT(poll_records(&bad, 1, zero) == 1 && bad.revents == static_cast<s16>(POLLNVAL));

	// The writer gone: the reader sees POLLHUP.
	KEXPECT(close_fd(static_cast<unsigned int>(wfd)) == 0);
	p.close_writer();
	char c;
	KEXPECT(get(p.r, &c, 1) == 1);
	KEXPECT(poll_records(recs, 1, zero) == 1 && (recs[0].revents & POLLHUP));
	poll_deadline bad_time{};
	KEXPECT(poll_deadline_set(&bad_time, 0, 1000000000) == -EINVAL);
}

namespace {

struct late_writer_arg {
	file* w;
};

int late_writer(void* data)
{
	schedule_timeout_uninterruptible(3); // a few ticks
	(void)put(static_cast<late_writer_arg*>(data)->w, "!", 1);
	return 0;
}

} // namespace

KTEST(fs_files_pipe_poll_wakes)
{
	own_table table;
	pipe_pair p;
	KEXPECT(p.make());
	if (!p.r)
		return;
	int rfd = get_unused_fd_flags(0);
	KEXPECT(rfd >= 0);
	fd_install(static_cast<unsigned int>(rfd), file_take_ref(p.r));
	late_writer_arg arg{p.w};
	KEXPECT(kthread_run(late_writer, &arg, "pipe_late_writer") != nullptr);
	poll_record rec = {rfd, POLLIN, 0};
	poll_deadline forever{};
	KEXPECT(poll_records(&rec, 1, forever) == 1);
	KEXPECT(rec.revents & POLLIN);
}

KTEST(fs_files_fcntl)
{
	own_table table;
	pipe_pair p;
	KEXPECT(p.make());
	if (!p.r)
		return;
	int fd = get_unused_fd_flags(0);
	KEXPECT(fd == 0);
	fd_install(0, file_take_ref(p.w));

	KEXPECT(fcntl_file(0, p.w, F_DUPFD, 5) == 5);
	KEXPECT(fcntl_file(0, p.w, F_DUPFD_CLOEXEC, 0) == 1);
	KEXPECT(fcntl_file(1, p.w, F_GETFD, 0) == 1);
	KEXPECT(fcntl_file(1, p.w, F_SETFD, 0) == 0);
	KEXPECT(fcntl_file(1, p.w, F_GETFD, 0) == 0);

	KEXPECT((fcntl_file(0, p.w, F_GETFL, 0) & O_ACCMODE) == O_WRONLY);
	KEXPECT(fcntl_file(0, p.w, F_SETFL, O_NONBLOCK | O_APPEND | O_CREAT) == 0);
	long fl = fcntl_file(0, p.w, F_GETFL, 0);
	KEXPECT((fl & O_NONBLOCK) && (fl & O_APPEND) && !(fl & O_CREAT));
	KEXPECT(p.w->f_io_flags & IO_APPEND);

	// Pipe sizes: rounded up to a power of two of pages; shrinking below
	// what the pipe holds is refused.
	KEXPECT(fcntl_file(0, p.w, F_GETPIPE_SZ, 0) == 65536);
	KEXPECT(fcntl_file(0, p.w, F_SETPIPE_SZ, 1) == 4096);
	KEXPECT(fcntl_file(0, p.w, F_SETPIPE_SZ, 65537) == 131072);
	KEXPECT(fcntl_file(0, p.w, F_SETPIPE_SZ, 0x80000001UL) == -EINVAL);
	char two[2] = {'1', '2'};
	char* page = static_cast<char*>(kzalloc(PIPE_BUF, GFP_KERNEL));
	if (page) {
		KEXPECT(put(p.w, page, PIPE_BUF) == PIPE_BUF);
		KEXPECT(put(p.w, two, 2) == 2);
		KEXPECT(fcntl_file(0, p.w, F_SETPIPE_SZ, 4096) == -EBUSY);
		kfree(page);
	}
	KEXPECT(fcntl_file(0, p.w, 12, 0) == -EINVAL);
	file* other = file_take_ref(p.r);
	KEXPECT(fcntl_file(0, other, F_GETPIPE_SZ, 0) == 131072);
	fput(other);
}

namespace {

struct name_list {
	dir_iter_ctx ctx;
	char names[8][16];
	int count;
};

bool collect(dir_iter_ctx* ctx, const char* name, int len, s64, u64, unsigned int)
{
	auto* list = entry_of(ctx, name_list, ctx);
	if (list->count >= 8 || len >= 16)
		return false;
	memcpy(list->names[list->count], name, static_cast<size_t>(len));
	list->names[list->count][len] = '\0';
	list->count++;
	return true;
}

bool listed(const name_list& l, const char* name)
{
	for (int i = 0; i < l.count; i++)
		if (!strcmp(l.names[i], name))
			return true;
	return false;
}

dentry* make_entry(dentry* parent, const char* name, umode_t mode)
{
	dentry* d = d_alloc_name(parent, name);
	if (!d)
		return nullptr;
	inode* dir = parent->d_node;
	inode_lock(dir);
	int err = S_ISDIR(mode) ? dir->ops->mkdir(nullptr, dir, d, mode)
				: dir->ops->create(nullptr, dir, d, mode, true);
	if (!err)
		d_rehash(d);
	inode_unlock(dir);
	if (err) {
		dput(d);
		return nullptr;
	}
	return d;
}

} // namespace

KTEST(fs_files_getdents_ramfs)
{
	mount_view* rootmnt = &init_mount_ns->mns_root->me_view;
	dentry* dir = make_entry(rootmnt->mv_root, "fs_files_dir", S_IFDIR | 0755);
	KEXPECT(dir != nullptr);
	if (!dir)
		return;
	dentry* a = make_entry(dir, "alpha", S_IFREG | 0644);
	dentry* b = make_entry(dir, "beta", S_IFDIR | 0755);
	KEXPECT(a && b);

	file* f = file_alloc_empty(O_RDONLY | O_DIRECTORY, current_cred());
	KEXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	path p = {mntget(rootmnt), dentry_get(dir)};
	file_attach_path(f, &p, dir->d_node->fops);
	f->f_open_mode |= FM_ATOMIC_POS;
	KEXPECT(!f->f_op->open || f->f_op->open(dir->d_node, f) == 0);

	name_list list{};
	list.ctx.actor = collect;
	KEXPECT(iterate_dir(f, &list.ctx) == 0);
	KEXPECT(list.count == 4);
	KEXPECT(listed(list, ".") && listed(list, "..") && listed(list, "alpha") && listed(list, "beta"));
	s64 end = f->f_position;

	// Reading again from the end lists nothing; from the start, everything.
	name_list again{};
	again.ctx.actor = collect;
	KEXPECT(iterate_dir(f, &again.ctx) == 0 && again.count == 0);
	KEXPECT(vfs_llseek(f, 0, SEEK_SET) == 0);
	KEXPECT(iterate_dir(f, &again.ctx) == 0 && again.count == 4);
	KEXPECT(f->f_position == end);
	__fput_sync(f);

	// A file that is not a directory has no iteration.
	file* reg = file_alloc_empty(O_RDONLY, current_cred());
	if (!IS_ERR(reg) && a) {
		path rp = {mntget(rootmnt), dentry_get(a)};
		file_attach_path(reg, &rp, a->d_node->fops);
		name_list none{};
		none.ctx.actor = collect;
		KEXPECT(iterate_dir(reg, &none.ctx) == -ENOTDIR);
		__fput_sync(reg);
	}
	dput(a);
	dput(b);
	dput(dir);
}

KTEST(fs_files_chrdev_numbers)
{
	dev_t first = 0;
	KEXPECT(alloc_chrdev_region(&first, 0, 1, "ktest_a") == 0);
	KEXPECT(MAJOR(first) == 254);
	dev_t second = 0;
	KEXPECT(alloc_chrdev_region(&second, 0, 1, "ktest_b") == 0);
	KEXPECT(MAJOR(second) == 253);
	// A range crossing from one major into the next makes two records; an
	// overlap with the second part gives the first part back.
	KEXPECT(register_chrdev_region(MKDEV(200, MINORMASK), 2, "ktest_cross") == 0);
	KEXPECT(register_chrdev_region(MKDEV(210, 0), 1, "ktest_busy") == 0);
	KEXPECT(register_chrdev_region(MKDEV(209, MINORMASK), 2, "ktest_overlap") == -EBUSY);
	KEXPECT(register_chrdev_region(MKDEV(209, MINORMASK), 1, "ktest_again") == 0);
	KEXPECT(register_chrdev_region(MKDEV(512, 0), 1, "ktest_big") == -EINVAL);
	char_device* c = cdev_alloc();
	KEXPECT(c != nullptr);
	if (c) {
		KEXPECT(cdev_add(c, 0, 1) == -EBUSY);
		KEXPECT(cdev_add(c, first, 1) == 0);
		cdev_del(c);
	}
	unregister_chrdev_region(MKDEV(209, MINORMASK), 1);
	unregister_chrdev_region(MKDEV(210, 0), 1);
	unregister_chrdev_region(MKDEV(200, MINORMASK), 2);
	unregister_chrdev_region(second, 1);
	unregister_chrdev_region(first, 1);
}

} // namespace tarvo

namespace tarvo {

namespace {

int chr_opens;

int chr_open(inode*, file*)
{
	chr_opens++;
	return 0;
}

const file_operations chr_driver_ops = {
	.open = chr_open,
};

// A character-device inode named `name` under the root, opened once.
file* open_chr(dentry* d)
{
	file* f = file_alloc_empty(O_RDONLY, current_cred());
	if (IS_ERR(f))
		return f;
	mount_view* rootmnt = &init_mount_ns->mns_root->me_view;
	path p = {mntget(rootmnt), dentry_get(d)};
	file_attach_path(f, &p, &def_chr_fops);
	int err = f->f_op->open(d_inode(d), f);
	if (err) {
		__fput_sync(f);
		return ERR_PTR<file>(err);
	}
	return f;
}

dentry* chr_node(const char* name, dev_t dev)
{
	mount_view* rootmnt = &init_mount_ns->mns_root->me_view;
	inode* node = new_inode(rootmnt->mv_sb);
	if (!node)
		return nullptr;
	node->ino = get_next_ino();
	init_special_inode(node, S_IFCHR | 0600, dev);
	node->fops = &def_chr_fops;
	dentry* d = d_alloc_name(rootmnt->mv_root, name);
	if (!d) {
		iput(node);
		return nullptr;
	}
	d_instantiate(d, node);
	return d;
}

} // namespace

KTEST(fs_files_chrdev_open)
{
	dev_t dev = 0;
	KEXPECT(alloc_chrdev_region(&dev, 0, 1, "ktest_open") == 0);
	char_device* c = cdev_alloc();
	KEXPECT(c != nullptr);
	if (!c)
		return;
	c->cd_ops = &chr_driver_ops;
	KEXPECT(cdev_add(c, dev, 1) == 0);

	dentry* d = chr_node("ktest_chr", dev);
	KEXPECT(d != nullptr);
	if (!d)
		return;
	inode* node = d_inode(d);
	chr_opens = 0;
	file* first = open_chr(d);
	file* second = open_chr(d);
	KEXPECT(!IS_ERR(first) && !IS_ERR(second));
	if (IS_ERR(first) || IS_ERR(second))
		return;
	// The driver's operations are in place, and the inode is attached once.
	KEXPECT(first->f_op == &chr_driver_ops && second->f_op == &chr_driver_ops);
	KEXPECT(chr_opens == 2);
	KEXPECT(node->cdev == c);
	KEXPECT(node->devices.next == &c->cd_inodes && c->cd_inodes.next == &node->devices);
	KEXPECT(atomic_read(&c->cd_refs) == 3);
	__fput_sync(first);
	__fput_sync(second);
	KEXPECT(atomic_read(&c->cd_refs) == 1);
	cdev_inode_detach(node);
	KEXPECT(node->cdev == nullptr && list_empty(&c->cd_inodes));
	dput(d);

	// A number nobody registered opens with ENXIO.
	dentry* nobody = chr_node("ktest_nobody", MKDEV(123, 4));
	KEXPECT(nobody != nullptr);
	if (nobody) {
		KEXPECT(open_chr(nobody) == ERR_PTR<file>(-ENXIO));
		dput(nobody);
	}
	cdev_del(c);
	unregister_chrdev_region(dev, 1);
}

} // namespace tarvo

namespace tarvo {

KTEST(fs_files_backing_and_received)
{
	// A backing file holds the user's path until its last reference.
	mount_view* rootmnt = &init_mount_ns->mns_root->me_view;
	dentry* root = rootmnt->mv_root;
	int before = d_count(root);
	file* f = backing_file_alloc(O_RDONLY, current_cred());
	KEXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	KEXPECT((f->f_open_mode & (FM_BACKING | FM_NOACCOUNT)) == (FM_BACKING | FM_NOACCOUNT));
	path user = {mntget(rootmnt), dentry_get(root)};
	backing_file_set_user_path(f, &user);
	KEXPECT(backing_file_user_path(f)->p_dentry == root);
	KEXPECT(d_count(root) == before + 1);
	__fput_sync(f);
	KEXPECT(d_count(root) == before);

	// A received file goes to the lowest free descriptor, or replaces one.
	own_table table;
	pipe_pair p;
	KEXPECT(p.make());
	if (!p.r)
		return;
	KEXPECT(receive_fd(p.r, nullptr, O_CLOEXEC) == 0);
	KEXPECT(fd_get_cloexec(0));
	KEXPECT(receive_fd(p.w, nullptr, 0) == 1);
	KEXPECT(fd_receive_replace(0, p.w, 0) == 0);
	file* now = fget(0);
	KEXPECT(now == p.w);
	if (now)
		fput(now);
}

} // namespace tarvo
