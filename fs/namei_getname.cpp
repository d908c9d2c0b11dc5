// Name buffers: a path name copied into the kernel for the length of a
// call.
#include <asm/uaccess.h>
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/namei.h>
#include <tarvo/slab.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

namespace tarvo {

static_assert(sizeof(path_name) % alignof(path_name) == 0);

namespace {

kmem_cache* names_cachep;

[[nodiscard]] char* inline_chars(path_name* n) { return reinterpret_cast<char*>(n + 1); }

[[nodiscard]] bool is_inline(const path_name* n)
{
	return n->pn_chars == reinterpret_cast<const char*>(n + 1);
}

[[nodiscard]] path_name* alloc_name_object()
{
	return static_cast<path_name*>(kmem_cache_alloc_noprof(names_cachep, GFP_KERNEL));
}

void free_name_object(void* object) { kmem_cache_free(names_cachep, object); }

// A long name: a separate header pointing at the whole object.
[[nodiscard]] path_name* alloc_long_header(void* object, gfp_t extra)
{
	auto* head = static_cast<path_name*>(kmalloc(sizeof(path_name), GFP_KERNEL | extra));
	if (head)
		head->pn_chars = static_cast<char*>(object);
	return head;
}

void free_name(path_name* name)
{
	if (is_inline(name)) {
		free_name_object(name);
		return;
	}
	free_name_object(const_cast<char*>(name->pn_chars));
	kfree(name);
}

} // namespace

void names_cache_init()
{
	if (names_cachep)
		return;
	names_cachep = kmem_cache_create("names_cache", PATH_NAME_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

path_name* name_copy_from_user(const char* uname, u32 flags)
{
	path_name* name = alloc_name_object();
	if (!name)
		return ERR_PTR<path_name>(-ENOMEM);
	char* chars = inline_chars(name);
	name->pn_chars = chars;
	long len = strncpy_from_user(chars, uname, PATH_NAME_INLINE);
	if (len < 0) {
		free_name_object(name);
		return ERR_PTR<path_name>(len);
	}
	if (len == PATH_NAME_INLINE) {
		// The name did not fit beside the header: the whole object
		// holds its bytes, and the header moves out.
		path_name* head = alloc_long_header(name, __GFP_ZERO);
		if (!head) {
			free_name_object(name);
			return ERR_PTR<path_name>(-ENOMEM);
		}
		len = strncpy_from_user(reinterpret_cast<char*>(name), uname, PATH_NAME_MAX);
		if (len < 0 || len == PATH_NAME_MAX) {
			kfree(head);
			free_name_object(name);
			return ERR_PTR<path_name>(len < 0 ? len : -ENAMETOOLONG);
		}
		name = head;
	}
	if (len == 0 && !(flags & LK_EMPTY)) {
		free_name(name);
		return ERR_PTR<path_name>(-ENOENT);
	}
	name->pn_refs = 1;
	name->pn_user = uname;
	name->pn_audit = nullptr;
	return name;
}

path_name* name_from_user(const char* uname) { return name_copy_from_user(uname, 0); }

path_name* name_from_user_at(const char* uname, u32 at_flags)
{
	return name_copy_from_user(uname, (at_flags & AT_EMPTY_NAME) ? LK_EMPTY : 0);
}

path_name* getname_kernel(const char* kname)
{
	size_t size = strlen(kname) + 1;
	if (size > PATH_NAME_MAX)
		return ERR_PTR<path_name>(-ENAMETOOLONG);
	path_name* name = alloc_name_object();
	if (!name)
		return ERR_PTR<path_name>(-ENOMEM);
	if (size <= PATH_NAME_INLINE) {
		name->pn_chars = inline_chars(name);
	} else {
		path_name* head = alloc_long_header(name, 0);
		if (!head) {
			free_name_object(name);
			return ERR_PTR<path_name>(-ENOMEM);
		}
		name = head;
	}
	memcpy(const_cast<char*>(name->pn_chars), kname, size);
	name->pn_user = nullptr;
	name->pn_refs = 1;
	name->pn_audit = nullptr;
	return name;
}

void putname(path_name* name)
{
	if (IS_ERR_OR_NULL(name))
		return;
	int refs = __atomic_load_n(&name->pn_refs, __ATOMIC_RELAXED);
	if (WARN_ON_ONCE(refs <= 0))
		return;
	if (__atomic_sub_fetch(&name->pn_refs, 1, __ATOMIC_ACQ_REL) == 0)
		free_name(name);
}

static int __init names_cache_start()
{
	names_cache_init();
	return 0;
}
core_initcall(names_cache_start);

} // namespace tarvo
