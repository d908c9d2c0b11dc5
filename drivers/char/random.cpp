// The random-number generator: input from interrupts, devices, boot seeds
// and timer jitter is hashed into one BLAKE2s pool; output comes from a
// ChaCha20 generator with fast key erasure (a base key, reseeded from the
// pool, and per-CPU keys derived from it), with per-CPU batches for small
// values.
//
// Locks: entropy_pool.lock and base_generator.lock are interrupt-safe spin
// locks; the base lock may be held while the pool lock is taken, never the
// reverse. Per-CPU keys and batches are guarded by disabling interrupts.
#include <tarvo/bug.h>
#include <tarvo/interrupt.h>
#include <tarvo/irqflags.h>
#include <tarvo/jiffies.h>
#include <tarvo/notifier.h>
#include <tarvo/percpu.h>
#include <tarvo/printk.h>
#include <tarvo/random.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/smp.h>
#include <tarvo/string.h>
#include <tarvo/timekeeping.h>
#include <tarvo/timer.h>
#include <tarvo/wait.h>
#include <tarvo/workqueue.h>

#include <asm/cpufeature.h>
#include <asm/tsc.h>
#include <asm/uaccess.h>

#include "random_crypto.h"
#include "random_internal.h"

namespace tarvo {

namespace {

struct {
	blake2s_state hash;
	spinlock_t lock;
	unsigned int credited_bits; // atomic, 0..256
	bool hash_ready;
} entropy_pool = { {}, __SPIN_LOCK_UNLOCKED(entropy_pool.lock), 0, false };

struct {
	u8 key[CHACHA_KEY_SIZE];
	u64 key_epoch;
	spinlock_t lock;
} base_generator = { {}, 0, __SPIN_LOCK_UNLOCKED(base_generator.lock) };

struct cpu_generator {
	u8 key[CHACHA_KEY_SIZE];
	u64 key_epoch;
};
cpu_generator cpu_generators[NR_CPUS];
bool cpu_generators_ready[NR_CPUS]; // key_epoch starts at all ones

enum seed_level_t : int { seed_empty = 0, seed_early = 1, seed_ready = 2 };
int seed_level = seed_empty;
bool ready_switch;

constexpr unsigned int POOL_BITS = 256;
constexpr unsigned int POOL_READY_BITS = 256;
constexpr unsigned int POOL_EARLY_BITS = 128;

DECLARE_WAIT_QUEUE_HEAD(ready_waiters);
RAW_NOTIFIER_HEAD(ready_callbacks);
DEFINE_SPINLOCK(ready_callbacks_lock);
bool reseed_early = true;

void generator_reseed_work(work_item* work);
delayed_work reseed_work;
bool reseed_work_ready;

bool is_ready() { return __atomic_load_n(&ready_switch, __ATOMIC_ACQUIRE) || __atomic_load_n(&seed_level, __ATOMIC_ACQUIRE) > seed_early; }

void pool_init_once()
{
	if (!entropy_pool.hash_ready) {
		blake2s_init(&entropy_pool.hash, BLAKE2S_HASH_SIZE);
		entropy_pool.hash_ready = true;
	}
}

// Pool lock held.
void pool_absorb(const void* buf, size_t len)
{
	pool_init_once();
	blake2s_update(&entropy_pool.hash, buf, len);
}

void pool_absorb_locked(const void* buf, size_t len)
{
	unsigned long flags;
	spin_lock_irqsave(&entropy_pool.lock, flags);
	pool_absorb(buf, len);
	spin_unlock_irqrestore(&entropy_pool.lock, flags);
}

bool random_cpu_has_rdrand() { return boot_cpu_has(X86_FEATURE_RDRAND); }
bool random_cpu_has_rdseed() { return boot_cpu_has(X86_FEATURE_RDSEED); }

bool arch_random_word(u64* v)
{
	for (int i = 0; i < 10; i++) {
		unsigned char ok;
		asm volatile("rdrand %0; setc %1" : "=r"(*v), "=qm"(ok));
		if (ok)
			return true;
	}
	return false;
}

bool arch_seed_word(u64* v)
{
	unsigned char ok;
	asm volatile("rdseed %0; setc %1" : "=r"(*v), "=qm"(ok));
	return ok;
}

u64 raw_word()
{
	u64 v;
	if (random_cpu_has_rdseed() && arch_seed_word(&v))
		return v;
	if (random_cpu_has_rdrand() && arch_random_word(&v))
		return v;
	return rdtsc();
}

void pool_extract_key(u8 out[32])
{
	struct {
		u64 words[4];
		u64 counter;
	} block;
	static_assert(sizeof(block) == 40);
	for (int i = 0; i < 4; i++)
		block.words[i] = raw_word();
	u8 seed[BLAKE2S_HASH_SIZE], pool_key[BLAKE2S_HASH_SIZE];

	unsigned long flags;
	spin_lock_irqsave(&entropy_pool.lock, flags);
	pool_init_once();
	blake2s_final(&entropy_pool.hash, seed);
	block.counter = 0;
	blake2s(pool_key, &block, seed, sizeof(pool_key), sizeof(block), sizeof(seed));
	blake2s_init_key(&entropy_pool.hash, BLAKE2S_HASH_SIZE, pool_key, sizeof(pool_key));
	spin_unlock_irqrestore(&entropy_pool.lock, flags);
	memzero_explicit(pool_key, sizeof(pool_key));

	block.counter = 1;
	blake2s(out, &block, seed, 32, sizeof(block), sizeof(seed));
	memzero_explicit(seed, sizeof(seed));
	memzero_explicit(&block, sizeof(block));
}

void chacha_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 state[16], u8* out, size_t out_len)
{
	BUG_ON(out_len > 32);
	u8 first_block[CHACHA_BLOCK_SIZE];
	chacha_init_consts(state, key);
	chacha20_block(state, first_block);
	memcpy(key, first_block, CHACHA_KEY_SIZE);
	memcpy(out, first_block + CHACHA_KEY_SIZE, out_len);
	memzero_explicit(first_block, sizeof(first_block));
}

void generator_prepare_state(u32 state[16], u8* out, size_t out_len)
{
	BUG_ON(out_len > 32);
	unsigned long flags;
	if (!is_ready()) {
		bool ready;
		spin_lock_irqsave(&base_generator.lock, flags);
		ready = is_ready();
		if (!ready) {
			if (seed_level == seed_empty)
				pool_extract_key(base_generator.key);
			chacha_key_erasure(base_generator.key, state, out, out_len);
		}
		spin_unlock_irqrestore(&base_generator.lock, flags);
		if (!ready)
			return;
	}
	local_irq_save(flags);
	unsigned int cpu = smp_processor_id();
	cpu_generator* g = &cpu_generators[cpu];
	u64 epoch = __atomic_load_n(&base_generator.key_epoch, __ATOMIC_RELAXED);
	if (!cpu_generators_ready[cpu] || g->key_epoch != epoch) {
		spin_lock(&base_generator.lock);
		chacha_key_erasure(base_generator.key, state, g->key, sizeof(g->key));
		g->key_epoch = base_generator.key_epoch;
		cpu_generators_ready[cpu] = true;
		spin_unlock(&base_generator.lock);
	}
	chacha_key_erasure(g->key, state, out, out_len);
	local_irq_restore(flags);
}

void block_with_carry(u32 state[16], u8* out)
{
	chacha20_block(state, out);
	if (state[12] == 0)
		state[13]++;
}

void random_fill_kernel(void* buf_v, size_t len)
{
	u8* buf = static_cast<u8*>(buf_v);
	if (!len)
		return;
	u32 state[16];
	size_t first = len < 32 ? len : 32;
	generator_prepare_state(state, buf, first);
	buf += first;
	len -= first;
	while (len) {
		if (len < CHACHA_BLOCK_SIZE) {
			u8 tmp[CHACHA_BLOCK_SIZE];
			block_with_carry(state, tmp);
			memcpy(buf, tmp, len);
			memzero_explicit(tmp, sizeof(tmp));
			break;
		}
		block_with_carry(state, buf);
		buf += CHACHA_BLOCK_SIZE;
		len -= CHACHA_BLOCK_SIZE;
	}
	memzero_explicit(state, sizeof(state));
}

unsigned long reseed_interval_jiffies()
{
	if (reseed_early) {
		u32 uptime = static_cast<u32>(ktime_get_seconds());
		if (uptime >= 120) {
			reseed_early = false;
			return 6000;
		}
		unsigned long half = static_cast<unsigned long>(uptime / 2) * 100;
		return half < 100 ? 100 : half;
	}
	return 6000;
}

void notify_ready()
{
	unsigned long flags;
	spin_lock_irqsave(&ready_callbacks_lock, flags);
	raw_notifier_call_chain(&ready_callbacks, 0, nullptr);
	spin_unlock_irqrestore(&ready_callbacks_lock, flags);
}

void credit_pool_bits(unsigned int bits)
{
	if (!bits)
		return;
	unsigned int add = bits < POOL_BITS ? bits : POOL_BITS;
	unsigned int old = __atomic_load_n(&entropy_pool.credited_bits, __ATOMIC_RELAXED), next;
	do {
		next = old + add < POOL_BITS ? old + add : POOL_BITS;
	} while (!__atomic_compare_exchange_n(&entropy_pool.credited_bits, &old, next, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));

	if (old < POOL_READY_BITS && next >= POOL_READY_BITS) {
		generator_reseed();
		__atomic_store_n(&ready_switch, true, __ATOMIC_RELEASE);
		notify_ready();
		wake_up_interruptible_all(&ready_waiters);
		pr_notice("random: crng init done\n");
		random_report_missed_warnings();
	} else if (old < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
		unsigned long flags;
		spin_lock_irqsave(&base_generator.lock, flags);
		if (seed_level == seed_empty) {
			pool_extract_key(base_generator.key);
			__atomic_store_n(&seed_level, seed_early, __ATOMIC_RELEASE);
		}
		spin_unlock_irqrestore(&base_generator.lock, flags);
	}
}

void generator_reseed_work(work_item*) { generator_reseed(); }

// ---- Interrupt entropy ----

struct irq_mix_pool {
	u64 words[4];
	unsigned long last_drain;
	unsigned int events; // bit 31: a drain is scheduled
	timer_list drain_timer;
	bool set_up;
};
irq_mix_pool irq_pools[NR_CPUS];
constexpr unsigned int MIX_SCHEDULED = 0x80000000u;

u64 rol64(u64 v, unsigned int n) { return (v << n) | (v >> (64 - n)); }

void sip_round(u64* v)
{
	v[0] += v[1];
	v[1] = rol64(v[1], 13);
	v[1] ^= v[0];
	v[0] = rol64(v[0], 32);
	v[2] += v[3];
	v[3] = rol64(v[3], 16);
	v[3] ^= v[2];
	v[0] += v[3];
	v[3] = rol64(v[3], 21);
	v[3] ^= v[0];
	v[2] += v[1];
	v[1] = rol64(v[1], 17);
	v[1] ^= v[2];
	v[2] = rol64(v[2], 32);
}

void irq_sip_mix(u64 w[4], u64 a, u64 b)
{
	w[3] ^= a;
	sip_round(w);
	w[0] ^= a;
	w[3] ^= b;
	sip_round(w);
	w[0] ^= b;
}

void irq_pool_drain(timer_list* timer)
{
	irq_mix_pool* pool = entry_of(timer, irq_mix_pool, drain_timer);
	unsigned long flags;
	local_irq_save(flags);
	if (pool != &irq_pools[smp_processor_id()]) {
		local_irq_restore(flags);
		return;
	}
	u64 copy[2] = { pool->words[0], pool->words[1] };
	unsigned int c = pool->events;
	pool->events = 0;
	pool->last_drain = jiffies;
	local_irq_restore(flags);
	pool_absorb_locked(copy, sizeof(copy));
	if (!is_ready()) {
		unsigned int bits = (c & 0xffff) / 64;
		credit_pool_bits(bits < 1 ? 1 : bits > 128 ? 128 : bits);
	}
	memzero_explicit(copy, sizeof(copy));
}

irq_mix_pool* this_irq_pool()
{
	irq_mix_pool* p = &irq_pools[smp_processor_id()];
	if (!p->set_up) {
		p->words[0] = 0x736f6d6570736575ull;
		p->words[1] = 0x646f72616e646f6dull;
		p->words[2] = 0x6c7967656e657261ull;
		p->words[3] = 0x7465646279746573ull;
		timer_setup(&p->drain_timer, irq_pool_drain, 0);
		p->set_up = true;
	}
	return p;
}

// ---- Jitter ----

struct jitter_state {
	timer_list timer;
	u64 last;
	unsigned int tick_count;
	unsigned int ticks_per_bit;
};

void jitter_timer_tick(timer_list* t)
{
	jitter_state* s = entry_of(t, jitter_state, timer);
	u64 sample = rdtsc();
	pool_absorb_locked(&sample, sizeof(sample));
	unsigned int n = __atomic_add_fetch(&s->tick_count, 1, __ATOMIC_RELAXED);
	if (n % s->ticks_per_bit == 0 && !is_ready())
		credit_pool_bits(1);
}

void jitter_entropy_run()
{
	u64 prev = rdtsc();
	unsigned int changes = 0;
	for (int i = 0; i < 8191; i++) {
		u64 s = rdtsc();
		changes += s != prev;
		prev = s;
	}
	unsigned int ticks_per_bit = (8192 + changes) / (changes + 1);
	if (ticks_per_bit > 100 / 15)
		return;
	jitter_state s{};
	s.ticks_per_bit = ticks_per_bit;
	timer_setup(&s.timer, jitter_timer_tick, 0);
	while (!is_ready() && !task_signal_pending(get_current())) {
		if (!timer_pending(&s.timer))
			mod_timer(&s.timer, jiffies);
		u64 sample = rdtsc();
		pool_absorb_locked(&sample, sizeof(sample));
		if (need_resched())
			__cond_resched();
	}
	u64 sample = rdtsc();
	pool_absorb_locked(&sample, sizeof(sample));
	timer_delete_sync(&s.timer);
}

// ---- Batches ----

template <typename T>
struct batch {
	T values[96 / sizeof(T)];
	u64 key_epoch;
	unsigned int next_index;
	bool set_up;
};

batch<u8> batches_u8[NR_CPUS];
batch<u16> batches_u16[NR_CPUS];
batch<u32> batches_u32[NR_CPUS];
batch<u64> batches_u64[NR_CPUS];

template <typename T>
T get_batched(batch<T>* all)
{
	T ret;
	if (!is_ready()) {
		random_fill_kernel(&ret, sizeof(ret));
		return ret;
	}
	unsigned long flags;
	local_irq_save(flags);
	batch<T>* b = &all[smp_processor_id()];
	u64 epoch = __atomic_load_n(&base_generator.key_epoch, __ATOMIC_RELAXED);
	constexpr unsigned int count = 96 / sizeof(T);
	if (!b->set_up || b->next_index >= count || b->key_epoch != epoch) {
		random_fill_kernel(b->values, sizeof(b->values));
		b->next_index = 0;
		b->key_epoch = epoch;
		b->set_up = true;
	}
	ret = b->values[b->next_index];
	b->values[b->next_index] = 0;
	b->next_index++;
	local_irq_restore(flags);
	return ret;
}

} // namespace

