// What the %p extensions of the formatter read from other subsystems.
//
// The records and functions below belong to the subsystems named beside
// them. The formatter refers to the functions weakly: an image that does not
// contain the subsystem yet still links, and a form whose service is absent
// prints as plain %p. Each owner provides the strong definition.
#pragma once

#include <tarvo/gfp_types.h>
#include <tarvo/hardirq.h>
#include <tarvo/random.h>
#include <tarvo/time64.h>
#include <tarvo/usercopy.h>
#include <tarvo/util.h>

namespace tarvo {

struct dentry;
struct file;
struct path;
struct block_device;
struct clk;
struct fwnode_handle;
struct module;

// Resource record (resource tree): the fields %pR reads.
struct resource {
	resource_size_t start;
	resource_size_t end;
	const char* name;
	unsigned long flags;
};

constexpr unsigned long IORESOURCE_IO = 0x00000100;
constexpr unsigned long IORESOURCE_MEM = 0x00000200;
constexpr unsigned long IORESOURCE_IRQ = 0x00000400;
constexpr unsigned long IORESOURCE_DMA = 0x00000800;
constexpr unsigned long IORESOURCE_BUS = 0x00001000;
constexpr unsigned long IORESOURCE_PREFETCH = 0x00002000;
constexpr unsigned long IORESOURCE_MEM_64 = 0x00100000;
constexpr unsigned long IORESOURCE_WINDOW = 0x00200000;
constexpr unsigned long IORESOURCE_DISABLED = 0x10000000;
constexpr unsigned long IORESOURCE_UNSET = 0x20000000;

// Calendar time as %ptR reads it: month 0-11, years since 1900.
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

// Credentials: the current task holds the system-log capability (checked
// without auditing) and its effective user and group IDs are its real ones.
__attribute__((weak)) bool current_may_see_kernel_addresses();

// Module address lookup: the module whose regions contain the address.
__attribute__((weak)) module* module_owning_address(unsigned long addr);

// Directory entries and open files (VFS): parent (the root is its own
// parent), own name, and an open file's directory entry.
__attribute__((weak)) const dentry* dentry_parent(const dentry* d);
__attribute__((weak)) const char* dentry_name(const dentry* d);
__attribute__((weak)) const dentry* file_dentry(const file* f);
__attribute__((weak)) const path* file_path(const file* f);

// Block devices: the disk's name (at most 32 bytes) and the partition
// number (0 for the whole disk).
__attribute__((weak)) const char* bdev_disk_name(const block_device* bdev);
__attribute__((weak)) unsigned int bdev_partno(const block_device* bdev);

// Clocks.
__attribute__((weak)) const char* __clk_get_name(const clk* c);

// Firmware nodes.
__attribute__((weak)) const char* fwnode_get_name(const fwnode_handle* node);
__attribute__((weak)) const char* fwnode_get_name_prefix(const fwnode_handle* node);
__attribute__((weak)) unsigned int fwnode_count_parents(const fwnode_handle* node);
__attribute__((weak)) fwnode_handle* fwnode_get_nth_parent(fwnode_handle* node, unsigned int depth);
__attribute__((weak)) void fwnode_handle_put(fwnode_handle* node);

// run_when_random_ready calls fn at once when the random-number generator
// is initialised, else when it becomes ready (get_random_bytes: <tarvo/random.h>).

} // namespace tarvo

namespace tarvo {

struct path;
struct seq_file;

// User memory copies: the bytes not copied.
__attribute__((weak)) unsigned long _copy_from_user(void* to, const void* from, unsigned long n);
__attribute__((weak)) unsigned long _copy_to_user(void* to, const void* from, unsigned long n);

// VFS: the path name built at the end of buf (or an error pointer);
// mangle_path moves it to s, escaping the listed characters as octal.
__attribute__((weak)) char* d_path(const path* p, char* buf, int buflen);
__attribute__((weak)) char* mangle_path(char* s, const char* p, const char* esc);
__attribute__((weak)) int seq_write(seq_file* m, const void* data, size_t len);

} // namespace tarvo

namespace tarvo {

struct notifier_block;

// Random numbers: calls the notifier at once when the generator is
// initialised, else when it becomes ready; 0 or the registration's error.
__attribute__((weak)) int run_when_random_ready(notifier_block* nb);

} // namespace tarvo

namespace tarvo {

struct device;

// Device-managed resources (device model): a zeroed record whose release
// runs when the device goes away, once added.
using dr_release_t = void (*)(device* dev, void* res);
__attribute__((weak)) void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid,
						  const char* name);
__attribute__((weak)) void devres_add(device* dev, void* res);
__attribute__((weak)) void devres_free(void* res);

} // namespace tarvo
