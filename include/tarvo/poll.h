// Polling: the table every file's poll operation receives. A poll
// operation returns the file's ready bits and calls poll_wait for each wait
// queue a change would be announced on; the table's queue procedure decides
// what that means (select and poll hang a wake-up entry there, epoll its
// own; a table without a procedure only asks for the bits).
#pragma once

#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

struct file;
struct page;
struct task_struct;

using __poll_t = u32;

constexpr __poll_t POLLIN = 0x1;
constexpr __poll_t POLLPRI = 0x2;
constexpr __poll_t POLLOUT = 0x4;
constexpr __poll_t POLLERR = 0x8;
constexpr __poll_t POLLHUP = 0x10;
constexpr __poll_t POLLNVAL = 0x20;
constexpr __poll_t POLLRDNORM = 0x40;
constexpr __poll_t POLLRDBAND = 0x80;
constexpr __poll_t POLLWRNORM = 0x100;
constexpr __poll_t POLLWRBAND = 0x200;
constexpr __poll_t POLLMSG = 0x400;
constexpr __poll_t POLLRDHUP = 0x2000;
// Inside the kernel only: the caller would busy-poll.
constexpr __poll_t POLL_BUSY_LOOP = 0x8000;
// What a file without a poll operation reports.
constexpr __poll_t DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

struct poll_wait_table;
using poll_queue_proc = void (*)(file* f, waitqueue_head* queue, poll_wait_table* table);

struct poll_wait_table {
	poll_queue_proc queue_proc; // null: only the ready bits are asked for
	__poll_t key;		    // events the caller wants; all ones when unset
};

inline void poll_wait(file* f, waitqueue_head* queue, poll_wait_table* table)
{
	if (table && table->queue_proc && queue)
		table->queue_proc(f, queue, table);
}

// Whether a registration is wanted at all (no table, or one without a
// procedure, means a plain query).
inline bool poll_does_not_wait(const poll_wait_table* table) { return !table || !table->queue_proc; }
inline __poll_t poll_requested_events(const poll_wait_table* table) { return table ? table->key : ~0u; }

inline void init_poll_funcptr(poll_wait_table* table, poll_queue_proc proc)
{
	table->queue_proc = proc;
	table->key = ~0u;
}

// The file's ready bits through its poll operation (DEFAULT_POLLMASK when
// it has none).
[[nodiscard]] __poll_t vfs_poll(file* f, poll_wait_table* table);

// One registration of a select or poll call.
struct poll_wait_entry {
	file* file_ref; // a reference held while registered
	__poll_t key;
	wait_entry wait;
	waitqueue_head* queue;
};

constexpr unsigned int POLL_INLINE_ENTRIES = 9;

// Per call, on the caller's stack.
struct poll_waits {
	poll_wait_table table;
	struct poll_entry_page* pages; // newest first
	task_struct* waiting_task;
	int triggered;
	int error;
	int stack_used;
	poll_wait_entry stack_entries[POLL_INLINE_ENTRIES];
};

void poll_initwait(poll_waits* pwq);
void poll_freewait(poll_waits* pwq);

} // namespace tarvo
