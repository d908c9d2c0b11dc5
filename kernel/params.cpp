// The generic parameter parser: words of a command line matched against a
// table of module parameters, with an escape for names the table lacks.
#include <tarvo/cmdline.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/irqflags.h>
#include <tarvo/kstrtox.h>
#include <tarvo/moduleparam.h>
#include <tarvo/mutex.h>
#include <tarvo/panic.h>
#include <tarvo/printk.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/string_helpers.h>

namespace tarvo {

namespace {

constexpr size_t param_page = 4096;

DEFINE_MUTEX(params_mutex);

inline char dash2underscore(char c) { return c == '-' ? '_' : c; }

} // namespace

void param_check_unsafe(const module_param_record* kp)
{
	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		add_taint(TAINT_USER, true);
	}
}

namespace {

int parse_one(char* param, char* val, const char* doing, const module_param_record* params, unsigned int num,
	      s16 min_level, s16 max_level, void* arg, param_unknown_fn unknown)
{
	for (unsigned int i = 0; i < num; i++) {
		const module_param_record* kp = &params[i];
		if (!param_name_equal(param, kp->name))
			continue;
		if (kp->apply_level < min_level || kp->apply_level > max_level)
			return 0; // another level applies it
		if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		// A read-only parameter cannot be given.
		if (!kp->ops->set)
			return -EINVAL;
		kernel_param_lock(kp->owner);
		param_check_unsafe(kp);
		int err = kp->ops->set(val, kp);
		kernel_param_unlock(kp->owner);
		return err;
	}
	if (unknown)
		return unknown(param, val, doing, arg);
	return -ENOENT;
}

} // namespace

void kernel_param_lock(module*) { mutex_lock(&params_mutex); }
void kernel_param_unlock(module*) { mutex_unlock(&params_mutex); }
bool kernel_param_held() { return mutex_is_locked(&params_mutex); }

bool param_name_equal_n(const char* a, const char* b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
		if (!a[i]) // both ended together
			return true;
	}
	return true;
}

bool param_name_equal(const char* a, const char* b)
{
	return param_name_equal_n(a, b, strlen(a) + 1);
}

char* params_parse_all(const char* doing, char* args, const module_param_record* params, unsigned int num,
		       s16 min_level, s16 max_level, void* arg, param_unknown_fn unknown)
{
	char* err = nullptr;

	args = skip_spaces(args);
	while (*args) {
		char* param;
		char* val;
		args = next_arg(args, &param, &val);
		// A bare "--" hands the rest to the caller.
		if (!val && strcmp(param, "--") == 0)
			return err ? err : args;

		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
			break;
		}
		// A positive result is a failure too, but must not come back as
		// something that looks like the text after "--".
		err = ERR_PTR<char>(ret < 0 ? ret : -EINVAL);
	}
	return err;
}

// The value types of built-in parameters.

int param_set_bool(const char* val, const module_param_record* kp)
{
	// No value means "on".
	if (!val)
		val = "1";
	return kstrtobool(val, static_cast<bool*>(kp->target));
}

int param_get_bool(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%c\n", *static_cast<bool*>(kp->target) ? 'Y' : 'N');
}

int param_set_int(const char* val, const module_param_record* kp)
{
	return kstrtoint(val, 0, static_cast<int*>(kp->target));
}

int param_get_int(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%i\n", *static_cast<int*>(kp->target));
}

int param_set_uint(const char* val, const module_param_record* kp)
{
	return kstrtouint(val, 0, static_cast<unsigned int*>(kp->target));
}

int param_get_uint(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%u\n", *static_cast<unsigned int*>(kp->target));
}

int param_set_ulong(const char* val, const module_param_record* kp)
{
	return kstrtoul(val, 0, static_cast<unsigned long*>(kp->target));
}

int param_get_ulong(char* buffer, const module_param_record* kp)
{
	return scnprintf(buffer, param_page, "%lu\n", *static_cast<unsigned long*>(kp->target));
}

const param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr};
const param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};
const param_ops param_ops_uint = {0, param_set_uint, param_get_uint, nullptr};
const param_ops param_ops_ulong = {0, param_set_ulong, param_get_ulong, nullptr};

// The built-in parameter table, collected by the linker. Weak so that a
// program without the table (a host test) sees an empty one.
extern "C" const module_param_record __start___param[] __attribute__((weak));
extern "C" const module_param_record __stop___param[] __attribute__((weak));

param_table builtin_params()
{
	return {__start___param, __stop___param};
}

} // namespace tarvo
