// File ownership for signal-driven I/O and asynchronous-notification lists.
// A file's owner record (`fown_record`) says which thread, process or
// process group gets its I/O signals; it is made on first need and freed
// with the file. A `fasync_entry` list, headed in the object that produces
// events (a pipe, a terminal, a socket), names every file that asked for
// SIGIO; kill_fasync walks it under RCU and may run in interrupt context.
#pragma once

#include <tarvo/rwlock.h>
#include <tarvo/rcupdate.h>
#include <tarvo/types.h>

namespace tarvo {

struct file;
struct pid;

enum fown_type : int {
	FOWN_THREAD = 0,
	FOWN_PROCESS = 1,
	FOWN_GROUP = 2,
};

struct fown_record {
	file* file_back;
	rwlock_t lock; // taken with interrupts off; guards pid..euid
	struct pid* owner_pid;
	int pid_type;
	u32 uid, euid;
	int signum; // 0: plain SIGIO; read once per delivery, without the lock
};

constexpr u32 FASYNC_MAGIC = 0x4601;

struct fasync_entry {
	rwlock_t lock;
	u32 magic;
	int fd;
	fasync_entry* next;
	file* fa_file; // cleared when the entry is removed
	rcu_head rcu;
};

// Reasons given to kill_fasync.
constexpr int POLL_IN = 1;
constexpr int POLL_OUT = 2;
constexpr int POLL_MSG = 3;
constexpr int POLL_ERR = 4;
constexpr int POLL_PRI = 5;
constexpr int POLL_HUP = 6;

[[nodiscard]] int file_f_owner_allocate(file* f);
void f_owner_release(file* f);
[[nodiscard]] int f_setown(file* f, int who, bool force);
void f_clear_owner(file* f);
// The extended owner forms: type (FOWN_*) and id; id 0 clears.
[[nodiscard]] int f_setown_ex(file* f, int type, int id);
void f_owner_get_ex(file* f, int* type, int* id);
[[nodiscard]] int f_owner_get_pid(file* f);
// on = 0 removes the file's entry (1 when one was removed); otherwise adds
// it (1) or updates its descriptor (0); -ENOMEM.
int fasync_helper(int fd, file* f, int on, fasync_entry** list);
void kill_fasync(fasync_entry** list, int sig, int reason);
int sigurg_send(file* f);

// fcntl(2) on an open file, for callers that looked the descriptor up.
[[nodiscard]] long fcntl_file(unsigned int fd, file* f, unsigned int cmd, unsigned long arg);

} // namespace tarvo