void generator_reseed()
{
	if (system_unbound_wq) {
		if (!reseed_work_ready) {
			INIT_DELAYED_WORK(&reseed_work, generator_reseed_work);
			reseed_work_ready = true;
		}
		mod_delayed_work(system_unbound_wq, &reseed_work, reseed_interval_jiffies());
	}
	u8 key[CHACHA_KEY_SIZE];
	pool_extract_key(key);
	unsigned long flags;
	spin_lock_irqsave(&base_generator.lock, flags);
	memcpy(base_generator.key, key, sizeof(key));
	u64 next = base_generator.key_epoch + 1;
	if (next == ~0ull)
		next = 0;
	__atomic_store_n(&base_generator.key_epoch, next, __ATOMIC_RELEASE);
	if (!ready_switch)
		__atomic_store_n(&seed_level, seed_ready, __ATOMIC_RELEASE);
	spin_unlock_irqrestore(&base_generator.lock, flags);
	memzero_explicit(key, sizeof(key));
}

bool rng_is_initialized() { return is_ready(); }
unsigned int random_credited_bits() { return __atomic_load_n(&entropy_pool.credited_bits, __ATOMIC_RELAXED); }
void random_credit_bits(unsigned int bits)
{
	if (!is_ready())
		credit_pool_bits(bits);
}
void random_absorb(const void* buf, size_t len) { pool_absorb_locked(buf, len); }
void random_set_key_epoch_for_test(u64 epoch) { base_generator.key_epoch = epoch; }
u64 random_key_epoch() { return __atomic_load_n(&base_generator.key_epoch, __ATOMIC_RELAXED); }

