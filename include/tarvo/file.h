// Open files: allocation from the type-stable "filp" cache, references, and
// the final release, which runs in the releasing task just before it returns
// to user space, or from a work item when the last reference goes in
// interrupt context or a kernel thread.
//
// Lifetime of a `file`: allocated (count 1, not opened) -> opened
// (FM_OPENED, path and operations set) -> releasing (count 0, queued) ->
// freed. The record itself (struct file, struct file_operations and the
// FM_ bits) is in <tarvo/fs.h>.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct cred;
struct dentry;
struct file;
struct file_operations;
struct inode;
struct kiocb;
struct path;
struct mount_view;
struct task_files;

// The system-wide open-file statistics: files (refreshed when "file-nr" is
// read), free files (always 0), maximum ("file-max").
struct files_stat_struct {
	unsigned long nr_files;
	unsigned long nr_free_files;
	unsigned long max_files;
};
extern files_stat_struct files_stat;

// New, unopened files (error pointer: ENFILE, ENOMEM). The unaccounted form
// skips the limit and the counter and sets FM_NOACCOUNT.
[[nodiscard]] file* file_alloc_empty(unsigned int open_flags, const cred* c);
[[nodiscard]] file* file_alloc_empty_unaccounted(unsigned int open_flags, const cred* c);

// Backing files of stacked file systems: a file record followed by the path
// the user opened; not counted, not from the file cache. The user path's
// references move in with backing_file_set_user_path.
[[nodiscard]] file* backing_file_alloc(unsigned int open_flags, const cred* c);
[[nodiscard]] path* backing_file_user_path(file* f);
void backing_file_set_user_path(file* f, const path* p);

// An opened file on a new unhashed dentry named `name` in the mount's super
// block; the caller's inode reference moves into the dentry (and stays the
// caller's when this fails).
[[nodiscard]] file* alloc_file_pseudo(inode* node, mount_view* mnt, const char* name, unsigned int open_flags,
				      const file_operations* fops);
[[nodiscard]] file* alloc_file_pseudo_noaccount(inode* node, mount_view* mnt, const char* name,
						unsigned int open_flags, const file_operations* fops);
// A second opened file on `base`'s path, sharing its data mapping.
[[nodiscard]] file* file_alloc_clone(file* base, unsigned int open_flags, const file_operations* fops);
// Attaches a path whose references the caller gives to an allocated file and
// marks it opened with `fops`.
void file_attach_path(file* f, const path* p, const file_operations* fops);

// References. fput defers the final release; __fput_sync runs it at once;
// flush_delayed_fput runs every deferred release now.
file* file_take_ref(file* f);
void fput(file* f);
void __fput_sync(file* f);
void flush_delayed_fput();

// The close-time step (flush, per-owner clean-up) and close itself.
[[nodiscard]] int file_close_flush(file* f, task_files* owner);
int filp_close(file* f, task_files* owner);

// The I/O control-block flags (IO_ bits) the open flags imply: append,
// direct, data-sync, sync.
[[nodiscard]] int open_flags_to_io_flags(unsigned int open_flags);
// A synchronous I/O control block for `f` at position 0.
void init_sync_kiocb(kiocb* iocb, file* f);

// Helpers for open operations.
[[nodiscard]] int generic_file_open(inode* node, file* f);
int nonseekable_open(inode* node, file* f);
int stream_open(inode* node, file* f);

// --- Transfers ---

// Directions of a transfer.
constexpr int READ = 0;
constexpr int WRITE = 1;

constexpr int SEEK_SET = 0;
constexpr int SEEK_CUR = 1;
constexpr int SEEK_END = 2;
constexpr int SEEK_DATA = 3;
constexpr int SEEK_HOLE = 4;
constexpr int SEEK_MAX = SEEK_HOLE;

// file_operations::fop_flags bits.
constexpr unsigned long FOP_BUFFER_WASYNC = 0x2; // buffered writes may be tried without blocking
constexpr unsigned long FOP_UNSIGNED_OFFSET = 0x20; // positions may be negative as signed numbers

// Per-call flags of preadv2 and pwritev2.
constexpr int RWF_HIPRI = 0x1;
constexpr int RWF_DSYNC = 0x2;
constexpr int RWF_SYNC = 0x4;
constexpr int RWF_NOWAIT = 0x8;
constexpr int RWF_APPEND = 0x10;
constexpr int RWF_NOAPPEND = 0x20;
constexpr int RWF_ATOMIC = 0x40;
constexpr int RWF_SUPPORTED = 0x7f;

