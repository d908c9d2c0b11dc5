// Kernel-object events: the environment, the owning set's policy,
// numbering, broadcast to the event sockets and the helper program, and the
// events user space asks for by writing to "uevent" files.
#include <tarvo/bug.h>
#include <tarvo/errno.h>
#include <tarvo/kobject.h>
#include <tarvo/printk.h>
#include <tarvo/seams/net.h>
#include <tarvo/slab.h>
#include <tarvo/sprintf.h>
#include <tarvo/string.h>
#include <tarvo/umh.h>
#include <tarvo/uuid.h>

namespace tarvo {

static const char* const kobject_actions[] = {"add", "remove", "change", "move",
					      "online", "offline", "bind", "unbind"};

char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";
static u64 uevent_seqnum;

u64 uevent_next_seqnum() { return __atomic_add_fetch(&uevent_seqnum, 1, __ATOMIC_RELAXED); }
u64 uevent_seqnum_current() { return __atomic_load_n(&uevent_seqnum, __ATOMIC_RELAXED); }

int add_uevent_var(uevent_env* env, const char* fmt, ...)
{
	if (env->var_count >= UEVENT_NUM_ENVP) {
		WARN(true, "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	const size_t room = sizeof(env->text) - env->text_len;
	va_list args;
	va_start(args, fmt);
	const int len = vsnprintf(&env->text[env->text_len], room, fmt, args);
	va_end(args);
	if (static_cast<size_t>(len) >= room) {
		WARN(true, "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->vars[env->var_count++] = &env->text[env->text_len];
	env->text_len += static_cast<u32>(len) + 1;
	return 0;
}

// "unbind" events never carry a module alias: later variables move down.
static void uevent_drop_modalias(uevent_env* env)
{
	u32 kept = 0;
	u32 out = 0;
	for (u32 i = 0; i < env->var_count; i++) {
		const char* var = env->vars[i];
		const size_t n = strlen(var) + 1;
		if (strncmp(var, "MODALIAS=", 9) == 0)
			continue;
		memmove(&env->text[out], var, n);
		env->vars[kept++] = &env->text[out];
		out += static_cast<u32>(n);
	}
	env->var_count = kept;
	env->text_len = out;
}

// The nearest object up the tree that belongs to a set owns the event.
static kobject* uevent_owner(kobject* kobj)
{
	for (kobject* top = kobj; top; top = top->parent)
		if (top->kset)
			return top;
	return nullptr;
}

static int uevent_broadcast(const uevent_env* env, const char* action, const char* devpath)
{
	if (!uevent_sockets_broadcast)
		return 0;
	const size_t head = strlen(action) + 1 + strlen(devpath) + 1;
	auto* msg = static_cast<char*>(kmalloc(head + env->text_len, GFP_KERNEL));
	if (!msg)
		return -ENOMEM;
	snprintf(msg, head, "%s@%s", action, devpath);
	memcpy(msg + head, env->text, env->text_len);
	int err = uevent_sockets_broadcast(msg, head + env->text_len);
	kfree(msg);
	// Nobody listening, or no room at a listener, is not a failure.
	return err == -ENOBUFS || err == -ESRCH ? 0 : err;
}

static void uevent_helper_cleanup(usermodehelper_request* info) { kfree(info->data); }

// Whether the helper program hears of the object's events: those of the
// initial namespace only.
static bool uevent_for_helper(kobject* kobj)
{
	const kobj_ns_type_ops* ops = kobject_namespace_ops(kobj);
	const void* tag = kobject_namespace_tag(kobj);
	return !ops || !tag || tag == kobj_ns_initial_tag(ops->type);
}

// Starts the helper program: 0 or an error. Once started (*handed set),
// env belongs to the helper, which frees it when done.
static int uevent_run_helper(uevent_env* env, const char* subsystem, bool* handed)
{
	if (add_uevent_var(env, "HOME=/") || add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin"))
		return -ENOMEM;
	const size_t room = sizeof(env->text) - env->text_len;
	const size_t need = strlen(subsystem) + 1;
	if (need > room) {
		pr_warn("%s: insufficient buffer space (%u left) for %s\n", "init_uevent_argv",
			static_cast<unsigned int>(room), subsystem);
		return -ENOMEM;
	}
	memcpy(&env->text[env->text_len], subsystem, need);
	env->helper_args[0] = uevent_helper;
	env->helper_args[1] = &env->text[env->text_len];
	env->helper_args[2] = nullptr;
	env->text_len += static_cast<u32>(need);
	// The variable list needs its terminator: the 64th slot is kept for it.
	if (env->var_count >= UEVENT_NUM_ENVP)
		return -ENOMEM;
	env->vars[env->var_count] = nullptr;
	usermodehelper_request* info = call_usermodehelper_setup(env->helper_args[0], env->helper_args, env->vars,
								  GFP_KERNEL, nullptr, uevent_helper_cleanup, env);
	if (!info)
		return -ENOMEM;
	*handed = true;
	return call_usermodehelper_exec(info, UMH_WAIT_NONE);
}

static int uevent_fill(kobject* kobj, kset* owner, uevent_env* env, kobject_action action, const char* devpath,
		       const char* subsystem, const char* const* extra)
{
	if (add_uevent_var(env, "ACTION=%s", kobject_actions[action]) || add_uevent_var(env, "DEVPATH=%s", devpath) ||
	    add_uevent_var(env, "SUBSYSTEM=%s", subsystem))
		return -ENOMEM;
	for (; extra && *extra; extra++)
		if (add_uevent_var(env, "%s", *extra))
			return -ENOMEM;
	if (owner->event_ops && owner->event_ops->uevent)
		if (int err = owner->event_ops->uevent(kobj, env))
			return err;
	if (action == KOBJ_ADD)
		kobj->state |= KOBJ_ADD_EVENT_SENT;
	else if (action == KOBJ_UNBIND)
		uevent_drop_modalias(env);
	return add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(uevent_next_seqnum()));
}

int kobject_uevent_env(kobject* kobj, kobject_action action, const char* const* extra)
{
	if (action == KOBJ_REMOVE)
		kobj->state |= KOBJ_REMOVE_EVENT_SENT;
	kobject* top = uevent_owner(kobj);
	if (!top)
		return -EINVAL;
	kset* owner = top->kset;
	if (kobj->state & KOBJ_EVENTS_SUPPRESSED)
		return 0;
	if (owner->event_ops && owner->event_ops->filter && !owner->event_ops->filter(kobj))
		return 0;
	const char* subsystem = owner->event_ops && owner->event_ops->name ? owner->event_ops->name(kobj)
									    : kobject_name(&owner->kobj);
	if (!subsystem)
		return 0;
	auto* env = static_cast<uevent_env*>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	char* devpath = kobject_get_path(kobj, GFP_KERNEL);
	int err = devpath ? uevent_fill(kobj, owner, env, action, devpath, subsystem, extra) : -ENOENT;
	if (!err) {
		err = uevent_broadcast(env, kobject_actions[action], devpath);
		if (uevent_helper[0] && uevent_for_helper(kobj)) {
			bool handed = false;
			err = uevent_run_helper(env, subsystem, &handed);
			if (handed)
				env = nullptr;
		}
	}
	kfree(devpath);
	kfree(env);
	return err;
}

// --- Events asked for through "uevent" files -------------------------------------------

static bool uevent_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

static size_t uevent_trim(const char* buf, size_t count)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	return count;
}

// "UUID [KEY=VALUE ...]" into the environment: 0 or -EINVAL.
static int uevent_synth_args(uevent_env* env, const char* args, size_t len)
{
	constexpr size_t UUID_LEN = 36;
	char uuid[UUID_LEN + 1];
	if (len < UUID_LEN)
		return -EINVAL;
	memcpy(uuid, args, UUID_LEN);
	uuid[UUID_LEN] = '\0';
	if (!uuid_is_valid(uuid) || add_uevent_var(env, "SYNTH_UUID=%.*s", static_cast<int>(UUID_LEN), args))
		return -EINVAL;
	size_t pos = UUID_LEN;
	while (pos < len) {
		if (args[pos++] != ' ')
			return -EINVAL;
		const size_t key = pos;
		while (pos < len && uevent_word_char(args[pos]))
			pos++;
		if (pos == key || pos >= len || args[pos] != '=')
			return -EINVAL;
		const size_t key_len = pos - key;
		const size_t value = ++pos;
		while (pos < len && uevent_word_char(args[pos]))
			pos++;
		if (pos == value || (pos < len && args[pos] != ' '))
			return -EINVAL;
		if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", static_cast<int>(key_len), args + key,
				   static_cast<int>(pos - value), args + value))
			return -EINVAL;
	}
	return 0;
}

static void uevent_synth_warn(kobject* kobj, const char* msg)
{
	char* path = kobject_get_path(kobj, GFP_KERNEL);
	pr_warn("synth uevent: %s: %s\n", path ? path : "unknown device", msg);
	kfree(path);
}

int kobject_uevent_synthetic(kobject* kobj, const char* buf, size_t count)
{
	count = uevent_trim(buf, count);
	if (!count) {
		uevent_synth_warn(kobj, "unknown uevent action string");
		return -EINVAL;
	}
	const char* space = static_cast<const char*>(memchr(buf, ' ', count));
	const size_t word = space ? static_cast<size_t>(space - buf) : count;
	int action = -1;
	for (int i = 0; i < static_cast<int>(sizeof(kobject_actions) / sizeof(kobject_actions[0])); i++)
		if (strlen(kobject_actions[i]) == word && strncmp(kobject_actions[i], buf, word) == 0)
			action = i;
	if (action < 0) {
		uevent_synth_warn(kobj, "unknown uevent action string");
		return -EINVAL;
	}
	auto* env = static_cast<uevent_env*>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	int err = 0;
	if (!space) {
		err = add_uevent_var(env, "SYNTH_UUID=0");
	} else {
		const size_t args_len = uevent_trim(space + 1, count - word - 1);
		err = args_len ? uevent_synth_args(env, space + 1, args_len) : -EINVAL;
		if (err)
			uevent_synth_warn(kobj, "incorrect uevent action arguments");
	}
	if (!err) {
		const char* extra[UEVENT_NUM_ENVP + 1] = {};
		for (u32 i = 0; i < env->var_count; i++)
			extra[i] = env->vars[i];
		err = kobject_uevent_env(kobj, static_cast<kobject_action>(action), extra);
		if (err)
			uevent_synth_warn(kobj, "failed to send uevent");
	}
	kfree(env);
	return err;
}

} // namespace tarvo