void get_random_bytes(void* buf, size_t len) { random_fill_kernel(buf, len); }
u8 get_random_u8() { return get_batched(batches_u8); }
u16 get_random_u16() { return get_batched(batches_u16); }
u32 get_random_u32() { return get_batched(batches_u32); }
u64 get_random_u64() { return get_batched(batches_u64); }

u32 __get_random_u32_below(u32 ceil)
{
	u32 r = get_random_u32();
	if (!ceil)
		return r;
	u64 m = static_cast<u64>(ceil) * r;
	if (static_cast<u32>(m) < ceil) {
		u32 bound = -ceil % ceil;
		while (static_cast<u32>(m) < bound)
			m = static_cast<u64>(ceil) * get_random_u32();
	}
	return static_cast<u32>(m >> 32);
}

int wait_for_random_bytes()
{
	while (!is_ready()) {
		jitter_entropy_run();
		long ret = wait_event_interruptible_timeout(ready_waiters, [] { return is_ready(); }, 100L);
		if (ret > 0)
			return 0;
		if (ret < 0)
			return static_cast<int>(ret);
	}
	return 0;
}

int run_when_random_ready(notifier_block* nb)
{
	if (is_ready()) {
		nb->notifier_call(nb, 0, nullptr);
		return 0;
	}
	unsigned long flags;
	spin_lock_irqsave(&ready_callbacks_lock, flags);
	int ret = raw_notifier_chain_register(&ready_callbacks, nb);
	spin_unlock_irqrestore(&ready_callbacks_lock, flags);
	return ret;
}

