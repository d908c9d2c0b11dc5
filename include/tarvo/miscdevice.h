// Miscellaneous character devices: single-node devices sharing major 10,
// each described by a misc_dev_record and given a minor at registration.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct device;
struct file_operations;
struct seq_file;

constexpr int MISC_DYNAMIC_MINOR = 255;
constexpr int MISC_MAJOR = 10;

struct misc_dev_record {
	int minor; // MISC_DYNAMIC_MINOR asks for one from 256 up
	const char* name;
	const file_operations* file_ops;
	list_links registry_link; // empty when not registered
	device* parent;
	device* created_device;
	const void* const* attr_groups;
	const char* node_path;
	u16 node_mode;
};

[[nodiscard]] int misc_register(misc_dev_record* m);
void misc_deregister(misc_dev_record* m);
// The /proc/misc listing: "%3i %s\n" per device, most recent first.
int misc_proc_show(seq_file* m, void* v);

} // namespace tarvo
