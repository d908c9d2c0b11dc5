#include "file_fixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host_undef.h"

#include <tarvo/file.h>
#include <tarvo/rcupdate.h>
#include <tarvo/slab.h>
#include <tarvo/uio.h>
#include <tarvo/util.h>
#include <tarvo/page.h>

namespace fs_files_test {

namespace {

std::vector<tarvo::file*> released_files;
std::atomic<int> flushes;
int next_flush_result;
unsigned long nofile_limit = 1024;
thread_local tarvo::task_files* table;

const tarvo::file_operations flush_ops = {
	.flush = [](tarvo::file*, void*) {
		flushes++;
		return next_flush_result;
	},
};

} // namespace

tarvo::file* make_file(unsigned int mode)
{
	auto* f = static_cast<tarvo::file*>(calloc(1, sizeof(tarvo::file)));
	tarvo::atomic_set(&f->f_count, 1);
	f->f_open_mode = mode;
	f->f_op = &flush_ops;
	tarvo::mutex_init(&f->f_pos_lock);
	return f;
}

const std::vector<tarvo::file*>& released() { return released_files; }
int flush_count() { return flushes.load(); }
void set_flush_result(int result) { next_flush_result = result; }
void set_nofile_limit(unsigned long limit) { nofile_limit = limit; }

tarvo::task_files* fresh_table()
{
	drop_table();
	table = tarvo::files_alloc();
	return table;
}

void drop_table()
{
	if (table)
		tarvo::files_put(table);
	table = nullptr;
}

void reset()
{
	drop_table();
	tarvo::rcu_barrier(); // replaced arrays go after a grace period
	for (tarvo::file* f : released_files)
		free(f);
	released_files.clear();
	flushes = 0;
	next_flush_result = 0;
	nofile_limit = 1024;
	tarvo::sysctl_nr_open = 1024 * 1024;
}

} // namespace fs_files_test

namespace tarvo {

task_files* current_files() { return fs_files_test::table; }

task_files* current_files_replace(task_files* files)
{
	task_files* old = fs_files_test::table;
	fs_files_test::table = files;
	return old;
}

unsigned long current_nofile_limit() { return fs_files_test::nofile_limit; }

file* file_take_ref(file* f)
{
	atomic_inc(&f->f_count);
	return f;
}

void fput(file* f)
{
	if (atomic_dec_return(&f->f_count) == 0)
		fs_files_test::released_files.push_back(f);
}

void __fput_sync(file* f) { fput(f); }

int file_close_flush(file* f, task_files* owner) { return f->f_op->flush ? f->f_op->flush(f, owner) : 0; }

int filp_close(file* f, task_files* owner)
{
	int result = file_close_flush(f, owner);
	fput(f);
	return result;
}

} // namespace tarvo

// The slab-or-vmalloc allocator: the platform layer's kmalloc serves every
// size. The page-backed iterators are not used here, so the direct mapping
// has no base.
namespace tarvo {

void* __kvmalloc_node_noprof(size_t size, kmem_buckets*, gfp_t gfp, int) { return kmalloc(size, gfp); }
void kvfree(const void* p) { kfree(p); }
unsigned long page_offset_base;
mem_section** mem_section_roots;

// Sequential-file reads build their synchronous control block here.
void init_sync_kiocb(kiocb* iocb, file* f)
{
	*iocb = kiocb{};
	iocb->ki_file = f;
}

} // namespace tarvo
