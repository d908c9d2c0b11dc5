// File-system contexts: everything needed to create a new mount or to
// reconfigure a mounted instance (type, parsed parameters, source, flags,
// credentials and a small message log), and the parameter tables that
// file systems describe their options with.
#pragma once

#include <tarvo/errno.h>
#include <tarvo/mutex.h>
#include <tarvo/types.h>

namespace tarvo {

struct file_system_type;
struct dentry;
struct cred;
struct user_namespace;
struct file;
struct path;
struct module;
struct fs_context;

// ---- Parameters ----

enum fs_value_kind : u8 {
	fs_value_is_undefined = 0,
	fs_value_is_flag = 1,
	fs_value_is_string = 2,
	fs_value_is_blob = 3,
	fs_value_is_filename = 4,
	fs_value_is_file = 5,
};

struct fs_param_record {
	const char* key;
	fs_value_kind kind;
	union {
		char* string;
		void* blob;
		struct kernel_name* name;
		file* file_ref;
	};
	u64 size;
	int dirfd;
};

// The log handle the conversion functions write to.
struct context_log;
struct fc_log_handle {
	const char* prefix;
	context_log* log;
};

struct fs_parse_result {
	bool negated;
	union {
		u64 uint_64;
		u32 uint_32;
		int int_32;
		bool boolean;
		u32 uid;
		u32 gid;
	};
};

struct constant_table {
	const char* name;
	int value;
};

struct fs_parameter_spec;
using fs_param_type = int (*)(fc_log_handle* log, const fs_parameter_spec* spec, fs_param_record* param,
			      fs_parse_result* result);

constexpr u16 FS_PARAM_NEG_WITH_NO = 0x2;
constexpr u16 FS_PARAM_CAN_BE_EMPTY = 0x4;
constexpr u16 FS_PARAM_DEPRECATED = 0x8;

struct fs_parameter_spec {
	const char* name;
	fs_param_type type; // null for a flag
	u8 opt;
	u16 spec_flags;
	union {
		const struct constant_table* table; // enumerations
		unsigned long base;		    // unsigned 32-bit numbers (0: by prefix)
	};
};

[[nodiscard]] int __fs_parse(fc_log_handle* log, const fs_parameter_spec* table, fs_param_record* param,
			     fs_parse_result* result);
[[nodiscard]] int fs_parse(fs_context* fc, const fs_parameter_spec* table, fs_param_record* param,
			   fs_parse_result* result);
int fs_param_is_bool(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_u32(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_s32(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_u64(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_enum(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_string(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_blob(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_fd(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_uid(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_gid(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_blockdev(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
int fs_param_is_path(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*);
[[nodiscard]] int lookup_constant(const constant_table* table, const char* name, int not_found);

// Table-entry helpers.
constexpr fs_parameter_spec fsparam_typed(const char* name, fs_param_type type, u8 opt, u16 flags = 0)
{
	fs_parameter_spec s{};
	s.name = name;
	s.type = type;
	s.opt = opt;
	s.spec_flags = flags;
	s.table = nullptr;
	return s;
}
constexpr fs_parameter_spec fsparam_flag(const char* name, u8 opt) { return fsparam_typed(name, nullptr, opt); }
constexpr fs_parameter_spec fsparam_flag_no(const char* name, u8 opt)
{
	return fsparam_typed(name, nullptr, opt, FS_PARAM_NEG_WITH_NO);
}
constexpr fs_parameter_spec fsparam_u32_base(const char* name, u8 opt, unsigned long base)
{
	fs_parameter_spec s = fsparam_typed(name, fs_param_is_u32, opt);
	s.base = base;
	return s;
}
constexpr fs_parameter_spec fsparam_u32oct(const char* name, u8 opt) { return fsparam_u32_base(name, opt, 8); }
constexpr fs_parameter_spec fsparam_enum(const char* name, u8 opt, const constant_table* table)
{
	fs_parameter_spec s = fsparam_typed(name, fs_param_is_enum, opt);
	s.table = table;
	return s;
}
constexpr fs_parameter_spec fsparam_end() { return fsparam_typed(nullptr, nullptr, 0); }

// ---- Contexts ----

enum fs_context_purpose : u8 {
	FS_CONTEXT_FOR_MOUNT = 0,
	FS_CONTEXT_FOR_SUBMOUNT = 1,
	FS_CONTEXT_FOR_RECONFIGURE = 2,
};

enum fs_context_phase : u8 {
	FS_CONTEXT_CREATE_PARAMS = 0,
	FS_CONTEXT_CREATING = 1,
	FS_CONTEXT_AWAITING_MOUNT = 2,
	FS_CONTEXT_AWAITING_RECONF = 3,
	FS_CONTEXT_RECONF_PARAMS = 4,
	FS_CONTEXT_RECONFIGURING = 5,
	FS_CONTEXT_FAILED = 6,
};

struct fs_context_operations {
	void (*free)(fs_context* fc);
	int (*dup)(fs_context* fc, fs_context* src_fc);
	int (*parse_param)(fs_context* fc, fs_param_record* param);
	int (*parse_monolithic)(fs_context* fc, void* data);
	int (*get_tree)(fs_context* fc);
	int (*reconfigure)(fs_context* fc);
};

// The message log: 8 slots, shared between a context and its duplicates.
constexpr unsigned int CONTEXT_LOG_SLOTS = 8;
struct context_log {
	int refs;
	u8 next_write;
	u8 next_read;
	u8 owned_bits;
	module* owner_module;
	char* slots[CONTEXT_LOG_SLOTS];
};

struct fs_context {
	const fs_context_operations* ops;
	mutex uapi_mutex;
	file_system_type* type;
	void* parse_private;
	void* search_key;
	dentry* root;
	user_namespace* user_ns;
	void* net_ns;
	const cred* cred_ref;
	fc_log_handle log;
	char* source;
	void* sb_private;
	u32 requested_flags;
	u32 changed_flags_mask;
	u32 sb_internal_flags;
	fs_context_purpose purpose;
	fs_context_phase phase;
	bool type_state_live : 1;
	bool initial_ns : 1;
	bool legacy_api : 1;
	bool exclusive : 1;
};

[[nodiscard]] fs_context* fs_context_for_mount(file_system_type* type, unsigned int sb_flags);
[[nodiscard]] fs_context* fs_context_for_reconfigure(dentry* d, unsigned int sb_flags, unsigned int sb_flags_mask);
[[nodiscard]] fs_context* fs_context_for_submount(file_system_type* type, dentry* reference);
[[nodiscard]] fs_context* vfs_dup_fs_context(fs_context* fc);
void put_fs_context(fs_context* fc);
[[nodiscard]] int vfs_parse_fs_param(fs_context* fc, fs_param_record* param);
[[nodiscard]] int vfs_parse_fs_string(fs_context* fc, const char* key, const char* value, size_t length);
[[nodiscard]] int vfs_parse_fs_param_source(fs_context* fc, fs_param_record* param);
[[nodiscard]] int generic_parse_monolithic(fs_context* fc, void* data);
[[nodiscard]] int vfs_parse_monolithic_sep(fs_context* fc, void* data, char* (*sep)(char** s));
[[nodiscard]] int context_parse_monolithic(fs_context* fc, void* data);
void context_drop_locked_root(fs_context* fc);
void context_reset_after_reconfigure(fs_context* fc);
[[nodiscard]] int context_reinit_if_cleaned(fs_context* fc);

// The message log. Levels: 'e' error, 'w' warning, anything else info.
[[nodiscard]] context_log* context_log_alloc(module* owner);
void logfc(fc_log_handle* log, const char* prefix, char level, const char* fmt, ...)
	__attribute__((format(printf, 4, 5)));
#define errorfc(fc, fmt, ...) ::tarvo::logfc(&(fc)->log, (fc)->log.prefix, 'e', fmt, ##__VA_ARGS__)
#define warnfc(fc, fmt, ...) ::tarvo::logfc(&(fc)->log, (fc)->log.prefix, 'w', fmt, ##__VA_ARGS__)
#define infofc(fc, fmt, ...) ::tarvo::logfc(&(fc)->log, (fc)->log.prefix, 'i', fmt, ##__VA_ARGS__)
#define invalfc(fc, fmt, ...) (errorfc(fc, fmt, ##__VA_ARGS__), -EINVAL)
// Takes the oldest message (the caller frees it when *owned), or null.
[[nodiscard]] char* context_log_take(context_log* log, size_t max_len, bool* owned, int* error);

} // namespace tarvo
