// Sysfs: kernel objects shown as directories of one kernfs hierarchy, with
// attribute files, groups and links.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct file;
struct kernfs_node;
struct kobject;
struct vm_area_struct;
struct address_space;

// Mode bit of an attribute whose read buffer is allocated at open.
constexpr u16 SYSFS_MODE_PREALLOC = 010000;
// Returned by a group's visibility callback for its first entry: the whole
// named group is hidden.
constexpr u16 SYSFS_MODE_GROUP_HIDDEN = 020000;
constexpr size_t SYSFS_PAGE = 4096;

struct sysfs_attr {
	const char* name;
	u16 mode;
};

struct sysfs_bin_attr {
	sysfs_attr attr;
	s64 size; // 0: unbounded
	void* priv;
	address_space* (*f_mapping)();
	ssize_t (*read)(file* f, kobject* kobj, const sysfs_bin_attr* attr, char* buf, s64 off, size_t count);
	ssize_t (*write)(file* f, kobject* kobj, const sysfs_bin_attr* attr, char* buf, s64 off, size_t count);
	s64 (*llseek)(file* f, kobject* kobj, const sysfs_bin_attr* attr, s64 off, int whence);
	int (*mmap)(file* f, kobject* kobj, const sysfs_bin_attr* attr, vm_area_struct* area);
};

struct sysfs_attr_group {
	const char* name; // null: the object's own directory
	u16 (*is_visible)(kobject* kobj, sysfs_attr* attr, int index);
	u16 (*is_bin_visible)(kobject* kobj, const sysfs_bin_attr* attr, int index);
	sysfs_attr** attrs;
	const sysfs_bin_attr* const* bin_attrs;
};

// The show and store routines of a kobject type's attributes.
struct sysfs_ops {
	ssize_t (*show)(kobject* kobj, sysfs_attr* attr, char* buf);
	ssize_t (*store)(kobject* kobj, sysfs_attr* attr, const char* buf, size_t count);
};

extern kernfs_node* sysfs_top_node;

int sysfs_emit(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int sysfs_emit_at(char* buf, int at, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// --- Directories of kernel objects ---------------------------------------------------

[[nodiscard]] int sysfs_make_kobj_dir(kobject* kobj, const void* ns);
void sysfs_drop_kobj_dir(kobject* kobj);
[[nodiscard]] int sysfs_rename_kobj_dir(kobject* kobj, const char* new_name, const void* new_ns);
[[nodiscard]] int sysfs_move_kobj_dir(kobject* kobj, kobject* new_parent, const void* new_ns);
[[nodiscard]] int sysfs_create_mount_point(kobject* parent, const char* name);
void sysfs_remove_mount_point(kobject* parent, const char* name);

// --- Attribute files ---------------------------------------------------------------------

[[nodiscard]] int sysfs_create_file_ns(kobject* kobj, const sysfs_attr* attr, const void* ns);
[[nodiscard]] inline int sysfs_create_file(kobject* kobj, const sysfs_attr* attr)
{
	return sysfs_create_file_ns(kobj, attr, nullptr);
}
[[nodiscard]] int sysfs_create_files(kobject* kobj, const sysfs_attr* const* attrs);
[[nodiscard]] int sysfs_add_file_to_group(kobject* kobj, const sysfs_attr* attr, const char* group);
void sysfs_remove_file_ns(kobject* kobj, const sysfs_attr* attr, const void* ns);
inline void sysfs_remove_file(kobject* kobj, const sysfs_attr* attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
void sysfs_remove_files(kobject* kobj, const sysfs_attr* const* attrs);
void sysfs_remove_file_from_group(kobject* kobj, const sysfs_attr* attr, const char* group);
bool sysfs_remove_file_self(kobject* kobj, const sysfs_attr* attr);
[[nodiscard]] kernfs_node* sysfs_break_active_protection(kobject* kobj, const sysfs_attr* attr);
void sysfs_unbreak_active_protection(kernfs_node* kn);
[[nodiscard]] int sysfs_chmod_file(kobject* kobj, const sysfs_attr* attr, u16 mode);
[[nodiscard]] int sysfs_create_bin_file(kobject* kobj, const sysfs_bin_attr* attr);
void sysfs_remove_bin_file(kobject* kobj, const sysfs_bin_attr* attr);
ssize_t sysfs_bin_attr_simple_read(file* f, kobject* kobj, const sysfs_bin_attr* attr, char* buf, s64 off,
				   size_t count);

// Creation with a chosen mode and owner, inside a directory node.
[[nodiscard]] int sysfs_add_attr_file(kernfs_node* parent, const sysfs_attr* attr, u16 mode, u32 uid, u32 gid,
				      const void* ns);
[[nodiscard]] int sysfs_add_bin_attr_file(kernfs_node* parent, const sysfs_bin_attr* attr, u16 mode, u32 uid,
					  u32 gid, const void* ns);
void sysfs_report_duplicate(kernfs_node* parent, const char* name);

// --- Groups ------------------------------------------------------------------------------

[[nodiscard]] int sysfs_create_group(kobject* kobj, const sysfs_attr_group* grp);
[[nodiscard]] int sysfs_update_group(kobject* kobj, const sysfs_attr_group* grp);
[[nodiscard]] int sysfs_create_groups(kobject* kobj, const sysfs_attr_group* const* groups);
[[nodiscard]] int sysfs_update_groups(kobject* kobj, const sysfs_attr_group* const* groups);
void sysfs_remove_group(kobject* kobj, const sysfs_attr_group* grp);
void sysfs_remove_groups(kobject* kobj, const sysfs_attr_group* const* groups);
[[nodiscard]] int sysfs_merge_group(kobject* kobj, const sysfs_attr_group* grp);
void sysfs_unmerge_group(kobject* kobj, const sysfs_attr_group* grp);
[[nodiscard]] int sysfs_add_link_to_group(kobject* kobj, const char* group, kobject* target, const char* link);
void sysfs_remove_link_from_group(kobject* kobj, const char* group, const char* link);
[[nodiscard]] int compat_only_sysfs_link_entry_to_kobj(kobject* kobj, kobject* target, const char* target_name,
							const char* link_name);

// --- Links -------------------------------------------------------------------------------

[[nodiscard]] int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
[[nodiscard]] int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);
[[nodiscard]] int sysfs_rename_link_ns(kobject* kobj, kobject* target, const char* old_name, const char* new_name,
				       const void* new_ns);
[[nodiscard]] int sysfs_link_in_dir(kernfs_node* parent, kobject* target, const char* name);
void sysfs_drop_target_link(kobject* kobj, kobject* target, const char* name);

[[nodiscard]] int sysfs_start();

} // namespace tarvo
