// Module parameters: named variables of built-in code ("area.name") set from
// the boot command line (and, for loadable modules, at load time), each
// applied at a chosen initcall level.
#pragma once

#include <tarvo/compiler.h>

namespace tarvo {

struct module;
struct module_param_record;

struct param_ops {
	// Bit 0: the parameter may be given without a value.
	unsigned int flags;
	int (*set)(const char* val, const module_param_record* kp);
	int (*get)(char* buffer, const module_param_record* kp);
	void (*free)(void* arg);
};

constexpr unsigned int KERNEL_PARAM_OPS_FL_NOARG = 1 << 0;
constexpr u8 KERNEL_PARAM_FL_UNSAFE = 1 << 0;

// Level -1: applied at the first pass over the command line.
struct module_param_record {
	const char* name;
	module* owner;
	const param_ops* ops;
	u16 mode;
	s8 apply_level;
	u8 flags;
	void* target;
};

struct param_table {
	const module_param_record* begin;
	const module_param_record* end;
	size_t size() const { return static_cast<size_t>(end - begin); }
};

// The built-in module parameters of the image.
param_table builtin_params();

// A string parameter copied into a fixed buffer of maxlen bytes.
struct param_string {
	unsigned int maxlen;
	char* string;
};

// A comma-separated array: up to max elements of elemsize bytes each at
// elem, set and shown with the element operations; *num (when given)
// counts the elements the last value held.
struct param_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int* num;
	const param_ops* ops;
	void* elem;
};

// Every set and get of a built-in parameter runs under one mutex (a loaded
// module would have its own; there are none).
void kernel_param_lock(module* mod);
// Tells and taints when an unsafe parameter is being set.
void param_check_unsafe(const module_param_record* kp);
void kernel_param_unlock(module* mod);
[[nodiscard]] bool kernel_param_held();

extern const param_ops param_ops_bool;
extern const param_ops param_ops_int;
extern const param_ops param_ops_uint;
extern const param_ops param_ops_ulong;
extern const param_ops param_ops_byte;
extern const param_ops param_ops_short;
extern const param_ops param_ops_ushort;
extern const param_ops param_ops_long;
extern const param_ops param_ops_ullong;
extern const param_ops param_ops_hexint;
extern const param_ops param_ops_charp;
extern const param_ops param_ops_string;
extern const param_ops param_ops_bool_enable_only;
extern const param_ops param_ops_invbool;
extern const param_ops param_ops_bint;
extern const param_ops param_array_ops;

int param_set_bool(const char* val, const module_param_record* kp);
int param_get_bool(char* buffer, const module_param_record* kp);
int param_set_int(const char* val, const module_param_record* kp);
int param_get_int(char* buffer, const module_param_record* kp);
int param_set_uint(const char* val, const module_param_record* kp);
int param_get_uint(char* buffer, const module_param_record* kp);
int param_set_ulong(const char* val, const module_param_record* kp);
int param_get_ulong(char* buffer, const module_param_record* kp);
int param_set_byte(const char* val, const module_param_record* kp);
int param_get_byte(char* buffer, const module_param_record* kp);
int param_set_short(const char* val, const module_param_record* kp);
int param_get_short(char* buffer, const module_param_record* kp);
int param_set_ushort(const char* val, const module_param_record* kp);
int param_get_ushort(char* buffer, const module_param_record* kp);
int param_set_long(const char* val, const module_param_record* kp);
int param_get_long(char* buffer, const module_param_record* kp);
int param_set_ullong(const char* val, const module_param_record* kp);
int param_get_ullong(char* buffer, const module_param_record* kp);
int param_set_hexint(const char* val, const module_param_record* kp);
int param_get_hexint(char* buffer, const module_param_record* kp);
// A number in [min, max], else -EINVAL.
int param_set_uint_minmax(const char* val, const module_param_record* kp, unsigned int min, unsigned int max);
int param_set_invbool(const char* val, const module_param_record* kp);
int param_get_invbool(char* buffer, const module_param_record* kp);
int param_set_bint(const char* val, const module_param_record* kp);
// Refuses to turn a set flag off (-EROFS).
int param_set_bool_enable_only(const char* val, const module_param_record* kp);
// At most 1024 characters (-ENOSPC beyond).
int param_set_charp(const char* val, const module_param_record* kp);
int param_get_charp(char* buffer, const module_param_record* kp);
void param_free_charp(void* arg);
int param_set_copystring(const char* val, const module_param_record* kp);
int param_get_string(char* buffer, const module_param_record* kp);
// The array's element operations need the parameter lock held.
int param_array_store(const char* val, const module_param_record* kp);
int param_array_show(char* buffer, const module_param_record* kp);
void param_array_release(void* arg);

// '-' and '_' are the same character in parameter names. The _n form
// compares the first n bytes, the other the whole names.
bool param_name_equal(const char* a, const char* b);
bool param_name_equal_n(const char* a, const char* b, size_t n);

using param_unknown_fn = int (*)(char* param, char* val, const char* doing, void* arg);

// Parses args (cut in place) against the table: records of levels outside
// [min_level, max_level] are skipped silently, names not in the table go to
// `unknown` (or fail -ENOENT). Errors are logged and parsing goes on.
// Returns the text after a bare "--" word (nullptr when there was none),
// or an error pointer for the last error met before it.
char* params_parse_all(const char* doing, char* args, const module_param_record* params, unsigned int num,
		       s16 min_level, s16 max_level, void* arg, param_unknown_fn unknown);

#define __module_param_call(prefix, name, ops, arg, perm, level, flags)                                  \
	static const char __param_str_##name[] = prefix #name;                                          \
	static const ::tarvo::module_param_record __param_##name __used __section("__param")           \
		__aligned(8) = {__param_str_##name, nullptr, ops, perm, level, flags, arg}

// A built-in parameter named "<prefix><name>" applied at the first pass.
#define core_param(name, var, type, perm) \
	__module_param_call("", name, &::tarvo::param_ops_##type, &var, perm, -1, 0)

#define module_param_named(prefix, name, var, type, perm) \
	__module_param_call(prefix, name, &::tarvo::param_ops_##type, &var, perm, -1, 0)

// Applied just before the initcalls of `level` run.
#define module_param_level(prefix, name, var, type, perm, level) \
	__module_param_call(prefix, name, &::tarvo::param_ops_##type, &var, perm, level, 0)

#define module_param_unsafe(prefix, name, var, type, perm) \
	__module_param_call(prefix, name, &::tarvo::param_ops_##type, &var, perm, -1, ::tarvo::KERNEL_PARAM_FL_UNSAFE)

} // namespace tarvo
