// "maps": one line per memory area of a process, and the area query
// command on the same open file.
#include <tarvo/d_path.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/mm.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/sched.h>
#include <tarvo/seq_file.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/vm_area.h>
#include <asm/uaccess.h>

#include "proc_pid.h"

namespace tarvo {

// ---- maps ----

static const char* area_name(vm_area_struct* a, mm_struct* mm)
{
	if (a->vm_ops && a->vm_ops->on_name)
		if (const char* name = a->vm_ops->on_name(a))
			return name;
	if (!a->mm)
		return "[vdso]";
	if (a->start < mm->brk && a->end > mm->heap_start)
		return "[heap]";
	if (a->start <= mm->stack_start && mm->stack_start <= a->end)
		return "[stack]";
	return nullptr;
}

static void maps_line(seq_file* m, vm_area_struct* a, mm_struct* mm)
{
	file* f = a->backing;
	unsigned long ino = 0;
	dev_t dev = 0;
	unsigned long long offset = 0;
	if (f) {
		inode* i = file_inode(f);
		ino = (unsigned long)i->ino;
		dev = i->sb->dev;
		offset = (unsigned long long)a->page_offset * PAGE_BYTES;
	}
	m->sf_pad_until = m->sf_count + 72;
	seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", a->start, a->end,
		   (a->vm_flags & vmf::read) ? 'r' : '-', (a->vm_flags & vmf::write) ? 'w' : '-',
		   (a->vm_flags & vmf::exec) ? 'x' : '-', (a->vm_flags & vmf::mayshare) ? 's' : 'p', offset,
		   MAJOR(dev), MINOR(dev), ino);
	if (f) {
		seq_pad(m, ' ');
		seq_file_path(m, f, "\n");
	} else if (const char* name = area_name(a, mm)) {
		seq_pad(m, ' ');
		seq_puts(m, name);
	}
	seq_putc(m, '\n');
}

int proc_maps_show(seq_file* m, pid_namespace*, pid*, task_struct* task)
{
	mm_struct* mm;
	if (int err = proc_task_mm_checked(task, PROC_ACCESS_READ | PROC_ACCESS_FSCREDS, &mm))
		return err == -ESRCH ? 0 : err;
	int err = mmap_read_lock_killable(mm);
	if (!err) {
		for (vm_area_struct* a = find_vma(mm, 0); a; a = find_vma(mm, a->end))
			maps_line(m, a, mm);
		mmap_read_unlock(mm);
	}
	mmput(mm);
	return err;
}

// ---- The area query of "maps" ----

// The caller's record, little-endian, 104 bytes in this version.
struct maps_query_record {
	u64 size;
	u64 query_flags;
	u64 query_addr;
	u64 vma_start;
	u64 vma_end;
	u64 vma_flags;
	u64 vma_page_size;
	u64 vma_offset;
	u64 inode;
	u32 dev_major;
	u32 dev_minor;
	u32 name_size;
	u32 build_id_size;
	u64 name_addr;
	u64 build_id_addr;
};
static_assert(sizeof(maps_query_record) == 104);

constexpr unsigned int MAPS_QUERY_CMD = 0xc0686611;
constexpr u64 QUERY_READ = 0x01, QUERY_WRITE = 0x02, QUERY_EXEC = 0x04, QUERY_SHARED = 0x08,
	      QUERY_COVERING_OR_NEXT = 0x10, QUERY_FILE_BACKED = 0x20, QUERY_FLAGS = 0x3f;

static u64 area_query_flags(const vm_area_struct* a)
{
	return ((a->vm_flags & vmf::read) ? QUERY_READ : 0) | ((a->vm_flags & vmf::write) ? QUERY_WRITE : 0) |
	       ((a->vm_flags & vmf::exec) ? QUERY_EXEC : 0) | ((a->vm_flags & vmf::mayshare) ? QUERY_SHARED : 0);
}

