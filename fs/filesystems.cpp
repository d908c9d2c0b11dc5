// The registry of file-system types: a singly linked list in registration
// order under one reader-writer lock, looked up by name at mount time.
#include <tarvo/fs.h>

#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/rwlock.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

file_system_type* file_systems;
rwlock_t file_systems_lock;

// The link that points at the type named by the first `len` bytes of
// `name`, or the terminating null link. Lock held.
file_system_type** find_type_slot(const char* name, size_t len)
{
	file_system_type** p = &file_systems;
	for (; *p; p = &(*p)->next)
		if (strncmp((*p)->name, name, len) == 0 && (*p)->name[len] == 0)
			break;
	return p;
}

file_system_type* get_fs_type_len(const char* name, size_t len)
{
	read_lock(&file_systems_lock);
	file_system_type* type = *find_type_slot(name, len);
	// Built-in types have no module to pin; a loadable one would be
	// pinned here and skipped while it is being removed.
	read_unlock(&file_systems_lock);
	return type;
}

} // namespace

int register_filesystem(file_system_type* type)
{
	BUG_ON(strchr(type->name, '.'));
	if (type->next)
		return -EBUSY;
	write_lock(&file_systems_lock);
	file_system_type** p = find_type_slot(type->name, strlen(type->name));
	int ret = 0;
	if (*p)
		ret = -EBUSY;
	else
		*p = type;
	write_unlock(&file_systems_lock);
	return ret;
}

int unregister_filesystem(file_system_type* type)
{
	write_lock(&file_systems_lock);
	for (file_system_type** p = &file_systems; *p; p = &(*p)->next) {
		if (*p != type)
			continue;
		*p = type->next;
		type->next = nullptr;
		write_unlock(&file_systems_lock);
		synchronize_rcu();
		return 0;
	}
	write_unlock(&file_systems_lock);
	return -EINVAL;
}

file_system_type* fs_type_get(file_system_type* type) { return type; }
void fs_type_put(file_system_type*) {}

file_system_type* get_fs_type(const char* name)
{
	const char* dot = strchr(name, '.');
	size_t len = dot ? size_t(dot - name) : strlen(name);
	file_system_type* type = get_fs_type_len(name, len);
	// This build has no loadable modules: a missing type stays missing,
	// and no name given by a caller reaches a module request.
	if (type && dot && !(type->type_flags & FS_HAS_SUBTYPE)) {
		fs_type_put(type);
		return nullptr;
	}
	return type;
}

int list_bdev_fs_names(char* buf, size_t size)
{
	int count = 0;
	read_lock(&file_systems_lock);
	for (file_system_type* p = file_systems; p; p = p->next) {
		if (!(p->type_flags & FS_REQUIRES_DEV))
			continue;
		size_t len = strlen(p->name) + 1;
		if (len > size) {
			pr_warn("%s: truncating file system list\n", "list_bdev_fs_names");
			break;
		}
		memcpy(buf, p->name, len);
		buf += len;
		size -= len;
		count++;
	}
	read_unlock(&file_systems_lock);
	return count;
}

size_t filesystems_text(char* buf, size_t size)
{
	size_t used = 0;
	auto put = [&](const char* s) {
		for (; *s; s++, used++)
			if (used + 1 < size)
				buf[used] = *s;
	};
	read_lock(&file_systems_lock);
	for (file_system_type* p = file_systems; p; p = p->next) {
		put((p->type_flags & FS_REQUIRES_DEV) ? "" : "nodev");
		put("\t");
		put(p->name);
		put("\n");
	}
	read_unlock(&file_systems_lock);
	if (size)
		buf[used < size ? used : size - 1] = 0;
	return used;
}

} // namespace tarvo
