// Start-up of the file layer: the dentry and inode hash tables from boot
// memory, the object caches, the mount hashes, and the initial mount
// namespace whose root is a ramfs (the initial RAM disk is unpacked into it).
#include "mount_internal.h"

#include <tarvo/fs/startup.h>

#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/log2.h>
#include <tarvo/memblock.h>
#include <tarvo/mmzone.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/fs_struct.h>
#include <tarvo/vmalloc.h>

namespace tarvo {

void dcache_hash_install(hlist_bl_head* table, unsigned int log2_buckets);
void dcache_caches_create();
void inode_hash_install(hlist_head* table, unsigned int log2_buckets);
void inode_caches_create();
extern file_system_type ramfs_fs_type;
int init_ramfs_fs();

namespace {

unsigned long dhash_entries, ihash_entries, mhash_entries, mphash_entries;
char* initramfs_options;

int set_hash_entries(const char* str, unsigned long* out)
{
	unsigned long long v;
	if (str && kstrtoull(str, 0, &v) == 0 && v)
		*out = static_cast<unsigned long>(v);
	return 1;
}

int set_dhash_entries(char* str) { return set_hash_entries(str, &dhash_entries); }
int set_ihash_entries(char* str) { return set_hash_entries(str, &ihash_entries); }
int set_mhash_entries(char* str) { return set_hash_entries(str, &mhash_entries); }
int set_mphash_entries(char* str) { return set_hash_entries(str, &mphash_entries); }
int set_initramfs_options(char* str)
{
	initramfs_options = str;
	return 1;
}

__setup("dhash_entries=", set_dhash_entries);
__setup("ihash_entries=", set_ihash_entries);
__setup("mhash_entries=", set_mhash_entries);
__setup("mphash_entries=", set_mphash_entries);
__setup("initramfs_options=", set_initramfs_options);

constexpr unsigned long HASH_BUCKET = 8;
constexpr int HASH_EARLY = 0x1;

// Number of buckets for a table: the boot parameter, else one per
// 2^scale bytes of usable memory (at least one page of buckets), rounded
// up to a power of two and capped at a sixteenth of memory.
unsigned long hash_entries_for(unsigned long requested, int scale, unsigned long pages)
{
	unsigned long entries = requested;
	if (!entries) {
		pages = (pages + 255) & ~255ul;
		for (unsigned long big = 64ul << (30 - 12); pages > big && big; big <<= 2)
			scale++;
		entries = scale > 12 ? pages >> (scale - 12) : pages << (12 - scale);
		if (entries < 4096 / HASH_BUCKET)
			entries = 4096 / HASH_BUCKET;
	}
	entries = roundup_pow_of_two(entries);
	unsigned long cap = (pages << 12) / 16 / HASH_BUCKET;
	if (cap >= 4096 / HASH_BUCKET && entries > cap)
		entries = rounddown_pow_of_two(cap);
	if (entries > (1ul << 31))
		entries = 1ul << 31;
	return entries;
}

void* large_hash_table_alloc(const char* name, unsigned long requested, int scale, int flags,
			     unsigned int* log2_out)
{
	unsigned long pages = flags & HASH_EARLY ? static_cast<unsigned long>(memblock_phys_mem_size() >> 12)
						 : totalram_pages();
	unsigned long entries = hash_entries_for(requested, scale, pages);
	void* table = nullptr;
	for (;;) {
		unsigned long bytes = entries * HASH_BUCKET;
		table = flags & HASH_EARLY ? memblock_alloc(bytes, 4096) : vzalloc(bytes);
		if (table || bytes <= 4096)
			break;
		entries >>= 1;
	}
	if (!table)
		panic("Failed to allocate %s hash table\n", name);
	unsigned long bytes = entries * HASH_BUCKET;
	int order = 0;
	while ((4096ul << order) < bytes)
		order++;
	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", name, static_cast<long>(entries), order,
		bytes, flags & HASH_EARLY ? "linear" : "vmalloc");
	*log2_out = ilog2(entries);
	return table;
}

void mount_layer_init()
{
	mount_globals_init();
	unsigned int m_log2, mp_log2;
	auto* mounts = static_cast<hlist_head*>(
		large_hash_table_alloc("Mount-cache", mhash_entries, 19, 0, &m_log2));
	auto* sites = static_cast<hlist_head*>(
		large_hash_table_alloc("Mountpoint-cache", mphash_entries, 19, 0, &mp_log2));
	if (!mounts || !sites)
		panic("Failed to allocate mount hash table\n");
	mount_caches_setup(mounts, m_log2, sites, mp_log2);

	if (init_ramfs_fs())
		panic("Can't create rootfs");
	mount_view* root = vfs_kern_mount(&ramfs_fs_type, 0, "rootfs", initramfs_options);
	if (IS_ERR(root))
		panic("Can't create rootfs");
	mount_ns* ns = mount_ns_alloc(false);
	if (IS_ERR(ns))
		panic("Can't allocate initial namespace");
	mount_entry* m = real_mount(root);
	ns->mns_root = m;
	ns->mns_count = 1;
	mount_ns_add(ns, m);
	init_mount_ns = ns;
	mount_ns_get(ns); // the initial task's reference
	m->me_view.mv_flags |= MNT_LOCKED;

	path root_path;
	init_ns_root(&root_path);
	fs_set_pwd(current_fs(), &root_path);
	fs_set_root(current_fs(), &root_path);
	path_put(&root_path);
}

} // namespace

void fs_caches_init_early()
{
	unsigned int d_log2, i_log2;
	auto* dtable = static_cast<hlist_bl_head*>(
		large_hash_table_alloc("Dentry cache", dhash_entries, 13, HASH_EARLY, &d_log2));
	dcache_hash_install(dtable, d_log2);
	auto* itable = static_cast<hlist_head*>(
		large_hash_table_alloc("Inode-cache", ihash_entries, 14, HASH_EARLY, &i_log2));
	inode_hash_install(itable, i_log2);
}

void fs_caches_init()
{
	dcache_caches_create();
	inode_caches_create();
	mount_layer_init();
}

} // namespace tarvo
