// The value types of built-in parameters beyond the plain integers and
// booleans: the other integer widths, the inverted and enable-only
// booleans, strings (a pointer or a fixed buffer) and comma-separated
// arrays of any element type.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/list.h>
#include <tarvo/memblock.h>
#include <tarvo/moduleparam.h>
#include <tarvo/mutex.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

constexpr size_t param_page = 4096;
constexpr size_t CHARP_MAX = 1024;

template <typename T, int (*parse)(const char*, unsigned int, T*)>
int set_number(const char* val, const module_param_record* kp)
{
	return parse(val, 0, static_cast<T*>(kp->target));
}

} // namespace

int param_set_byte(const char* val, const module_param_record* kp) { return set_number<u8, kstrtou8>(val, kp); }
int param_get_byte(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%hhu\n", *static_cast<u8*>(kp->target));
}

int param_set_short(const char* val, const module_param_record* kp) { return set_number<s16, kstrtos16>(val, kp); }
int param_get_short(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%hi\n", *static_cast<s16*>(kp->target));
}

int param_set_ushort(const char* val, const module_param_record* kp) { return set_number<u16, kstrtou16>(val, kp); }
int param_get_ushort(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%hu\n", *static_cast<u16*>(kp->target));
}

int param_set_long(const char* val, const module_param_record* kp) { return set_number<long, kstrtol>(val, kp); }
int param_get_long(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%li\n", *static_cast<long*>(kp->target));
}

// The same 64 bits as unsigned long.
int param_set_ullong(const char* val, const module_param_record* kp) { return param_set_ulong(val, kp); }
int param_get_ullong(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%llu\n", *static_cast<unsigned long long*>(kp->target));
}

int param_set_hexint(const char* val, const module_param_record* kp) { return param_set_uint(val, kp); }
int param_get_hexint(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%#08x\n", *static_cast<unsigned int*>(kp->target));
}

int param_set_uint_minmax(const char* val, const module_param_record* kp, unsigned int min, unsigned int max)
{
	if (!val)
		return -EINVAL;
	unsigned int num;
	if (int err = kstrtouint(val, 0, &num))
		return err;
	if (num < min || num > max)
		return -EINVAL;
	*static_cast<unsigned int*>(kp->target) = num;
	return 0;
}

// ---- Booleans ----

namespace {

int parse_bool(const char* val, bool* out) { return kstrtobool(val ? val : "1", out); }

} // namespace

int param_set_invbool(const char* val, const module_param_record* kp)
{
	bool v;
	if (int err = kstrtobool(val, &v))
		return err;
	*static_cast<bool*>(kp->target) = !v;
	return 0;
}

int param_get_invbool(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%c\n", *static_cast<bool*>(kp->target) ? 'N' : 'Y');
}

// A boolean kept in an int, as 0 or 1.
int param_set_bint(const char* val, const module_param_record* kp)
{
	bool v;
	if (int err = parse_bool(val, &v))
		return err;
	*static_cast<int*>(kp->target) = v;
	return 0;
}

// Once on, it stays on.
int param_set_bool_enable_only(const char* val, const module_param_record* kp)
{
	bool v;
	if (int err = parse_bool(val, &v))
		return err;
	bool* target = static_cast<bool*>(kp->target);
	if (!v && *target)
		return -EROFS;
	if (v)
		*target = true;
	return 0;
}

// ---- Strings ----

namespace {

// Values set once the allocator runs live in blocks of this list; others
// point into the command line and are never freed.
struct param_charp_block {
	list_links node;
	char text[];
};

DEFINE_SPINLOCK(charp_blocks_lock);
LIST_HEAD(charp_blocks); // under charp_blocks_lock

// Unlinks the block holding text, if text lives in one.
param_charp_block* take_block(char* text)
{
	SpinGuard guard(charp_blocks_lock);
	list_links* pos;
	list_for_each(pos, &charp_blocks)
	{
		auto* b = entry_of(pos, param_charp_block, node);
		if (b->text == text) {
			list_del(&b->node);
			return b;
		}
	}
	return nullptr;
}

} // namespace

void param_free_charp(void* arg)
{
	kfree(take_block(*static_cast<char**>(arg)));
}

