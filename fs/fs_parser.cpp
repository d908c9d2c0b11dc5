// Mount parameter parsing: a parameter (key plus typed value) is matched
// against a file system's table of specifications, "no" negation and
// deprecation are handled, and the value is converted by the entry's type.
#include <tarvo/fs.h>

#include <tarvo/errno.h>
#include <tarvo/kstrtox.h>
#include <tarvo/string.h>

namespace tarvo {

namespace {

const fs_parameter_spec* lookup_param(const fs_parameter_spec* table, const char* key, bool is_flag)
{
	const fs_parameter_spec* other = nullptr;
	for (const fs_parameter_spec* p = table; p->name; p++) {
		if (strcmp(p->name, key) != 0)
			continue;
		if ((p->type == nullptr) == is_flag)
			return p;
		other = p;
	}
	return other;
}

int bad_value(fc_log_handle* log, fs_param_record* param)
{
	logfc(log, log->prefix, 'e', "Bad value for '%s'", param->key);
	return -EINVAL;
}

// A string value, empty only where the entry allows it; false with *empty
// set when the value is empty and allowed.
int string_value(fc_log_handle* log, const fs_parameter_spec* p, fs_param_record* param, bool* empty)
{
	*empty = false;
	if (param->kind != fs_value_is_string)
		return bad_value(log, param);
	if (!*param->string) {
		if (!(p->spec_flags & FS_PARAM_CAN_BE_EMPTY))
			return bad_value(log, param);
		*empty = true;
	}
	return 0;
}

} // namespace

int __fs_parse(fc_log_handle* log, const fs_parameter_spec* table, fs_param_record* param, fs_parse_result* result)
{
	result->negated = false;
	result->uint_64 = 0;
	bool is_flag = param->kind == fs_value_is_flag;
	const fs_parameter_spec* p = nullptr;
	for (const fs_parameter_spec* e = table; e->name; e++)
		if (strcmp(e->name, param->key) == 0 && (e->type == nullptr) == is_flag) {
			p = e;
			break;
		}
	if (!p && is_flag && param->key[0] == 'n' && param->key[1] == 'o' && param->key[2]) {
		const fs_parameter_spec* neg = lookup_param(table, param->key + 2, true);
		if (neg && neg->type == nullptr && (neg->spec_flags & FS_PARAM_NEG_WITH_NO)) {
			p = neg;
			result->negated = true;
		}
	}
	if (!p)
		p = lookup_param(table, param->key, !is_flag);
	if (!p)
		return -ENOPARAM;
	if (p->spec_flags & FS_PARAM_DEPRECATED)
		logfc(log, log->prefix, 'w', "Deprecated parameter '%s'", param->key);
	if (!p->type) {
		if (!is_flag) {
			logfc(log, log->prefix, 'e', "Unexpected value for '%s'", param->key);
			return -EINVAL;
		}
		result->boolean = !result->negated;
	} else {
		int ret = p->type(log, p, param, result);
		if (ret)
			return ret;
	}
	return p->opt;
}

int fs_parse(fs_context* fc, const fs_parameter_spec* table, fs_param_record* param, fs_parse_result* result)
{
	return __fs_parse(&fc->log, table, param, result);
}

int fs_param_is_bool(fc_log_handle* log, const fs_parameter_spec* p, fs_param_record* param, fs_parse_result* r)
{
	bool empty;
	if (int err = string_value(log, p, param, &empty))
		return err;
	if (empty) {
		r->boolean = false;
		return 0;
	}
	const char* s = param->string;
	if (!strcmp(s, "1") || !strcmp(s, "true") || !strcmp(s, "yes"))
		r->boolean = true;
	else if (!strcmp(s, "0") || !strcmp(s, "false") || !strcmp(s, "no"))
		r->boolean = false;
	else
		return bad_value(log, param);
	return 0;
}

int fs_param_is_u32(fc_log_handle* log, const fs_parameter_spec* p, fs_param_record* param, fs_parse_result* r)
{
	bool empty;
	if (int err = string_value(log, p, param, &empty))
		return err;
	if (empty)
		return 0;
	if (kstrtouint(param->string, unsigned(p->base), &r->uint_32) < 0)
		return bad_value(log, param);
	return 0;
}

int fs_param_is_s32(fc_log_handle* log, const fs_parameter_spec* p, fs_param_record* param, fs_parse_result* r)
{
	bool empty;
	if (int err = string_value(log, p, param, &empty))
		return err;
	if (empty)
		return 0;
	if (kstrtoint(param->string, 0, &r->int_32) < 0)
		return bad_value(log, param);
	return 0;
}

int fs_param_is_u64(fc_log_handle* log, const fs_parameter_spec* p, fs_param_record* param, fs_parse_result* r)
{
	bool empty;
	if (int err = string_value(log, p, param, &empty))
		return err;
	if (empty)
		return 0;
	unsigned long long v;
	if (kstrtoull(param->string, 0, &v) < 0)
		return bad_value(log, param);
	r->uint_64 = v;
	return 0;
}

int lookup_constant(const constant_table* table, const char* name, int not_found)
{
	for (const constant_table* t = table; t->name; t++)
		if (!strcmp(t->name, name))
			return t->value;
	return not_found;
}

int fs_param_is_enum(fc_log_handle* log, const fs_parameter_spec* p, fs_param_record* param, fs_parse_result* r)
{
	bool empty;
	if (int err = string_value(log, p, param, &empty))
		return err;
	if (empty)
		return 0;
	for (const constant_table* t = p->table; t && t->name; t++)
		if (!strcmp(t->name, param->string)) {
			r->uint_32 = u32(t->value);
			return 0;
		}
	return bad_value(log, param);
}

int fs_param_is_string(fc_log_handle* log, const fs_parameter_spec* p, fs_param_record* param, fs_parse_result*)
{
	bool empty;
	return string_value(log, p, param, &empty);
}

int fs_param_is_blob(fc_log_handle* log, const fs_parameter_spec*, fs_param_record* param, fs_parse_result*)
{
	return param->kind == fs_value_is_blob ? 0 : bad_value(log, param);
}

int fs_param_is_fd(fc_log_handle* log, const fs_parameter_spec*, fs_param_record* param, fs_parse_result* r)
{
	if (param->kind == fs_value_is_file) {
		r->uint_32 = u32(param->dirfd);
	} else if (param->kind == fs_value_is_string) {
		if (!*param->string || kstrtouint(param->string, 0, &r->uint_32) < 0)
			return bad_value(log, param);
	} else {
		return bad_value(log, param);
	}
	if (r->uint_32 > 0x7fffffffu)
		return bad_value(log, param);
	return 0;
}

namespace {

int id_value(fc_log_handle* log, const fs_parameter_spec* p, fs_param_record* param, fs_parse_result* r,
	     const char* what)
{
	if (int err = fs_param_is_u32(log, p, param, r))
		return err;
	if (r->uint_32 == 0xffffffffu) {
		logfc(log, log->prefix, 'e', "Invalid %s '%s'", what, param->string);
		return -EINVAL;
	}
	return 0;
}

} // namespace

int fs_param_is_uid(fc_log_handle* log, const fs_parameter_spec* p, fs_param_record* param, fs_parse_result* r)
{
	return id_value(log, p, param, r, "uid");
}

int fs_param_is_gid(fc_log_handle* log, const fs_parameter_spec* p, fs_param_record* param, fs_parse_result* r)
{
	return id_value(log, p, param, r, "gid");
}

int fs_param_is_blockdev(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*) { return 0; }
int fs_param_is_path(fc_log_handle*, const fs_parameter_spec*, fs_param_record*, fs_parse_result*) { return 0; }

} // namespace tarvo