void add_device_randomness(const void* buf, size_t len)
{
	u64 cycles = rdtsc();
	unsigned long flags;
	spin_lock_irqsave(&entropy_pool.lock, flags);
	pool_absorb(&cycles, sizeof(cycles));
	pool_absorb(buf, len);
	spin_unlock_irqrestore(&entropy_pool.lock, flags);
}

void add_interrupt_randomness(int irq)
{
	u64 t = rdtsc();
	irq_mix_pool* p = this_irq_pool();
	u64 ip = reinterpret_cast<u64>(__builtin_return_address(0));
	irq_sip_mix(p->words, t, ip ^ __builtin_bswap64(static_cast<u64>(static_cast<s64>(irq))));
	p->events++;
	if (p->events & MIX_SCHEDULED)
		return;
	if (p->events < 1024 && !time_after(jiffies, p->last_drain + 100))
		return;
	p->events |= MIX_SCHEDULED;
	if (!timer_pending(&p->drain_timer)) {
		p->drain_timer.expires = jiffies;
		add_timer_on(&p->drain_timer, static_cast<int>(smp_processor_id()));
	}
}

void add_hwgenerator_randomness(const void* buf, size_t len, size_t entropy_bits, bool sleep_after)
{
	pool_absorb_locked(buf, len);
	if (!is_ready())
		credit_pool_bits(static_cast<unsigned int>(entropy_bits));
	if (sleep_after && (is_ready() || !entropy_bits)) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule_timeout(static_cast<long>(reseed_interval_jiffies()));
	}
}