// 0 or -EINVAL / -EOVERFLOW; a null position is a stream.
[[nodiscard]] int rw_verify_area(int direction, file* f, const s64* pos, size_t count);
// Applies preadv2/pwritev2 flags to a request: 0 or an error.
[[nodiscard]] int kiocb_set_rw_flags(kiocb* kio, int rw_flags, int direction);
// The cores of read, write, pread64 and pwrite64.
ssize_t vfs_user_read(file* f, char* buf, size_t count, s64* pos);
ssize_t vfs_user_write(file* f, const char* buf, size_t count, s64* pos);
// readv/writev and their positioned forms over a user vector.
struct io_segment;
ssize_t vfs_user_vector(file* f, const io_segment* uvec, unsigned int nr, s64* pos, int rw_flags,
			int direction);
// Kernel callers with an iterator or their own control block.
struct iov_iter;
ssize_t vfs_iter_read(file* f, iov_iter* iter, s64* pos, int rw_flags);
ssize_t vfs_iter_write(file* f, iov_iter* iter, s64* pos, int rw_flags);
ssize_t vfs_iocb_iter_read(file* f, kiocb* kio, iov_iter* iter);
ssize_t vfs_iocb_iter_write(file* f, kiocb* kio, iov_iter* iter);
// Reads and writes of kernel memory; the unchecked forms skip the range
// check (and, for writes, the freeze protection).
ssize_t kernel_read(file* f, void* buf, size_t count, s64* pos);
ssize_t kernel_write(file* f, const void* buf, size_t count, s64* pos);
ssize_t kernel_read_unchecked(file* f, void* buf, size_t count, s64* pos);
ssize_t __kernel_write(file* f, const void* buf, size_t count, s64* pos);
ssize_t kernel_write_iter_unchecked(file* f, iov_iter* from, s64* pos);
// The super block's write-freeze protection around a write.
void file_freeze_enter(file* f);
void file_freeze_exit(file* f);

// Write limits for file systems' write paths.
[[nodiscard]] int generic_write_check_limits(file* f, s64 pos, s64* count);
[[nodiscard]] int generic_write_checks_count(kiocb* kio, s64* count);
[[nodiscard]] ssize_t generic_write_checks(kiocb* kio, iov_iter* from);
[[nodiscard]] int atomic_write_check(kiocb* kio, iov_iter* iter);

// Seeking.
s64 vfs_llseek(file* f, s64 offset, int whence);
s64 vfs_setpos(file* f, s64 offset, s64 maxsize);
s64 generic_file_llseek(file* f, s64 offset, int whence);
s64 generic_file_llseek_size(file* f, s64 offset, int whence, s64 maxsize, s64 eof);
s64 fixed_size_llseek(file* f, s64 offset, int whence, s64 size);
s64 no_seek_end_llseek(file* f, s64 offset, int whence);
s64 no_seek_end_llseek_size(file* f, s64 offset, int whence, s64 size);
s64 default_llseek(file* f, s64 offset, int whence);
s64 noop_llseek(file* f, s64 offset, int whence);
s64 generic_llseek_cookie(file* f, s64 offset, int whence, u64* cookie);

// Directory reading: runs the directory's iteration operation under its
// inode lock (shared) from the file position; the wrapper gives an
// iteration function the exclusive lock instead.
struct dir_iter_ctx;
[[nodiscard]] int iterate_dir(file* f, dir_iter_ctx* ctx);
[[nodiscard]] int wrap_directory_iterator(file* f, dir_iter_ctx* ctx, int (*iter)(file* f, dir_iter_ctx* ctx));

// The generic ioctl handling and the file's own operation.
[[nodiscard]] long vfs_ioctl(file* f, unsigned int cmd, unsigned long arg);

[[nodiscard]] unsigned long get_max_files();
// Stores the open-file counter's approximate value (never negative) into
// files_stat.nr_files, as reading "file-nr" does.
void files_stat_refresh();
// Sets the boot-time maximum from the memory size in pages.
void files_maxfiles_init(unsigned long total_pages, unsigned long free_pages);
// Creates the "filp" cache and the counter; called once at start-up.
void files_init();

} // namespace tarvo
