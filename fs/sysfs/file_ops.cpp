// What reads and writes of sysfs attribute files do: the kernfs operation
// tables and the routines that call an object type's show and store, or a
// binary attribute's own routines.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs.h>
#include <tarvo/minmax.h>
#include <tarvo/printk.h>
#include <tarvo/seq_file.h>
#include <tarvo/string.h>

#include "sysfs_internal.h"

namespace tarvo {

namespace {

kobject* node_kobj(const kernfs_node* kn) { return static_cast<kobject*>(kn->parent->priv); }
sysfs_attr* node_attr(const kernfs_node* kn) { return static_cast<sysfs_attr*>(kn->priv); }
const sysfs_bin_attr* node_bin_attr(const kernfs_node* kn) { return static_cast<const sysfs_bin_attr*>(kn->priv); }
const sysfs_ops* node_ops(const kernfs_node* kn) { return node_kobj(kn)->ktype->attr_ops; }

// A show that claims the whole page or more is cut to what a page holds.
ssize_t show_clamped(const sysfs_ops* ops, kobject* kobj, sysfs_attr* attr, char* buf)
{
	ssize_t count = ops->show(kobj, attr, buf);
	if (count >= static_cast<ssize_t>(SYSFS_PAGE)) {
		printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void*>(ops->show));
		count = SYSFS_PAGE - 1;
	}
	return count;
}

int sysfs_show_into_seq(seq_file* sf, void*)
{
	auto* of = static_cast<kernfs_open_instance*>(sf->sf_private);
	const sysfs_ops* ops = node_ops(of->node);
	if (!ops->show) {
		WARN_ONCE(true, "missing show routine for %s\n", of->node->name);
		return -EINVAL;
	}
	char* buf;
	if (seq_get_buf(sf, &buf) < SYSFS_PAGE) {
		seq_commit(sf, -1); // the reader retries with a larger buffer
		return 0;
	}
	memset(buf, 0, SYSFS_PAGE);
	const ssize_t count = show_clamped(ops, node_kobj(of->node), node_attr(of->node), buf);
	if (count < 0)
		return static_cast<int>(count);
	seq_commit(sf, static_cast<int>(count));
	return 0;
}

// Preallocated files call show on every read, into the open's own buffer.
ssize_t sysfs_show_into_buf(kernfs_open_instance* of, char* buf, size_t count, s64 pos)
{
	if (WARN_ONCE(buf != of->spare_buf, "sysfs: preallocated read into a foreign buffer\n"))
		return 0;
	ssize_t len = show_clamped(node_ops(of->node), node_kobj(of->node), node_attr(of->node), buf);
	if (len < 0)
		return len;
	if (pos) {
		if (len <= pos)
			return 0;
		len -= pos;
		memmove(buf, buf + pos, static_cast<size_t>(len));
	}
	return min<ssize_t>(static_cast<ssize_t>(count), len);
}

ssize_t sysfs_store_from_buf(kernfs_open_instance* of, char* buf, size_t count, s64)
{
	if (!count)
		return 0;
	return node_ops(of->node)->store(node_kobj(of->node), node_attr(of->node), buf, count);
}

ssize_t sysfs_bin_read(kernfs_open_instance* of, char* buf, size_t count, s64 pos)
{
	const sysfs_bin_attr* attr = node_bin_attr(of->node);
	const s64 size = of->node->file.size;
	if (!count)
		return 0;
	if (size) {
		if (pos >= size)
			return 0;
		count = min<size_t>(count, static_cast<size_t>(size - pos));
	}
	if (!attr->read)
		return -EIO;
	return attr->read(of->file, node_kobj(of->node), attr, buf, pos, count);
}

ssize_t sysfs_bin_write(kernfs_open_instance* of, char* buf, size_t count, s64 pos)
{
	const sysfs_bin_attr* attr = node_bin_attr(of->node);
	const s64 size = of->node->file.size;
	if (size) {
		if (pos >= size)
			return -EFBIG;
		count = min<size_t>(count, static_cast<size_t>(size - pos));
	}
	if (!count)
		return 0;
	if (!attr->write)
		return -EIO;
	return attr->write(of->file, node_kobj(of->node), attr, buf, pos, count);
}

int sysfs_bin_open(kernfs_open_instance* of)
{
	const sysfs_bin_attr* attr = node_bin_attr(of->node);
	if (attr->f_mapping)
		of->file->f_data_mapping = attr->f_mapping();
	return 0;
}

s64 sysfs_bin_seek(kernfs_open_instance* of, s64 offset, int whence)
{
	const sysfs_bin_attr* attr = node_bin_attr(of->node);
	if (attr->llseek)
		return attr->llseek(of->file, node_kobj(of->node), attr, offset, whence);
	return generic_file_llseek(of->file, offset, whence);
}

int sysfs_bin_mmap(kernfs_open_instance* of, vm_area_struct* area)
{
	const sysfs_bin_attr* attr = node_bin_attr(of->node);
	return attr->mmap(of->file, node_kobj(of->node), attr, area);
}

constexpr kernfs_file_ops make_ops(bool show, bool read, bool prealloc, bool write)
{
	kernfs_file_ops ops{};
	ops.show = show ? sysfs_show_into_seq : nullptr;
	ops.read = read ? sysfs_show_into_buf : nullptr;
	ops.preallocate = prealloc;
	ops.write = write ? sysfs_store_from_buf : nullptr;
	return ops;
}

constexpr kernfs_file_ops text_ro = make_ops(true, false, false, false);
constexpr kernfs_file_ops text_wo = make_ops(false, false, false, true);
constexpr kernfs_file_ops text_rw = make_ops(true, false, false, true);
constexpr kernfs_file_ops prealloc_ro = make_ops(false, true, true, false);
constexpr kernfs_file_ops prealloc_wo = make_ops(false, false, true, true);
constexpr kernfs_file_ops prealloc_rw = make_ops(false, true, true, true);
constexpr kernfs_file_ops empty_ops = {};

constexpr kernfs_file_ops make_bin_ops(bool read, bool write, bool mmap)
{
	kernfs_file_ops ops{};
	ops.read = read ? sysfs_bin_read : nullptr;
	ops.write = write ? sysfs_bin_write : nullptr;
	if (mmap) {
		ops.mmap = sysfs_bin_mmap;
		ops.open = sysfs_bin_open;
		ops.llseek = sysfs_bin_seek;
	}
	return ops;
}

constexpr kernfs_file_ops bin_ro = make_bin_ops(true, false, false);
constexpr kernfs_file_ops bin_wo = make_bin_ops(false, true, false);
constexpr kernfs_file_ops bin_rw = make_bin_ops(true, true, false);
constexpr kernfs_file_ops bin_mmap = make_bin_ops(true, true, true);

} // namespace

const kernfs_file_ops* sysfs_attr_file_ops(const sysfs_ops* ops, bool prealloc)
{
	const bool show = ops->show, store = ops->store;
	if (prealloc)
		return show && store ? &prealloc_rw : show ? &prealloc_ro : store ? &prealloc_wo : &empty_ops;
	return show && store ? &text_rw : show ? &text_ro : store ? &text_wo : &empty_ops;
}

const kernfs_file_ops* sysfs_bin_file_ops(const sysfs_bin_attr* attr)
{
	if (attr->mmap)
		return &bin_mmap;
	return attr->read && attr->write ? &bin_rw : attr->read ? &bin_ro : attr->write ? &bin_wo : &empty_ops;
}

} // namespace tarvo