int param_set_charp(const char* val, const module_param_record* kp)
{
	const size_t len = strnlen(val, CHARP_MAX + 1);
	if (len > CHARP_MAX) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	char* text = const_cast<char*>(val);
	if (slab_is_available_flag) {
		auto* b = static_cast<param_charp_block*>(kmalloc(sizeof(param_charp_block) + len + 1, GFP_KERNEL));
		if (!b)
			return -ENOMEM;
		memcpy(b->text, val, len + 1);
		SpinGuard guard(charp_blocks_lock);
		list_add(&b->node, &charp_blocks);
		text = b->text;
	}
	param_free_charp(kp->target);
	*static_cast<char**>(kp->target) = text;
	return 0;
}

int param_get_charp(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%s\n", *static_cast<char**>(kp->target));
}

int param_set_copystring(const char* val, const module_param_record* kp)
{
	auto* s = static_cast<const param_string*>(kp->target);
	if (strnlen(val, s->maxlen) == s->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, s->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(s->string, val);
	return 0;
}

int param_get_string(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%s\n", static_cast<const param_string*>(kp->target)->string);
}

const param_ops param_ops_byte = {0, param_set_byte, param_get_byte, nullptr};
const param_ops param_ops_short = {0, param_set_short, param_get_short, nullptr};
const param_ops param_ops_ushort = {0, param_set_ushort, param_get_ushort, nullptr};
const param_ops param_ops_long = {0, param_set_long, param_get_long, nullptr};
const param_ops param_ops_ullong = {0, param_set_ullong, param_get_ullong, nullptr};
const param_ops param_ops_hexint = {0, param_set_hexint, param_get_hexint, nullptr};
const param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};
const param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};
const param_ops param_ops_bool_enable_only = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only, param_get_bool,
					      nullptr};
const param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};
const param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr};

// ---- Arrays ----

namespace {

// The element's record: the array's name and level, the slot as variable.
module_param_record element_record(const module_param_record* kp, const param_array* arr, unsigned int i)
{
	return {kp->name, kp->owner, arr->ops, kp->mode, kp->apply_level, kp->flags,
		static_cast<char*>(arr->elem) + static_cast<size_t>(i) * arr->elemsize};
}

unsigned int given_count(const param_array* arr) { return arr->num ? *arr->num : arr->max; }

} // namespace

// The value is cut at its commas in place, as the command line is: a
// string element set before the allocator runs keeps pointing into it.
int param_array_store(const char* val, const module_param_record* kp)
{
	auto* arr = static_cast<const param_array*>(kp->target);
	BUG_ON(!kernel_param_held());
	unsigned int n = 0;
	int err = 0;
	for (char* p = const_cast<char*>(val);; p++) {
		if (n == arr->max) {
			pr_err("%s: can only take %i arguments\n", kp->name, arr->max);
			return -EINVAL;
		}
		char* comma = strchr(p, ',');
		if (comma)
			*comma = '\0';
		module_param_record elem = element_record(kp, arr, n++);
		if (int e = arr->ops->set(p, &elem); e && !err)
			err = e;
		if (!comma)
			break;
		p = comma;
	}
	if (arr->num)
		*arr->num = n;
	return err;
}

int param_array_show(char* buffer, const module_param_record* kp)
{
	auto* arr = static_cast<const param_array*>(kp->target);
	size_t off = 0;
	for (unsigned int i = 0; i < given_count(arr); i++) {
		if (i)
			buffer[off - 1] = ','; // the last element's newline stays
		module_param_record elem = element_record(kp, arr, i);
		int ret = arr->ops->get(buffer + off, &elem);
		if (ret < 0)
			return ret;
		off += static_cast<size_t>(ret);
	}
	buffer[off] = '\0';
	return static_cast<int>(off);
}

void param_array_release(void* arg)
{
	auto* arr = static_cast<const param_array*>(arg);
	if (!arr->ops->free)
		return;
	for (unsigned int i = 0; i < given_count(arr); i++)
		arr->ops->free(static_cast<char*>(arr->elem) + static_cast<size_t>(i) * arr->elemsize);
}

const param_ops param_array_ops = {0, param_array_store, param_array_show, param_array_release};

} // namespace tarvo
