// Waiting for a bit of a word to clear, or for a variable to change, without
// a wait queue in the object: waiters sleep on one of 256 shared heads chosen
// by hashing the address, and the wake callbacks filter by key.
#pragma once

#include <tarvo/wait.h>

namespace tarvo {

struct wait_bit_key {
	void* word;	       // address of the word, or of the variable
	int bit_nr;	       // -1 for a variable wait
	unsigned long timeout; // jiffies deadline of timed bit waits, else 0
};

struct wait_bit_entry {
	wait_bit_key key;
	wait_entry wq_entry;
};

// How a bit waiter sleeps: 0 to test the bit again, non-zero to give up.
using wait_bit_action_f = int (*)(wait_bit_key* key, unsigned int mode);

[[nodiscard]] waitqueue_head* bit_waitqueue(void* word, int bit);
[[nodiscard]] waitqueue_head* __var_waitqueue(void* var);

int wake_bit_function(wait_entry* wq_entry, unsigned int mode, int wake_flags, void* key);
int var_wake_function(wait_entry* wq_entry, unsigned int mode, int wake_flags, void* key);

// An entry of the current task waiting for `bit` of `word`.
inline void init_wait_bit_entry(wait_bit_entry* entry, void* word, int bit)
{
	entry->key = wait_bit_key{ word, bit, 0 };
	init_waitqueue_func_entry(&entry->wq_entry, wake_bit_function, get_current());
}
void init_wait_var_entry(wait_bit_entry* wbq_entry, void* var, unsigned int flags);

// The emptiness test takes no lock and no barrier: callers clear the bit (or
// change the variable) and issue a full barrier first.
void __wake_up_bit(waitqueue_head* wq_head, void* word, int bit);
void wake_up_bit(void* word, int bit);
void wake_up_var(void* var);

int bit_wait(wait_bit_key* key, unsigned int mode);
int bit_wait_io(wait_bit_key* key, unsigned int mode);
int bit_wait_timeout(wait_bit_key* key, unsigned int mode);
int bit_wait_io_timeout(wait_bit_key* key, unsigned int mode);

int __wait_on_bit(waitqueue_head* wq_head, wait_bit_entry* wbq_entry, wait_bit_action_f action, unsigned int mode);
int __wait_on_bit_lock(waitqueue_head* wq_head, wait_bit_entry* wbq_entry, wait_bit_action_f action,
		       unsigned int mode);
int out_of_line_wait_on_bit(void* word, int bit, wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void* word, int bit, wait_bit_action_f action, unsigned int mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void* word, int bit, wait_bit_action_f action, unsigned int mode);

} // namespace tarvo
