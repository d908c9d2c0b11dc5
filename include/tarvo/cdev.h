// Character devices: the registry of reserved device-number ranges per
// major (with dynamic majors and the /proc/devices listing), and the map
// from device numbers to `cdev` objects that drivers add. Every
// character-device inode opens through `chardev_first_open`, which swaps in
// the driver's operations.
//
// Lifetime of a `char_device`: cdev_alloc (freed by its last reference) or
// cdev_init (embedded: the last reference only detaches it); cdev_add puts
// it in the map, where each open takes a reference; cdev_del removes it
// from the map and drops the map's reference. Inodes that point at it are
// detached when it goes.
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/list.h>
#include <tarvo/fs.h>
#include <tarvo/types.h>

namespace tarvo {

struct file;
struct file_operations;
struct inode;
struct module;
struct seq_file;


constexpr unsigned int CHAR_MAJOR_LIMIT = 512;
constexpr unsigned int CHRDEV_NAME_LEN = 64;


struct char_device {
	atomic_t cd_refs;	 // the object's reference count
	bool cd_dynamic;	 // from cdev_alloc: the last reference frees it
	char_device* cd_parent;	 // holds a reference while added
	module* cd_owner;
	const file_operations* cd_ops;
	list_links cd_inodes; // inodes pointing here, under cdev_inode_lock
	dev_t cd_dev;
	unsigned int cd_count;
};

[[nodiscard]] int register_chrdev_region(dev_t first, unsigned int count, const char* name);
[[nodiscard]] int alloc_chrdev_region(dev_t* first, unsigned int baseminor, unsigned int count, const char* name);
void unregister_chrdev_region(dev_t first, unsigned int count);
[[nodiscard]] int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name,
				   const file_operations* fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char* name);

[[nodiscard]] char_device* cdev_alloc();
void cdev_init(char_device* c, const file_operations* fops);
[[nodiscard]] int cdev_add(char_device* c, dev_t dev, unsigned int count);
void cdev_del(char_device* c);
void cdev_set_parent(char_device* c, char_device* parent);

// The open of every character-device inode.
[[nodiscard]] int chardev_first_open(inode* node, file* f);
// Detaches an inode from its cdev (inode eviction).
void cdev_inode_detach(inode* node);
// Drops the reference an open took (final release of a file).
void cdev_drop(char_device* c);

// The "%3d %s\n" lines of one major for /proc/devices.
void chardev_list_show(seq_file* m, unsigned int major);

// The file operations that character-device inodes start with.
extern const file_operations def_chr_fops;

} // namespace tarvo
