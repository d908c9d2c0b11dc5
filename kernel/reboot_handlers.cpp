// The chains told about a restart, halt or power-off, and the system-off
// handlers through which drivers and firmware glue prepare for and carry
// out a power-off or restart.
#include <tarvo/bug.h>
#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/reboot.h>
#include <tarvo/slab.h>
#include <tarvo/start.h>

#include "reboot_internal.h"

namespace tarvo {

struct sys_off_handler {
	notifier_block nb;
	int (*sys_off_cb)(sys_off_data* data);
	void* cb_data;
	sys_off_mode mode;
	bool blocking;
	void* list;
	device* dev;
};

namespace {

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);
ATOMIC_NOTIFIER_HEAD(restart_handler_list);
BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);
ATOMIC_NOTIFIER_HEAD(power_off_handler_list);

// The platform priority has exactly one handler, kept here rather than
// allocated, so that platform code can register before the allocator is
// up.
sys_off_handler platform_sys_off_handler;

int sys_off_notify(notifier_block* nb, unsigned long mode, void* cmd)
{
	auto* handler = reinterpret_cast<sys_off_handler*>(nb);
	sys_off_data data = {};
	data.cb_data = handler->cb_data;
	data.mode = static_cast<int>(mode);
	data.cmd = static_cast<const char*>(cmd);
	data.dev = handler->dev;
	return handler->sys_off_cb(&data);
}

sys_off_handler* handler_alloc(int priority)
{
	if (priority == SYS_OFF_PRIO_PLATFORM) {
		if (platform_sys_off_handler.cb_data)
			return ERR_PTR<sys_off_handler>(-EBUSY);
		return &platform_sys_off_handler;
	}
	// Past running, the caller may be on the way down with interrupts off.
	gfp_t flags = READ_ONCE(system_state) > SYSTEM_RUNNING ? GFP_ATOMIC : GFP_KERNEL;
	auto* handler = static_cast<sys_off_handler*>(kzalloc(sizeof(sys_off_handler), flags));
	return handler ? handler : ERR_PTR<sys_off_handler>(-ENOMEM);
}

void handler_free(sys_off_handler* handler)
{
	if (handler == &platform_sys_off_handler)
		*handler = {};
	else
		kfree(handler);
}

// Which chain a mode's handlers join.
bool mode_chain(sys_off_mode mode, sys_off_handler* handler)
{
	switch (mode) {
	case SYS_OFF_MODE_POWER_OFF_PREPARE:
		handler->list = &power_off_prep_handler_list;
		handler->blocking = true;
		return true;
	case SYS_OFF_MODE_POWER_OFF:
		handler->list = &power_off_handler_list;
		return true;
	case SYS_OFF_MODE_RESTART_PREPARE:
		handler->list = &restart_prep_handler_list;
		handler->blocking = true;
		return true;
	case SYS_OFF_MODE_RESTART:
		handler->list = &restart_handler_list;
		return true;
	}
	return false;
}

int chain_join(sys_off_handler* handler, int priority)
{
	if (handler->blocking) {
		auto* list = static_cast<blocking_notifier_head*>(handler->list);
		if (priority == SYS_OFF_PRIO_DEFAULT)
			return blocking_notifier_chain_register(list, &handler->nb);
		return blocking_notifier_chain_register_unique_prio(list, &handler->nb);
	}
	auto* list = static_cast<atomic_notifier_head*>(handler->list);
	if (priority == SYS_OFF_PRIO_DEFAULT)
		return atomic_notifier_chain_register(list, &handler->nb);
	return atomic_notifier_chain_register_unique_prio(list, &handler->nb);
}

int chain_leave(sys_off_handler* handler)
{
	if (handler->blocking)
		return blocking_notifier_chain_unregister(static_cast<blocking_notifier_head*>(handler->list),
							  &handler->nb);
	return atomic_notifier_chain_unregister(static_cast<atomic_notifier_head*>(handler->list), &handler->nb);
}

} // namespace

int register_reboot_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&reboot_notifier_list, nb); }

int unregister_reboot_notifier(notifier_block* nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int register_restart_handler(notifier_block* nb) { return atomic_notifier_chain_register(&restart_handler_list, nb); }

int unregister_restart_handler(notifier_block* nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void reboot_notify(unsigned long event, const char* command)
{
	blocking_notifier_call_chain(&reboot_notifier_list, event, const_cast<char*>(command));
}

void restart_prepare_notify() { blocking_notifier_call_chain(&restart_prep_handler_list, 0, nullptr); }

void power_off_prepare_notify() { blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr); }

sys_off_handler* register_sys_off_handler(sys_off_mode mode, int priority, int (*callback)(sys_off_data* data),
					  void* cb_data)
{
	sys_off_handler* handler = handler_alloc(priority);
	if (IS_ERR(handler))
		return handler;
	if (!mode_chain(mode, handler)) {
		handler_free(handler);
		return ERR_PTR<sys_off_handler>(-EINVAL);
	}
	handler->nb.notifier_call = sys_off_notify;
	handler->nb.priority = priority;
	handler->sys_off_cb = callback;
	handler->cb_data = cb_data;
	handler->mode = mode;
	int err = chain_join(handler, priority);
	if (err) {
		handler_free(handler);
		return ERR_PTR<sys_off_handler>(err);
	}
	return handler;
}

void unregister_sys_off_handler(sys_off_handler* handler)
{
	if (IS_ERR_OR_NULL(handler))
		return;
	WARN_ON(chain_leave(handler));
	handler_free(handler);
}

namespace {

// The platform slot's callback data is the plain function itself.
int platform_power_off_notify(sys_off_data* data)
{
	reinterpret_cast<void (*)()>(data->cb_data)();
	return NOTIFY_DONE;
}

} // namespace

int register_platform_power_off(void (*power_off)())
{
	sys_off_handler* handler = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_PLATFORM,
							     platform_power_off_notify,
							     reinterpret_cast<void*>(power_off));
	return IS_ERR(handler) ? static_cast<int>(PTR_ERR(handler)) : 0;
}

void unregister_platform_power_off(void (*power_off)())
{
	if (platform_sys_off_handler.cb_data == reinterpret_cast<void*>(power_off))
		unregister_sys_off_handler(&platform_sys_off_handler);
}

bool kernel_can_power_off() { return !atomic_notifier_chain_is_empty(&power_off_handler_list) || pm_power_off; }

namespace {

int legacy_power_off_notify(sys_off_data*)
{
	pm_power_off();
	return NOTIFY_DONE;
}

} // namespace

void run_power_off_handlers()
{
	sys_off_handler* legacy = nullptr;
	if (pm_power_off)
		legacy = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, legacy_power_off_notify,
						  nullptr);
	atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
	unregister_sys_off_handler(legacy);
}

void run_restart_handlers(const char* command)
{
	atomic_notifier_call_chain(&restart_handler_list, reboot_mode, const_cast<char*>(command));
}

} // namespace tarvo
