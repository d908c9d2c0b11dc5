// Pipe sizes and the per-user accounting of pipe slots. Each user's slot
// count lives in a small table keyed by user id; entries are made on a
// user's first pipe and kept (there are few users).
#include <tarvo/bug.h>
#include <tarvo/pipe_fs_i.h>
#include <tarvo/slab.h>
#include <tarvo/spinlock.h>

namespace tarvo {

unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;
unsigned long pipe_user_pages_hard;

namespace {

struct pipe_user {
	pipe_user* next;
	u32 uid;
	unsigned long slots;
};

constexpr unsigned int PIPE_USER_BUCKETS = 64;

DEFINE_SPINLOCK(pipe_users_lock);
pipe_user* pipe_users[PIPE_USER_BUCKETS] __guarded_by(pipe_users_lock);
// Charged when a user's record cannot be made: never lost, never limited.
unsigned long pipe_users_unrecorded __guarded_by(pipe_users_lock);

pipe_user* pipe_user_find(u32 uid) __requires(pipe_users_lock)
{
	for (pipe_user* u = pipe_users[uid % PIPE_USER_BUCKETS]; u; u = u->next)
		if (u->uid == uid)
			return u;
	return nullptr;
}

} // namespace

unsigned int pipe_size_round(unsigned long size)
{
	if (size > (1UL << 31))
		return 0;
	if (size < PIPE_BUF)
		return PIPE_BUF;
	unsigned long rounded = PIPE_BUF;
	while (rounded < size)
		rounded <<= 1;
	return static_cast<unsigned int>(rounded);
}

unsigned long pipe_user_charge(u32 uid, unsigned long old_slots, unsigned long new_slots)
{
	pipe_user* fresh = nullptr;
	for (;;) {
		spin_lock(&pipe_users_lock);
		pipe_user* u = pipe_user_find(uid);
		if (!u && fresh) {
			fresh->uid = uid;
			fresh->next = pipe_users[uid % PIPE_USER_BUCKETS];
			pipe_users[uid % PIPE_USER_BUCKETS] = fresh;
			u = fresh;
			fresh = nullptr;
		}
		if (u || new_slots <= old_slots) {
			unsigned long total = 0;
			if (u) {
				u->slots = u->slots + new_slots - old_slots;
				total = u->slots;
			}
			spin_unlock(&pipe_users_lock);
			kfree(fresh);
			return total;
		}
		spin_unlock(&pipe_users_lock);
		fresh = static_cast<pipe_user*>(kzalloc(sizeof(pipe_user), GFP_KERNEL));
		if (!fresh) {
			// No record: the charge is not limited; report nothing over.
			SpinGuard guard(pipe_users_lock);
			pipe_users_unrecorded += new_slots - old_slots;
			return 0;
		}
	}
}

bool pipe_user_too_many_soft(unsigned long total)
{
	unsigned long soft = READ_ONCE(pipe_user_pages_soft);
	return soft && total > soft;
}

bool pipe_user_too_many_hard(unsigned long total)
{
	unsigned long hard = READ_ONCE(pipe_user_pages_hard);
	return hard && total > hard;
}

} // namespace tarvo
