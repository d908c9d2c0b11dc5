// File mappings: the checks and flags of mapping a file, the attachment of
// an area to its file, and the reference the area holds.
//
// An area of a file holds one reference on the file for as long as it
// exists: taken when the area is made, taken again by every copy (a split,
// a move) through the area operations' open hook, dropped by the close hook
// when an area goes.
#include <tarvo/errno.h>
#include <tarvo/file.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/inode.h>
#include <tarvo/pagemap.h>

#include "filemap_mmap.h"

namespace tarvo {

namespace {

bool regular_like(const inode* ino)
{
	const unsigned int type = ino->mode & 0xf000;
	return type == 0x8000 || type == 0x6000 || type == 0xc000;
}

void file_area_open(vm_area_struct* area) { (void)file_take_ref(area->backing); }
void file_area_close(vm_area_struct* area) { fput(area->backing); }

} // namespace

int file_mapping_flags(file* f, unsigned long len, unsigned long pgoff, bool shared, bool want_write,
		       unsigned long* vm_flags)
{
	inode* ino = f->f_node;
	// The largest mappable size: 2^63 - 1 bytes for regular files.
	const unsigned long max = regular_like(ino) ? 0x7fffffffffffffffUL : ~0UL;
	if (len > max || pgoff > (max - len) >> PAGECACHE_SHIFT)
		return -EOVERFLOW;
	if (shared) {
		if (want_write && !(f->f_open_mode & FM_WRITE))
			return -EACCES;
		if (want_write && (ino->flags & S_SWAPFILE))
			return -ETXTBSY;
		if ((ino->flags & S_APPEND) && (f->f_open_mode & FM_WRITE))
			return -EACCES;
		*vm_flags |= vmf::shared | vmf::mayshare;
		if (!(f->f_open_mode & FM_WRITE))
			*vm_flags &= ~(vmf::maywrite | vmf::shared);
	}
	if (!(f->f_open_mode & FM_READ))
		return -EACCES;
	if (!f->f_op || !f->f_op->mmap)
		return -ENODEV;
	if (*vm_flags & vmf::growsdown)
		return -EINVAL;
	return 0;
}

int file_area_attach(vm_area_struct* area, file* f)
{
	area->backing = file_take_ref(f);
	int err = f->f_op->mmap(f, area);
	if (err) {
		area->vm_ops = nullptr;
		area->backing = nullptr;
		fput(f);
	}
	return err;
}

// ---- The page cache's map hook ---------------------------------------------------------------

const vm_operations_struct generic_file_vm_ops = {
	.on_open = file_area_open,
	.on_close = file_area_close,
	.fault = filemap_fault,
	.on_map_around = filemap_map_pages,
	.on_make_writable = filemap_page_mkwrite,
};

int generic_file_mmap(file* f, vm_area_struct* area)
{
	address_space* mapping = f->f_data_mapping;
	if (!mapping->ops || !mapping->ops->read_folio)
		return -ENOEXEC;
	area->vm_ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(file* f, vm_area_struct* area)
{
	if ((area->vm_flags & vmf::shared) && (area->vm_flags & vmf::maywrite))
		return -EINVAL;
	return generic_file_mmap(f, area);
}

} // namespace tarvo
