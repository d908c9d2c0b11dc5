// File-system contexts: creation for a new mount, a submount or a
// reconfiguration; parameter parsing with the generic super-block flags
// and "source"; the 8-slot message log; and the adapter that serves types
// with only a legacy mount operation.
#include <tarvo/fs.h>

#include <stdarg.h>
#include <tarvo/bug.h>
#include <tarvo/cred.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/printk.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/util.h>

namespace tarvo {

namespace {

int legacy_init_fs_context(fs_context* fc);

struct sb_flag_key {
	const char* key;
	u32 flag;
	bool set;
};

constexpr sb_flag_key common_flags[] = {
	{ "dirsync", SB_DIRSYNC, true }, { "lazytime", SB_LAZYTIME, true }, { "mand", SB_MANDLOCK, true },
	{ "ro", SB_RDONLY, true },	 { "sync", SB_SYNCHRONOUS, true },   { "async", SB_SYNCHRONOUS, false },
	{ "nolazytime", SB_LAZYTIME, false }, { "nomand", SB_MANDLOCK, false }, { "rw", SB_RDONLY, false },
};

fs_context* fs_context_alloc(file_system_type* type, dentry* reference, unsigned int sb_flags,
			     unsigned int sb_flags_mask, fs_context_purpose purpose)
{
	auto* fc = static_cast<fs_context*>(kzalloc(sizeof(fs_context), GFP_KERNEL_ACCOUNT));
	if (!fc)
		return static_cast<fs_context*>(ERR_PTR(-ENOMEM));
	fc->purpose = purpose;
	fc->requested_flags = sb_flags;
	fc->changed_flags_mask = sb_flags_mask;
	fc->type = fs_type_get(type);
	fc->cred_ref = get_cred(current_cred());
	fc->log.prefix = type->name;
	fc->initial_ns = true;
	mutex_init(&fc->uapi_mutex);
	if (purpose == FS_CONTEXT_FOR_RECONFIGURE) {
		atomic_inc(&reference->d_super->active_count);
		fc->root = dentry_get(reference);
	}
	int (*init)(fs_context*) = type->init_context ? type->init_context : legacy_init_fs_context;
	int ret = init(fc);
	if (ret < 0) {
		put_fs_context(fc);
		return static_cast<fs_context*>(ERR_PTR(ret));
	}
	fc->type_state_live = true;
	return fc;
}

void context_log_put(context_log* log)
{
	if (!log || --log->refs)
		return;
	for (unsigned int k = 0; k < CONTEXT_LOG_SLOTS; k++)
		if (log->owned_bits & (1u << k))
			kfree(log->slots[k]);
	kfree(log);
}

} // namespace

fs_context* fs_context_for_mount(file_system_type* type, unsigned int sb_flags)
{
	return fs_context_alloc(type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

fs_context* fs_context_for_reconfigure(dentry* d, unsigned int sb_flags, unsigned int sb_flags_mask)
{
	return fs_context_alloc(d->d_super->fs_type, d, sb_flags, sb_flags_mask, FS_CONTEXT_FOR_RECONFIGURE);
}

fs_context* fs_context_for_submount(file_system_type* type, dentry* reference)
{
	return fs_context_alloc(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
}

void put_fs_context(fs_context* fc)
{
	if (fc->root) {
		vfs_superblock* sb = fc->root->d_super;
		dput(fc->root);
		fc->root = nullptr;
		deactivate_super(sb);
	}
	if (fc->type_state_live && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	put_cred(fc->cred_ref);
	context_log_put(fc->log.log);
	fs_type_put(fc->type);
	kfree(fc->source);
	kfree(fc);
}

fs_context* vfs_dup_fs_context(fs_context* src)
{
	if (!src->ops->dup)
		return static_cast<fs_context*>(ERR_PTR(-EOPNOTSUPP));
	auto* fc = static_cast<fs_context*>(kmemdup(src, sizeof(*src), GFP_KERNEL));
	if (!fc)
		return static_cast<fs_context*>(ERR_PTR(-ENOMEM));
	mutex_init(&fc->uapi_mutex);
	fc->parse_private = nullptr;
	fc->sb_private = nullptr;
	fc->source = nullptr;
	fc->root = nullptr;
	fs_type_get(fc->type);
	get_cred(fc->cred_ref);
	if (fc->log.log)
		fc->log.log->refs++;
	int ret = fc->ops->dup(fc, src);
	if (ret < 0) {
		put_fs_context(fc);
		return static_cast<fs_context*>(ERR_PTR(ret));
	}
	return fc;
}

// ---- The message log ----

context_log* context_log_alloc(module* owner)
{
	auto* log = static_cast<context_log*>(kzalloc(sizeof(context_log), GFP_KERNEL));
	if (log) {
		log->refs = 1;
		log->owner_module = owner;
	}
	return log;
}

void logfc(fc_log_handle* handle, const char* prefix, char level, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char body[256];
	vsnprintf(body, sizeof(body), fmt, args);
	va_end(args);
	const char* sep = prefix ? ": " : "";
	if (!prefix)
		prefix = "";
	context_log* log = handle ? handle->log : nullptr;
	if (!log) {
		if (level == 'e')
			pr_err("%s%s%s\n", prefix, sep, body);
		else if (level == 'w')
			pr_warn("%s%s%s\n", prefix, sep, body);
		else
			pr_notice("%s%s%s\n", prefix, sep, body);
		return;
	}
	char* line = kasprintf(GFP_KERNEL, "%c %s%s%s\n", level, prefix, sep, body);
	unsigned int slot = log->next_write % CONTEXT_LOG_SLOTS;
	if (u8(log->next_write - log->next_read) == CONTEXT_LOG_SLOTS) {
		unsigned int oldest = log->next_read % CONTEXT_LOG_SLOTS;
		if (log->owned_bits & (1u << oldest))
			kfree(log->slots[oldest]);
		log->owned_bits &= u8(~(1u << oldest));
		log->next_read++;
	}
	if (line) {
		log->slots[slot] = line;
		log->owned_bits |= u8(1u << slot);
	} else {
		log->slots[slot] = const_cast<char*>("OOM: Can't store error string");
		log->owned_bits &= u8(~(1u << slot));
	}
	log->next_write++;
}

char* context_log_take(context_log* log, size_t max_len, bool* owned, int* error)
{
	if (log->next_write == log->next_read) {
		*error = -ENODATA;
		return nullptr;
	}
	unsigned int slot = log->next_read % CONTEXT_LOG_SLOTS;
	char* msg = log->slots[slot];
	if (strlen(msg) > max_len) {
		*error = -EMSGSIZE;
		return nullptr;
	}
	*owned = log->owned_bits & (1u << slot);
	log->owned_bits &= u8(~(1u << slot));
	log->slots[slot] = nullptr;
	log->next_read++;
	*error = 0;
	return msg;
}

// ---- Parameters ----

int vfs_parse_fs_param_source(fs_context* fc, fs_param_record* param)
{
	if (strcmp(param->key, "source") != 0)
		return -ENOPARAM;
	if (param->kind != fs_value_is_string)
		return invalfc(fc, "Non-string source");
	if (fc->source)
		return invalfc(fc, "Multiple sources");
	fc->source = param->string;
	param->string = nullptr;
	return 0;
}

int vfs_parse_fs_param(fs_context* fc, fs_param_record* param)
{
	if (!param->key)
		return invalfc(fc, "Unnamed parameter\n");
	for (const sb_flag_key& f : common_flags) {
		if (strcmp(param->key, f.key) != 0)
			continue;
		if (f.set)
			fc->requested_flags |= f.flag;
		else
			fc->requested_flags &= ~f.flag;
		fc->changed_flags_mask |= f.flag;
		return 0;
	}
	if (fc->ops->parse_param) {
		int ret = fc->ops->parse_param(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}
	int ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	return invalfc(fc, "%s: Unknown parameter '%s'", fc->type->name, param->key);
}

int vfs_parse_fs_string(fs_context* fc, const char* key, const char* value, size_t length)
{
	fs_param_record param{};
	param.key = key;
	param.kind = fs_value_is_flag;
	if (value) {
		param.string = kmemdup_nul(value, length, GFP_KERNEL);
		if (!param.string)
			return -ENOMEM;
		param.kind = fs_value_is_string;
		param.size = length;
	}
	int ret = vfs_parse_fs_param(fc, &param);
	kfree(param.string);
	return ret;
}

namespace {

char* split_at_comma(char** s) { return strsep(s, ","); }

} // namespace

int vfs_parse_monolithic_sep(fs_context* fc, void* data, char* (*sep)(char** s))
{
	auto* options = static_cast<char*>(data);
	if (!options)
		return 0;
	while (char* key = sep(&options)) {
		if (!*key)
			continue;
		char* value = strchr(key, '=');
		size_t len = 0;
		if (value) {
			if (value == key)
				continue;
			*value++ = 0;
			len = strlen(value);
		}
		int ret = vfs_parse_fs_string(fc, key, value, len);
		if (ret < 0)
			return ret;
	}
	return 0;
}

int generic_parse_monolithic(fs_context* fc, void* data) { return vfs_parse_monolithic_sep(fc, data, split_at_comma); }

int context_parse_monolithic(fs_context* fc, void* data)
{
	if (fc->ops->parse_monolithic)
		return fc->ops->parse_monolithic(fc, data);
	return generic_parse_monolithic(fc, data);
}

void context_drop_locked_root(fs_context* fc)
{
	vfs_superblock* sb = fc->root->d_super;
	dput(fc->root);
	fc->root = nullptr;
	deactivate_locked_super(sb);
}

void context_reset_after_reconfigure(fs_context* fc)
{
	if (fc->type_state_live && fc->ops->free)
		fc->ops->free(fc);
	fc->type_state_live = false;
	fc->parse_private = nullptr;
	fc->sb_private = nullptr;
	fc->requested_flags = 0;
	kfree(fc->source);
	fc->source = nullptr;
	fc->exclusive = false;
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

int context_reinit_if_cleaned(fs_context* fc)
{
	if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
		return 0;
	int (*init)(fs_context*) = fc->type->init_context ? fc->type->init_context : legacy_init_fs_context;
	int ret = init(fc);
	if (ret < 0) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	fc->type_state_live = true;
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

// ---- The legacy adapter ----

namespace {

constexpr size_t LEGACY_OPTIONS_MAX = 4096;

enum legacy_kind { LEGACY_UNSET = 0, LEGACY_MONOLITHIC = 1, LEGACY_INDIVIDUAL = 2 };

struct legacy_state {
	char* data;
	u64 data_len;
	int param_kind;
};

legacy_state* legacy_of(fs_context* fc) { return static_cast<legacy_state*>(fc->parse_private); }

void legacy_free(fs_context* fc)
{
	legacy_state* st = legacy_of(fc);
	if (!st)
		return;
	if (st->param_kind == LEGACY_INDIVIDUAL)
		kfree(st->data);
	kfree(st);
}

int legacy_dup(fs_context* fc, fs_context* src)
{
	legacy_state* from = legacy_of(src);
	auto* st = static_cast<legacy_state*>(kmemdup(from, sizeof(*from), GFP_KERNEL));
	if (!st)
		return -ENOMEM;
	if (st->param_kind == LEGACY_INDIVIDUAL) {
		st->data = static_cast<char*>(kmemdup(from->data, LEGACY_OPTIONS_MAX, GFP_KERNEL));
		if (!st->data) {
			kfree(st);
			return -ENOMEM;
		}
	}
	fc->parse_private = st;
	return 0;
}

int legacy_parse_param(fs_context* fc, fs_param_record* param)
{
	legacy_state* st = legacy_of(fc);
	int ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	if (st->param_kind == LEGACY_MONOLITHIC)
		return invalfc(fc, "VFS: Legacy: Can't mix monolithic and individual options");
	size_t len = st->data_len + strlen(param->key) + 2;
	if (param->kind == fs_value_is_string)
		len += param->size + 1;
	else if (param->kind != fs_value_is_flag)
		return invalfc(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
	if (len > LEGACY_OPTIONS_MAX)
		return invalfc(fc, "VFS: Legacy: Cumulative options too large");
	if (strchr(param->key, ',') || (param->kind == fs_value_is_string && strchr(param->string, ',')))
		return invalfc(fc, "VFS: Legacy: Option '%s' contained comma", param->key);
	if (!st->data) {
		st->data = static_cast<char*>(kmalloc(LEGACY_OPTIONS_MAX, GFP_KERNEL));
		if (!st->data)
			return -ENOMEM;
	}
	char* p = st->data + st->data_len;
	if (st->data_len)
		*p++ = ',';
	size_t klen = strlen(param->key);
	memcpy(p, param->key, klen);
	p += klen;
	if (param->kind == fs_value_is_string) {
		*p++ = '=';
		memcpy(p, param->string, param->size);
		p += param->size;
	}
	*p = 0;
	st->data_len = u64(p - st->data);
	st->param_kind = LEGACY_INDIVIDUAL;
	return 0;
}

int legacy_parse_monolithic(fs_context* fc, void* data)
{
	legacy_state* st = legacy_of(fc);
	if (st->param_kind != LEGACY_UNSET) {
		pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
		return -EINVAL;
	}
	st->data = static_cast<char*>(data);
	st->param_kind = LEGACY_MONOLITHIC;
	return 0;
}

int legacy_get_tree(fs_context* fc)
{
	legacy_state* st = legacy_of(fc);
	dentry* root = fc->type->mount(fc->type, int(fc->requested_flags), fc->source, st->data);
	if (IS_ERR(root))
		return int(PTR_ERR(root));
	// A type that reports success without a tree is broken; refuse the
	// mount instead of stopping the machine.
	if (WARN_ON(!root))
		return -EINVAL;
	fc->root = root;
	return 0;
}

int legacy_reconfigure(fs_context* fc)
{
	vfs_superblock* sb = fc->root->d_super;
	if (!sb->ops->remount_fs)
		return 0;
	int flags = int(fc->requested_flags);
	int ret = sb->ops->remount_fs(sb, &flags, legacy_of(fc)->data);
	fc->requested_flags = u32(flags);
	return ret;
}

const fs_context_operations legacy_fs_context_ops = {
	.free = legacy_free,
	.dup = legacy_dup,
	.parse_param = legacy_parse_param,
	.parse_monolithic = legacy_parse_monolithic,
	.get_tree = legacy_get_tree,
	.reconfigure = legacy_reconfigure,
};

int legacy_init_fs_context(fs_context* fc)
{
	fc->parse_private = kzalloc(sizeof(legacy_state), GFP_KERNEL_ACCOUNT);
	if (!fc->parse_private)
		return -ENOMEM;
	fc->ops = &legacy_fs_context_ops;
	return 0;
}

} // namespace

} // namespace tarvo
