// A file of the in-memory page operations (no file system mounted): writes
// and reads through the generic paths across page boundaries, a size that
// shrinks and grows, and the file mapped into an address space made by the
// kernel, privately (copy-on-write off the page cache) and shared (stores
// land in the cache).
#include <tarvo/atomic.h>
#include <tarvo/cred.h>
#include <tarvo/file.h>
#include <tarvo/fs/dentry.h>
#include <tarvo/fs/mount.h>
#include <tarvo/open.h>
#include <tarvo/errno.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/inode.h>
#include <tarvo/fs/libfs.h>
#include <tarvo/mm.h>
#include <tarvo/mm_fault.h>
#include <tarvo/mnt_idmap.h>
#include <tarvo/pagemap.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/uio.h>

#include <asm/pgtable.h>

#include "ktest.h"

namespace tarvo {

extern file_system_type ramfs_fs_type;

namespace {

constexpr unsigned long P = 4096;
constexpr unsigned long MAP_SHARED = 0x1;
constexpr unsigned long MAP_PRIVATE = 0x2;
constexpr unsigned long PROT_RW = 0x3;

// The file has no path or super block: the write checks and the copy loop
// of the generic write, without the privilege and time updates that need
// them (the ramfs file below has those).
ssize_t mem_write_iter(kiocb* iocb, iov_iter* iter)
{
	inode* ino = file_inode(iocb->ki_file);
	inode_lock(ino);
	ssize_t ret = generic_write_checks(iocb, iter);
	if (ret > 0)
		ret = generic_perform_write(iocb, iter);
	inode_unlock(ino);
	return ret;
}

const file_operations mem_file_ops = {
	.read_iter = generic_file_read_iter,
	.write_iter = mem_write_iter,
	.mmap = generic_file_mmap,
};

struct test_file {
	inode* ino;
	file* filp;
};

test_file make_file(u32 open_mode)
{
	auto* ino = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
	auto* f = static_cast<file*>(kzalloc(sizeof(file), GFP_KERNEL));
	KEXPECT(ino && f);
	mapping_init_once(&ino->data);
	ino->data.owner_inode = ino;
	ino->data.ops = &ram_aops;
	ino->mapping = &ino->data;
	ino->mode = 0100644;
	ino->blkbits = 12;
	init_rwsem(&ino->i_rwsem);
	// The test's own reference: mappings come and go around it.
	atomic_set(&f->f_count, 1);
	f->f_op = &mem_file_ops;
	f->f_open_mode = open_mode;
	f->f_data_mapping = &ino->data;
	f->f_node = ino;
	return {ino, f};
}

void drop_file(test_file t)
{
	truncate_inode_pages_final(&t.ino->data);
	kfree(t.filp);
	kfree(t.ino);
}

long transfer(file* f, long pos, void* buf, size_t len, bool write)
{
	io_segment seg;
	iov_iter it;
	iov_iter_kbuf(&it, write ? ITER_SOURCE : ITER_DEST, &seg, buf, len);
	kiocb iocb{};
	iocb.ki_file = f;
	iocb.ki_offset = pos;
	return write ? f->f_op->write_iter(&iocb, &it) : f->f_op->read_iter(&iocb, &it);
}

unsigned char* user_bytes(mm_struct* mm, unsigned long addr)
{
	u64 e = user_entry_at(mm, addr);
	return (e & 1) ? static_cast<unsigned char*>(phys_to_virt(e & PTE_PFN_MASK)) : nullptr;
}

vm_fault_t touch(mm_struct* mm, unsigned long addr, u32 flags)
{
	vm_area_struct* a = fault_lock_find_area(mm, addr, nullptr);
	if (!a)
		return VM_FAULT_BUS_ERROR;
	vm_fault_t r = handle_mm_fault(a, addr, flags, nullptr);
	if (!(r & VM_FAULT_AGAIN))
		mmap_read_unlock(mm);
	return r;
}

long map_file(mm_struct* mm, file* f, unsigned long len, unsigned long prot, unsigned long flags)
{
	unsigned long populate;
	mmap_write_lock(mm);
	unsigned long r = mmap_do_file_mapping(mm, f, 0, len, prot, flags, 0, 0, &populate);
	mmap_write_unlock(mm);
	return static_cast<long>(r);
}

unsigned char* cache_bytes(test_file t, unsigned long index)
{
	folio* f = filemap_get_folio(&t.ino->data, index);
	if (IS_ERR(f))
		return nullptr;
	auto* p = static_cast<unsigned char*>(folio_address(f));
	folio_put(f); // the cache keeps it
	return p;
}

void read_write_and_truncate(test_file t)
{
	static unsigned char data[3 * P + 100];
	static unsigned char back[4 * P];
	for (unsigned long i = 0; i < sizeof(data); i++)
		data[i] = static_cast<unsigned char>(i * 7 + 3);
	// Across page boundaries: a write ending inside the third page, then
	// an overwrite straddling the first boundary.
	KEXPECT(transfer(t.filp, 0, data, sizeof(data), true) == static_cast<long>(sizeof(data)));
	KEXPECT(transfer(t.filp, P - 50, data, 100, true) == 100);
	KEXPECT(i_size_read(t.ino) == static_cast<s64>(sizeof(data)));
	KEXPECT(transfer(t.filp, 0, back, sizeof(back), false) == static_cast<long>(sizeof(data)));
	KEXPECT(memcmp(back, data, P - 50) == 0);
	KEXPECT(memcmp(back + P - 50, data, 100) == 0);
	KEXPECT(memcmp(back + P + 50, data + P + 50, sizeof(data) - P - 50) == 0);
	KEXPECT(transfer(t.filp, sizeof(data), back, 10, false) == 0);

	// Shrinking to inside the second page zeroes its tail and drops the rest.
	truncate_setsize(t.ino, P + 100);
	KEXPECT(t.ino->data.nr_pages == 2);
	truncate_setsize(t.ino, 3 * P);
	memset(back, 0xee, sizeof(back));
	KEXPECT(transfer(t.filp, 0, back, sizeof(back), false) == static_cast<long>(3 * P));
	KEXPECT(memcmp(back + P + 50, data + P + 50, 50) == 0);
	bool zero = true;
	for (unsigned long i = P + 100; i < 3 * P; i++)
		zero &= back[i] == 0;
	KEXPECT(zero);
}

void mapped(test_file t)
{
	static mm_struct mm;
	mm_record_init(&mm);
	KEXPECT(mm_pgd_alloc(&mm) == 0);
	layout_choose(&mm, 8UL << 20);
	const long refs = atomic_read(&t.filp->f_count);

	// Private: reads map the cache's page, the first write copies it.
	const long priv = map_file(&mm, t.filp, 4 * P, PROT_RW, MAP_PRIVATE);
	KEXPECT(!IS_ERR_VALUE(static_cast<unsigned long>(priv)));
	KEXPECT(atomic_read(&t.filp->f_count) == refs + 1);
	const unsigned long base = static_cast<unsigned long>(priv);
	// The page is cached: fault-around maps it with its neighbours.
	KEXPECT(touch(&mm, base + P, 0) == VM_FAULT_HANDLED);
	KEXPECT(user_bytes(&mm, base + P) == cache_bytes(t, 1));
	KEXPECT(user_bytes(&mm, base) == cache_bytes(t, 0));
	KEXPECT(user_bytes(&mm, base + 2 * P) == cache_bytes(t, 2));
	KEXPECT(!(user_entry_at(&mm, base + 2 * P) & 2)); // read-only: private
	KEXPECT(user_bytes(&mm, base + 3 * P) == nullptr);
	KEXPECT(mm.rss[MM_FILEPAGES] == 3);
	KEXPECT(touch(&mm, base + P, FAULTF_WRITE) == 0);
	unsigned char* copy = user_bytes(&mm, base + P);
	KEXPECT(copy && copy != cache_bytes(t, 1));
	if (copy && cache_bytes(t, 1)) {
		KEXPECT(memcmp(copy, cache_bytes(t, 1), P) == 0);
		copy[5] ^= 0xff;
		KEXPECT(cache_bytes(t, 1)[5] != copy[5]);
	}
	// A write fault on a page fault-around mapped copies it.
	KEXPECT(touch(&mm, base + 2 * P, FAULTF_WRITE) == 0);
	KEXPECT(mm.rss[MM_ANONPAGES] == 2);
	// Beyond the end of the file: a bus error.
	KEXPECT(touch(&mm, base + 3 * P, 0) & VM_FAULT_BUS_ERROR);

	// A folio that is not up to date is read after the fault released
	// mmap_lock; the fault then asks to be retried.
	truncate_setsize(t.ino, 4 * P);
	folio* pending = __filemap_get_folio(&t.ino->data, 3, fgf::create | fgf::for_mmap, GFP_KERNEL);
	KEXPECT(!IS_ERR(pending) && !folio_test_uptodate(pending));
	if (!IS_ERR(pending))
		folio_put(pending);
	KEXPECT(touch(&mm, base + 3 * P, FAULTF_MAY_RETRY) == VM_FAULT_AGAIN);
	KEXPECT(mmap_read_trylock(&mm)); // released by the fault
	mmap_read_unlock(&mm);
	KEXPECT(atomic_read(&t.filp->f_count) == refs + 1); // the fault's own pin is gone
	KEXPECT(cache_bytes(t, 3) != nullptr);
	KEXPECT(!(touch(&mm, base + 3 * P, FAULTF_MAY_RETRY | FAULTF_SECOND_TRY) & VM_FAULT_ANY_ERROR));
	KEXPECT(user_bytes(&mm, base + 3 * P) == cache_bytes(t, 3));

	// Shared: stores land in the page cache and reads see them.
	const long shared = map_file(&mm, t.filp, 3 * P, PROT_RW, MAP_SHARED);
	KEXPECT(!IS_ERR_VALUE(static_cast<unsigned long>(shared)));
	const unsigned long sbase = static_cast<unsigned long>(shared);
	KEXPECT(touch(&mm, sbase, FAULTF_WRITE) == 0);
	unsigned char* page0 = user_bytes(&mm, sbase);
	KEXPECT(page0 && page0 == cache_bytes(t, 0));
	if (page0)
		memcpy(page0 + 10, "shared", 6);
	char got[6] = {};
	KEXPECT(transfer(t.filp, 10, got, 6, false) == 6);
	KEXPECT(memcmp(got, "shared", 6) == 0);
	KEXPECT(mm.rss[MM_FILEPAGES] >= 1);
	// A fault that may not wait on a locked folio asks to be retried and
	// keeps mmap_lock.
	folio* busy = filemap_lock_folio(&t.ino->data, 2);
	KEXPECT(!IS_ERR(busy));
	vm_area_struct* sa = fault_lock_find_area(&mm, sbase + 2 * P, nullptr);
	KEXPECT(sa != nullptr);
	if (sa) {
		KEXPECT(handle_mm_fault(sa, sbase + 2 * P, FAULTF_NO_WAIT, nullptr) == VM_FAULT_AGAIN);
		mmap_read_unlock(&mm);
	}
	KEXPECT(user_bytes(&mm, sbase + 2 * P) == nullptr);
	if (!IS_ERR(busy)) {
		folio_unlock(busy);
		folio_put(busy);
	}

	KEXPECT(vm_munmap(&mm, base, 4 * P) == 0);
	KEXPECT(vm_munmap(&mm, sbase, 3 * P) == 0);
	KEXPECT(atomic_read(&t.filp->f_count) == refs);
	mm_exit_areas(&mm);
}

void refusals()
{
	test_file ro = make_file(FM_READ);
	static mm_struct mm;
	mm_record_init(&mm);
	KEXPECT(mm_pgd_alloc(&mm) == 0);
	layout_choose(&mm, 8UL << 20);
	KEXPECT(map_file(&mm, ro.filp, P, PROT_RW, MAP_SHARED) == -EACCES);
	const long priv = map_file(&mm, ro.filp, P, PROT_RW, MAP_PRIVATE);
	KEXPECT(priv > 0);
	const long shared_ro = map_file(&mm, ro.filp, P, 0x1, MAP_SHARED);
	KEXPECT(shared_ro > 0);
	test_file wo = make_file(FM_WRITE);
	KEXPECT(map_file(&mm, wo.filp, P, 0x1, MAP_PRIVATE) == -EACCES);
	mm_exit_areas(&mm);
	KEXPECT(atomic_read(&ro.filp->f_count) == 1);
	drop_file(ro);
	drop_file(wo);
}

// A regular file made in a fresh ramfs mount and opened read-write with
// the file system's own operations.
struct ramfs_file {
	mount_view* mnt;
	dentry* d;
	file* filp;
};

ramfs_file ramfs_open()
{
	ramfs_file r{kern_mount(&ramfs_fs_type), nullptr, nullptr};
	KEXPECT(!IS_ERR(r.mnt));
	if (IS_ERR(r.mnt))
		return {nullptr, nullptr, nullptr};
	dentry* root = r.mnt->mv_root;
	inode* dir = root->d_node;
	r.d = d_alloc_name(root, "data");
	KEXPECT(r.d != nullptr);
	inode_lock(dir);
	KEXPECT(dir->ops->create(nullptr, dir, r.d, 0100644, true) == 0);
	d_rehash(r.d);
	inode_unlock(dir);
	r.filp = file_alloc_empty(O_RDWR, current_cred());
	KEXPECT(!IS_ERR(r.filp));
	path p{mntget(r.mnt), dentry_get(r.d)};
	file_attach_path(r.filp, &p, r.d->d_node->fops);
	return r;
}

void ramfs_close(ramfs_file r)
{
	__fput_sync(r.filp);
	inode* dir = r.mnt->mv_root->d_node;
	inode_lock(dir);
	KEXPECT(dir->ops->unlink(dir, r.d) == 0);
	inode_unlock(dir);
	d_delete(r.d);
	dput(r.d);
	mntput(r.mnt);
	flush_delayed_mntput();
}

unsigned char* ramfs_cache_bytes(ramfs_file r, unsigned long index)
{
	folio* f = filemap_get_folio(&r.d->d_node->data, index);
	if (IS_ERR(f))
		return nullptr;
	auto* p = static_cast<unsigned char*>(folio_address(f));
	folio_put(f); // the cache keeps it
	return p;
}

// Shrinking a mapped file: the pages past the new end leave every page
// table, private copies included; the page holding the new end stays
// mapped with its tail zeroed, and a touch past the end is a bus error.
void truncate_mapped(ramfs_file r, mm_struct* mm, unsigned long pb, unsigned long sb, unsigned char* mine)
{
	KEXPECT(!(touch(mm, sb + 2 * P, FAULTF_WRITE) & VM_FAULT_ANY_ERROR));
	KEXPECT(!(touch(mm, pb + 2 * P, FAULTF_WRITE) & VM_FAULT_ANY_ERROR));
	KEXPECT(user_bytes(mm, sb + 2 * P) && user_bytes(mm, pb + 2 * P));
	inode* ino = r.d->d_node;
	inode_lock(ino);
	truncate_setsize(ino, P + 10);
	inode_unlock(ino);
	KEXPECT(user_bytes(mm, sb + 2 * P) == nullptr);
	KEXPECT(user_bytes(mm, pb + 2 * P) == nullptr);
	KEXPECT(touch(mm, sb + 2 * P, 0) & VM_FAULT_BUS_ERROR);
	KEXPECT(touch(mm, pb + 2 * P, 0) & VM_FAULT_BUS_ERROR);
	unsigned char* page1 = user_bytes(mm, sb + P);
	KEXPECT(page1 != nullptr && page1 == ramfs_cache_bytes(r, 1));
	if (page1) {
		KEXPECT(page1[1] == 0xcd);
		bool tail_zero = true;
		for (unsigned long i = 10; i < P; i++)
			tail_zero &= page1[i] == 0;
		KEXPECT(tail_zero);
	}
	KEXPECT(user_bytes(mm, pb + P) == mine); // inside the file: the copy stays
	KEXPECT(r.d->d_node->data.nr_pages == 2);
}

// O_TMPFILE: a file without a name, read and written like any other.
void unnamed_file(ramfs_file r)
{
	path root{r.mnt, r.mnt->mv_root};
	file* t = kernel_tmpfile_open(&nop_mnt_idmap, &root, 0100600, O_RDWR, current_cred());
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	KEXPECT(file_inode(t)->nlink == 0 && S_ISREG(file_inode(t)->mode));
	char text[] = "no name";
	char got[sizeof(text)] = {};
	KEXPECT(transfer(t, 0, text, sizeof(text), true) == static_cast<long>(sizeof(text)));
	KEXPECT(transfer(t, 0, got, sizeof(got), false) == static_cast<long>(sizeof(got)));
	KEXPECT(memcmp(got, text, sizeof(text)) == 0);
	__fput_sync(t);
}

} // namespace

// The same paths through a ramfs file and its own file operations.
KTEST(mm_filemap_ramfs)
{
	ramfs_file r = ramfs_open();
	if (!r.filp || IS_ERR(r.filp))
		return;
	static unsigned char data[2 * P + 300];
	static unsigned char back[3 * P];
	for (unsigned long i = 0; i < sizeof(data); i++)
		data[i] = static_cast<unsigned char>(i * 13 + 1);
	KEXPECT(transfer(r.filp, 100, data, sizeof(data), true) == static_cast<long>(sizeof(data)));
	KEXPECT(transfer(r.filp, 0, back, sizeof(back), false) == static_cast<long>(100 + sizeof(data)));
	bool head_zero = true;
	for (int i = 0; i < 100; i++)
		head_zero &= back[i] == 0;
	KEXPECT(head_zero);
	KEXPECT(memcmp(back + 100, data, sizeof(data)) == 0);

	static mm_struct mm;
	mm_record_init(&mm);
	KEXPECT(mm_pgd_alloc(&mm) == 0);
	layout_choose(&mm, 8UL << 20);
	const long priv = map_file(&mm, r.filp, 3 * P, PROT_RW, MAP_PRIVATE);
	const long shared = map_file(&mm, r.filp, 3 * P, PROT_RW, MAP_SHARED);
	KEXPECT(priv > 0 && shared > 0);
	if (priv > 0 && shared > 0) {
		const unsigned long pb = static_cast<unsigned long>(priv), sb = static_cast<unsigned long>(shared);
		// A private write is the process's own copy.
		KEXPECT(!(touch(&mm, pb + P, FAULTF_WRITE) & VM_FAULT_ANY_ERROR));
		unsigned char* mine = user_bytes(&mm, pb + P);
		KEXPECT(mine != nullptr);
		if (mine)
			mine[0] = 0xab;
		// A shared write reaches the file.
		KEXPECT(!(touch(&mm, sb + P, FAULTF_WRITE) & VM_FAULT_ANY_ERROR));
		unsigned char* theirs = user_bytes(&mm, sb + P);
		KEXPECT(theirs != nullptr && theirs != mine);
		if (theirs)
			theirs[1] = 0xcd;
		unsigned char two[2] = {};
		KEXPECT(transfer(r.filp, P, two, 2, false) == 2);
		KEXPECT(two[0] == data[P - 100] && two[1] == 0xcd);
		truncate_mapped(r, &mm, pb, sb, mine);
	}
	mm_exit_areas(&mm);
	unnamed_file(r);

	// Shrinking through the size change drops the pages past the end.
	inode* ino = r.d->d_node;
	inode_lock(ino);
	truncate_setsize(ino, 10);
	inode_unlock(ino);
	KEXPECT(ino->data.nr_pages == 1);
	KEXPECT(transfer(r.filp, 0, back, sizeof(back), false) == 10);
	// Growing again: what lay past the old end reads as zeros.
	inode_lock(ino);
	truncate_setsize(ino, 2 * P);
	inode_unlock(ino);
	memset(back, 0xee, sizeof(back));
	KEXPECT(transfer(r.filp, 0, back, sizeof(back), false) == static_cast<long>(2 * P));
	bool tail_zero = true;
	for (unsigned long i = 10; i < 2 * P; i++)
		tail_zero &= back[i] == 0;
	KEXPECT(tail_zero && back[0] == 0 && back[9] == 0);
	ramfs_close(r);
	printk("mm_filemap_ramfs: written, read, mapped and truncated\n");
}

KTEST(mm_filemap)
{
	test_file t = make_file(FM_READ | FM_WRITE);
	read_write_and_truncate(t);
	mapped(t);
	refusals();
	drop_file(t);
	printk("mm_filemap: read, written, truncated and mapped\n");
}

} // namespace tarvo
