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

extern const param_ops param_ops_bool;
extern const param_ops param_ops_int;
extern const param_ops param_ops_uint;
extern const param_ops param_ops_ulong;

int param_set_bool(const char* val, const module_param_record* kp);
int param_get_bool(char* buffer, const module_param_record* kp);
int param_set_int(const char* val, const module_param_record* kp);
int param_get_int(char* buffer, const module_param_record* kp);
int param_set_uint(const char* val, const module_param_record* kp);
int param_get_uint(char* buffer, const module_param_record* kp);
int param_set_ulong(const char* val, const module_param_record* kp);
int param_get_ulong(char* buffer, const module_param_record* kp);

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