// Reads the caller's record: its size word, then what it supplied (the
// rest zero); bytes beyond this version's record must be zero.
static int query_record_in(unsigned long arg, maps_query_record* q, u64* usize)
{
	const char* u = reinterpret_cast<const char*>(arg);
	if (copy_from_user(usize, u, sizeof(*usize)))
		return -EFAULT;
	if (*usize > PAGE_BYTES)
		return -E2BIG;
	if (*usize < 24)
		return -EINVAL;
	*q = {};
	size_t have = *usize < sizeof(*q) ? size_t(*usize) : sizeof(*q);
	if (copy_from_user(q, u, have))
		return -EFAULT;
	for (u64 at = sizeof(*q); at < *usize; at++) {
		char c;
		if (copy_from_user(&c, u + at, 1))
			return -EFAULT;
		if (c)
			return -E2BIG;
	}
	if (q->query_flags & ~QUERY_FLAGS)
		return -EINVAL;
	if (!q->name_size != !q->name_addr || !q->build_id_size != !q->build_id_addr)
		return -EINVAL;
	return 0;
}

// The first area at or after the address that matches the query.
static vm_area_struct* query_find_area(mm_struct* mm, const maps_query_record* q)
{
	u64 wanted = q->query_flags & (QUERY_READ | QUERY_WRITE | QUERY_EXEC | QUERY_SHARED);
	bool covering = q->query_flags & QUERY_COVERING_OR_NEXT;
	for (vm_area_struct* a = find_vma(mm, q->query_addr); a; a = find_vma(mm, a->end)) {
		bool skip = ((q->query_flags & QUERY_FILE_BACKED) && !a->backing) ||
			    (area_query_flags(a) & wanted) != wanted || (a->start > q->query_addr && !covering);
		if (!skip)
			return a;
		if (!covering)
			return nullptr;
	}
	return nullptr;
}

static long maps_area_query(task_struct* task, unsigned long arg)
{
	maps_query_record q;
	u64 usize;
	if (int err = query_record_in(arg, &q, &usize))
		return err;
	mm_struct* mm;
	if (int err = proc_task_mm_checked(task, PROC_ACCESS_READ | PROC_ACCESS_FSCREDS, &mm))
		return err;
	char* name_buf = nullptr;
	long err = mmap_read_lock_killable(mm);
	if (err) {
		mmput(mm);
		return err;
	}
	vm_area_struct* a = query_find_area(mm, &q);
	u32 name_len = 0;
	if (!a) {
		err = -ENOENT;
	} else {
		q.vma_start = a->start;
		q.vma_end = a->end;
		q.vma_flags = area_query_flags(a);
		q.vma_page_size = PAGE_BYTES;
		q.vma_offset = q.inode = q.dev_major = q.dev_minor = 0;
		if (file* f = a->backing) {
			inode* i = file_inode(f);
			q.vma_offset = u64(a->page_offset) * PAGE_BYTES;
			q.inode = i->ino;
			q.dev_major = MAJOR(i->sb->dev);
			q.dev_minor = MINOR(i->sb->dev);
		}
		if (q.name_size) {
			u32 room = q.name_size < PAGE_BYTES ? q.name_size : u32(PAGE_BYTES);
			name_buf = static_cast<char*>(kmalloc(PAGE_BYTES, GFP_KERNEL));
			const char* text = nullptr;
			if (!name_buf)
				err = -ENOMEM;
			else if (a->backing)
				text = d_path(&a->backing->f_location, name_buf, int(room));
			else
				text = area_name(a, mm);
			if (text && IS_ERR(text)) {
				err = PTR_ERR(text);
			} else if (text) {
				size_t len = strlen(text) + 1;
				if (len > room)
					err = -ENAMETOOLONG;
				else {
					memmove(name_buf, text, len);
					name_len = u32(len);
				}
			}
		}
	}
	mmap_read_unlock(mm);
	mmput(mm);
	if (!err) {
		q.name_size = name_len;
		q.build_id_size = 0; // build identifiers of mapped files are not read
		if (name_len && copy_to_user(reinterpret_cast<void*>(q.name_addr), name_buf, name_len))
			err = -EFAULT;
		size_t out = usize < sizeof(q) ? size_t(usize) : sizeof(q);
		if (!err && copy_to_user(reinterpret_cast<void*>(arg), &q, out))
			err = -EFAULT;
	}
	kfree(name_buf);
	return err;
}

static long maps_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
	if (cmd != MAPS_QUERY_CMD)
		return -ENOTTY;
	task_struct* task = proc_task_of(file_inode(f));
	if (!task)
		return -ESRCH;
	long err = maps_area_query(task, arg);
	put_task_struct(task);
	return err;
}

const file_operations proc_maps_fops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.unlocked_ioctl = maps_ioctl,
	.open = proc_task_single_open,
	.release = single_release,
};

} // namespace tarvo