void random_add_bootloader_seed(const void* buf, size_t len)
{
	pool_absorb_locked(buf, len);
	if (!is_ready())
		credit_pool_bits(static_cast<unsigned int>(len * 8));
}

void random_boot_seed(const char* command_line)
{
	unsigned int arch_bits = 512;
	for (int i = 0; i < 8; i++) {
		u64 v;
		if ((random_cpu_has_rdseed() && arch_seed_word(&v)) || (random_cpu_has_rdrand() && arch_random_word(&v)))
			pool_absorb(&v, sizeof(v));
		else
			arch_bits -= 64;
	}
	if (command_line)
		pool_absorb(command_line, strlen(command_line));
	if (is_ready())
		generator_reseed();
	else
		credit_pool_bits(arch_bits);
}

void random_late_init()
{
	u64 cycles = rdtsc();
	u64 now = ktime_get_real_ns();
	pool_absorb_locked(&now, sizeof(now));
	pool_absorb_locked(&cycles, sizeof(cycles));
	add_device_randomness(nullptr, 0);
	if (is_ready())
		generator_reseed();
	if (!cycles)
		pr_warn("Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.\n");
}

// Output into user memory; the total or -EFAULT when nothing was copied.
ssize_t random_fill_user(char* ubuf, size_t len)
{
	if (!len)
		return 0;
	u32 state[16];
	u8 first[32];
	generator_prepare_state(state, first, sizeof(first));
	ssize_t ret = 0;
	if (len <= 32) {
		size_t left = copy_to_user(ubuf, first, len);
		ret = static_cast<ssize_t>(len - left);
	} else {
		u8 block[CHACHA_BLOCK_SIZE];
		// The 32 fresh bytes become the state's key, as fast key erasure
		// of the output state itself.
		for (int i = 0; i < 8; i++)
			state[4 + i] = static_cast<u32>(first[4 * i]) | static_cast<u32>(first[4 * i + 1]) << 8 |
				       static_cast<u32>(first[4 * i + 2]) << 16 | static_cast<u32>(first[4 * i + 3]) << 24;
		size_t done = 0;
		while (done < len) {
			block_with_carry(state, block);
			size_t chunk = len - done < sizeof(block) ? len - done : sizeof(block);
			size_t left = copy_to_user(ubuf + done, block, chunk);
			done += chunk - left;
			if (left || done == len)
				break;
			if (done % 4096 == 0) {
				if (task_signal_pending(get_current()))
					break;
				if (need_resched())
					__cond_resched();
			}
		}
		memzero_explicit(block, sizeof(block));
		ret = static_cast<ssize_t>(done);
	}
	memzero_explicit(first, sizeof(first));
	memzero_explicit(state, sizeof(state));
	return ret ? ret : -EFAULT;
}

void random_jitter_once() { jitter_entropy_run(); }
waitqueue_head* random_ready_waiters() { return &ready_waiters; }

} // namespace tarvo
