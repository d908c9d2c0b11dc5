// "map_files": one symbolic link per file-backed area of a process, named
// by the area's range ("%lx-%lx") and pointing at the mapped file. Following
// one needs more than the process rules: the checkpoint-restore or the
// administration capability, since it opens a file the caller may have no
// path to.
#include <tarvo/capability.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/mm.h>
#include <tarvo/mm_lifecycle.h>
#include <tarvo/namei.h>
#include <tarvo/sched.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/stat.h>
#include <tarvo/vm_area.h>

#include "proc_pid.h"

namespace tarvo {

namespace {

// One hex number without a leading zero (unless it is "0"); the text
// after it.
const char* parse_hex(const char* p, const char* end, unsigned long* out)
{
	if (p == end || (*p == '0' && p + 1 < end && p[1] != '-'))
		return nullptr;
	unsigned long v = 0;
	const char* start = p;
	for (; p < end && *p != '-'; p++) {
		int digit = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10 : -1;
		if (digit < 0 || (v >> 60))
			return nullptr;
		v = v << 4 | unsigned(digit);
	}
	if (p == start)
		return nullptr;
	*out = v;
	return p;
}

} // namespace

bool proc_parse_area_name(const char* name, unsigned int len, unsigned long* start, unsigned long* end)
{
	const char* stop = name + len;
	const char* p = parse_hex(name, stop, start);
	if (!p || p == stop || *p != '-')
		return false;
	p = parse_hex(p + 1, stop, end);
	return p == stop;
}

namespace {

// The address space of the directory's task when the caller may read it.
mm_struct* map_files_mm(task_struct* task, int* err)
{
	mm_struct* mm;
	*err = proc_task_mm_checked(task, PROC_ACCESS_READ | PROC_ACCESS_FSCREDS, &mm);
	if (*err == -ESRCH)
		*err = 0; // no space: nothing mapped
	return mm;
}

// The file mapped by exactly [start, end), with a reference, or null.
file* area_file(task_struct* task, unsigned long start, unsigned long end, int* err)
{
	mm_struct* mm = map_files_mm(task, err);
	if (!mm)
		return nullptr;
	file* f = nullptr;
	*err = mmap_read_lock_killable(mm);
	if (!*err) {
		vm_area_struct* a = find_vma(mm, start);
		if (a && a->start == start && a->end == end && a->backing)
			f = file_take_ref(a->backing);
		mmap_read_unlock(mm);
	}
	mmput(mm);
	return f;
}

bool dentry_area(const dentry* d, unsigned long* start, unsigned long* end)
{
	return proc_parse_area_name(d->d_qname.chars, d->d_qname.length, start, end);
}

int map_files_target(dentry* d, path* out)
{
	task_struct* task = proc_task_of(d_inode(d));
	if (!task)
		return -ENOENT;
	unsigned long start, end;
	int err = -ENOENT;
	file* f = dentry_area(d, &start, &end) ? area_file(task, start, end, &err) : nullptr;
	put_task_struct(task);
	if (!f)
		return err ? err : -ENOENT;
	*out = f->f_location;
	path_get(out);
	fput(f);
	return 0;
}

const char* map_files_get_link(dentry* d, inode* i, link_release* done)
{
	if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return static_cast<const char*>(ERR_PTR(-EPERM));
	return proc_pid_link_iops.get_link(d, i, done);
}

const inode_operations map_files_link_iops = {
	.get_link = map_files_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_pid_setattr,
};

// Owner read and write as the file was opened.
void map_files_refresh(task_struct* task, inode* i, u32 open_mode)
{
	proc_task_owner(task, i->mode, &i->uid, &i->gid);
	umode_t mode = S_IFLNK;
	if (open_mode & FM_READ)
		mode |= 0400;
	if (open_mode & FM_WRITE)
		mode |= 0200;
	i->mode = mode;
}

// Valid while the process still maps a file at exactly that range.
bool area_refresh(dentry* d, inode* i, task_struct* task)
{
	unsigned long start, end;
	int err;
	file* f = dentry_area(d, &start, &end) ? area_file(task, start, end, &err) : nullptr;
	if (f) {
		map_files_refresh(task, i, f->f_open_mode);
		fput(f);
	}
	return f != nullptr;
}

int map_files_revalidate(dentry* d, unsigned int flags) { return proc_task_revalidate(d, flags, area_refresh); }

const dentry_operations map_files_dentry_ops = {
	.revalidate = map_files_revalidate,
	.d_delete = [](const dentry* d) -> int { return proc_pid_dentry_ops.d_delete(d); },
};

dentry* map_files_instantiate(dentry* d, task_struct* task, const void* arg)
{
	inode* i = proc_task_make_inode(d->d_super, task, S_IFLNK);
	if (!i)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	i->ops = &map_files_link_iops;
	i->size = 64;
	PROC_I(i)->op.link_target = map_files_target;
	map_files_refresh(task, i, *static_cast<const u32*>(arg));
	d_set_d_op(d, &map_files_dentry_ops);
	return d_splice_alias(i, d);
}

dentry* map_files_lookup(inode* dir, dentry* d, unsigned int)
{
	task_struct* task = proc_task_of(dir);
	if (!task)
		return static_cast<dentry*>(ERR_PTR(-ENOENT));
	unsigned long start, end;
	int err = -ENOENT;
	file* f = dentry_area(d, &start, &end) ? area_file(task, start, end, &err) : nullptr;
	dentry* result = static_cast<dentry*>(ERR_PTR(err ? err : -ENOENT));
	if (f) {
		u32 mode = f->f_open_mode;
		fput(f);
		result = map_files_instantiate(d, task, &mode);
	}
	put_task_struct(task);
	return result;
}

struct area_link {
	unsigned long start, end;
	u32 open_mode;
};

// The file-backed areas after the first `skip`, collected under the lock
// and emitted after it is dropped; null with *count 0 when there are none.
area_link* collect_areas(mm_struct* mm, s64 skip, unsigned int* count, int* err)
{
	*count = 0;
	area_link* links = nullptr;
	unsigned int room = 0;
	*err = mmap_read_lock_killable(mm);
	if (*err)
		return nullptr;
	s64 index = 0;
	for (vm_area_struct* a = find_vma(mm, 0); a; a = find_vma(mm, a->end)) {
		if (!a->backing || index++ < skip)
			continue;
		if (*count == room) {
			room = room ? room * 2 : 16;
			auto* bigger = static_cast<area_link*>(krealloc(links, room * sizeof(*links), GFP_KERNEL));
			if (!bigger) {
				*err = -ENOMEM;
				break;
			}
			links = bigger;
		}
		links[(*count)++] = {a->start, a->end, a->backing->f_open_mode};
	}
	mmap_read_unlock(mm);
	if (*err) {
		kfree(links);
		*count = 0;
		return nullptr;
	}
	return links;
}

int map_files_readdir(file* f, dir_iter_ctx* ctx)
{
	task_struct* task = proc_task_of(file_inode(f));
	if (!task)
		return -ENOENT;
	proc_emit_dots(f, ctx);
	int err = 0;
	mm_struct* mm = ctx->pos >= 2 ? map_files_mm(task, &err) : nullptr;
	unsigned int count = 0;
	area_link* links = mm ? collect_areas(mm, ctx->pos - 2, &count, &err) : nullptr;
	if (mm)
		mmput(mm);
	for (unsigned int n = 0; n < count; n++) {
		char name[40];
		int len = snprintf(name, sizeof(name), "%lx-%lx", links[n].start, links[n].end);
		if (!proc_fill_dir_cache(f, ctx, name, unsigned(len), map_files_instantiate, task, &links[n].open_mode))
			break;
		ctx->pos++;
	}
	kfree(links);
	put_task_struct(task);
	return err;
}

} // namespace

const inode_operations proc_map_files_dir_iops = {
	.lookup = map_files_lookup,
	.setattr = proc_pid_setattr,
};

const file_operations proc_map_files_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = map_files_readdir,
};

} // namespace tarvo
