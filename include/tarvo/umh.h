// User-mode helpers: programs the kernel starts on its own behalf, from a
// work item on the system unbound workqueue, without waiting, until the
// program has started, or until it has exited. A switch refuses helpers
// while the system suspends or shuts down.
#pragma once

#include <tarvo/gfp.h>
#include <tarvo/workqueue.h>

namespace tarvo {

struct cred;
struct completion;

constexpr int UMH_WAIT_NONE = 0;
constexpr int UMH_WAIT_STARTED = 1;
constexpr int UMH_WAIT_EXIT = 2;
constexpr int UMH_WAIT_KILLABLE = 4;
constexpr int UMH_WAIT_FREEZABLE = 8;

struct usermodehelper_request {
	work_item work;
	completion* complete; // the waiter's; null when nobody waits (exchanged atomically)
	const char* path;
	char** argv;
	char** envp;
	int wait;
	int retval;
	int (*init)(usermodehelper_request* info, cred* new_cred);
	void (*cleanup)(usermodehelper_request* info);
	void* data;
};

// Null when the record cannot be allocated.
usermodehelper_request* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp_mask,
						  int (*init)(usermodehelper_request* info, cred* new_cred),
						  void (*cleanup)(usermodehelper_request* info), void* data);
// Runs and frees the request: 0, a negative error or the exit status.
int call_usermodehelper_exec(usermodehelper_request* info, int wait);
int call_usermodehelper(const char* path, char** argv, char** envp, int wait);

// The switch: 0 enabled, 1 freezing, 2 disabled.
constexpr int UMH_ENABLED = 0;
constexpr int UMH_FREEZING = 1;
constexpr int UMH_DISABLED = 2;
void usermodehelper_disable_set(int state);
// 1 or 2: set it, then wait up to 5 s for running helpers; -EAGAIN (and
// enabled again) when they do not finish, -EINVAL for 0.
int usermodehelper_disable_wait(int state);
inline void usermodehelper_enable() { usermodehelper_disable_set(UMH_ENABLED); }

// Keeping helpers enabled across a use of them (the switch changes only
// with no holder). 0 with the hold taken, -EAGAIN when helpers are
// disabled (a freezing switch is waited out).
[[nodiscard]] int usermodehelper_read_trylock();
// Waits up to `timeout` jiffies for helpers to be enabled: the time left
// with the hold taken, 0 without it when the time ran out, -EINVAL for a
// negative timeout.
[[nodiscard]] long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();

} // namespace tarvo
