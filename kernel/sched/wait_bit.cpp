// Bit and variable waits over a table of shared, hashed wait-queue heads.
#include <tarvo/bitops.h>
#include <tarvo/errno.h>
#include <tarvo/ratelimit.h>
#include <tarvo/wait_bit.h>

namespace tarvo {

namespace {

constexpr unsigned int WAIT_TABLE_BITS = 8;
constexpr u64 WAIT_HASH_MULTIPLIER = 0x61C8864680B583EBULL;

// Each head's list points to itself from the start, so that the table needs
// no start-up step before its first use. (Spelled out element by element: a
// self-referring constexpr constructor is not initialised reliably for
// arrays by the compiler in use.)
#define WAIT_HEAD_1(n) __WAIT_QUEUE_HEAD_INITIALIZER(bit_wait_table[n])
#define WAIT_HEAD_4(n) WAIT_HEAD_1((n) * 4), WAIT_HEAD_1((n) * 4 + 1), WAIT_HEAD_1((n) * 4 + 2), WAIT_HEAD_1((n) * 4 + 3)
#define WAIT_HEAD_16(n) WAIT_HEAD_4((n) * 4), WAIT_HEAD_4((n) * 4 + 1), WAIT_HEAD_4((n) * 4 + 2), WAIT_HEAD_4((n) * 4 + 3)
#define WAIT_HEAD_64(n) \
	WAIT_HEAD_16((n) * 4), WAIT_HEAD_16((n) * 4 + 1), WAIT_HEAD_16((n) * 4 + 2), WAIT_HEAD_16((n) * 4 + 3)
constinit waitqueue_head bit_wait_table[1u << WAIT_TABLE_BITS] = { WAIT_HEAD_64(0), WAIT_HEAD_64(1), WAIT_HEAD_64(2),
								   WAIT_HEAD_64(3) };
#undef WAIT_HEAD_64
#undef WAIT_HEAD_16
#undef WAIT_HEAD_4
#undef WAIT_HEAD_1

waitqueue_head* hashed(u64 value)
{
	return &bit_wait_table[(value * WAIT_HASH_MULTIPLIER) >> (64 - WAIT_TABLE_BITS)];
}

unsigned long* word_of(const wait_bit_key* key) { return static_cast<unsigned long*>(key->word); }

bool key_matches(const wait_bit_key* mine, const wait_bit_key* waker)
{
	return mine->word == waker->word && mine->bit_nr == waker->bit_nr;
}

// After a sleep: -EINTR when a signal that the state sees is pending.
int after_sleep(unsigned int mode) { return signal_pending_state(mode, get_current()) ? -EINTR : 0; }

int sleep_until_deadline(wait_bit_key* key, unsigned int mode, long (*sleep)(long))
{
	unsigned long now = READ_ONCE(jiffies);
	if (static_cast<long>(now - key->timeout) >= 0)
		return -EAGAIN;
	(void)sleep(static_cast<long>(key->timeout - now));
	return after_sleep(mode);
}

} // namespace

waitqueue_head* bit_waitqueue(void* word, int bit)
{
	return hashed((reinterpret_cast<u64>(word) << 6) | static_cast<u64>(static_cast<unsigned int>(bit)));
}

waitqueue_head* __var_waitqueue(void* var) { return hashed(reinterpret_cast<u64>(var)); }

int wake_bit_function(wait_entry* wq_entry, unsigned int mode, int wake_flags, void* arg)
{
	auto* key = static_cast<wait_bit_key*>(arg);
	auto* wait_bit = entry_of(wq_entry, wait_bit_entry, wq_entry);
	// Another word or bit sharing the head, or the bit taken again meanwhile.
	if (!key_matches(&wait_bit->key, key) || test_bit(static_cast<unsigned long>(key->bit_nr), word_of(key)))
		return 0;
	return autoremove_wake_function(wq_entry, mode, wake_flags, arg);
}

int var_wake_function(wait_entry* wq_entry, unsigned int mode, int wake_flags, void* arg)
{
	auto* wait_bit = entry_of(wq_entry, wait_bit_entry, wq_entry);
	if (!key_matches(&wait_bit->key, static_cast<wait_bit_key*>(arg)))
		return 0;
	return autoremove_wake_function(wq_entry, mode, wake_flags, arg);
}

void init_wait_var_entry(wait_bit_entry* wbq_entry, void* var, unsigned int flags)
{
	*wbq_entry = wait_bit_entry{};
	wbq_entry->key.word = var;
	wbq_entry->key.bit_nr = -1;
	init_waitqueue_func_entry(&wbq_entry->wq_entry, var_wake_function, get_current());
	wbq_entry->wq_entry.flags = flags;
}

void __wake_up_bit(waitqueue_head* wq_head, void* word, int bit)
{
	wait_bit_key key{ word, bit, 0 };
	if (waitqueue_active(wq_head))
		(void)__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void* word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_var(void* var) { __wake_up_bit(__var_waitqueue(var), var, -1); }

int bit_wait(wait_bit_key*, unsigned int mode)
{
	schedule();
	return after_sleep(mode);
}

int bit_wait_io(wait_bit_key*, unsigned int mode)
{
	io_schedule();
	return after_sleep(mode);
}

int bit_wait_timeout(wait_bit_key* key, unsigned int mode) { return sleep_until_deadline(key, mode, schedule_timeout); }

int bit_wait_io_timeout(wait_bit_key* key, unsigned int mode)
{
	return sleep_until_deadline(key, mode, io_schedule_timeout);
}

static bool bit_is_set(const wait_bit_entry* wbq_entry)
{
	return test_bit(static_cast<unsigned long>(wbq_entry->key.bit_nr), word_of(&wbq_entry->key));
}

int __wait_on_bit(waitqueue_head* wq_head, wait_bit_entry* wbq_entry, wait_bit_action_f action, unsigned int mode)
{
	int ret = 0;
	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, mode);
		if (bit_is_set(wbq_entry))
			ret = action(&wbq_entry->key, mode);
	} while (bit_is_set(wbq_entry) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

// Owning the bit wins over a failed sleep: whoever sets it returns 0.
int __wait_on_bit_lock(waitqueue_head* wq_head, wait_bit_entry* wbq_entry, wait_bit_action_f action,
		       unsigned int mode)
{
	for (;;) {
		int ret = 0;
		(void)prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, mode);
		if (bit_is_set(wbq_entry)) {
			ret = action(&wbq_entry->key, mode);
			if (ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
		}
		if (!test_and_set_bit(static_cast<unsigned long>(wbq_entry->key.bit_nr), word_of(&wbq_entry->key))) {
			if (!ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		}
		if (ret)
			return ret;
	}
}

int out_of_line_wait_on_bit(void* word, int bit, wait_bit_action_f action, unsigned int mode)
{
	wait_bit_entry entry;
	init_wait_bit_entry(&entry, word, bit);
	return __wait_on_bit(bit_waitqueue(word, bit), &entry, action, mode);
}

int out_of_line_wait_on_bit_timeout(void* word, int bit, wait_bit_action_f action, unsigned int mode,
				    unsigned long timeout)
{
	wait_bit_entry entry;
	init_wait_bit_entry(&entry, word, bit);
	entry.key.timeout = READ_ONCE(jiffies) + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &entry, action, mode);
}

int out_of_line_wait_on_bit_lock(void* word, int bit, wait_bit_action_f action, unsigned int mode)
{
	wait_bit_entry entry;
	init_wait_bit_entry(&entry, word, bit);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &entry, action, mode);
}

} // namespace tarvo
