// Sleepable RCU for host tests: the image's reader counters, with a grace
// period that flips the domain's index and yields until both counter pairs
// balance. Callbacks wait for the next synchronous grace period or barrier
// of their domain.
#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <tarvo/slab.h>
#include <tarvo/srcu.h>

namespace {

std::mutex gp_lock; // one grace period at a time; guards `pending`
std::vector<std::pair<tarvo::srcu_struct*, tarvo::rcu_callback*>> pending;

tarvo::u64 sum(tarvo::srcu_struct* ssp, int idx, bool unlocks)
{
	tarvo::u64 n = 0;
	for (unsigned int cpu = 0; cpu < tarvo::nr_cpu_ids; cpu++) {
		tarvo::srcu_data* sdp = tarvo::srcu_cpu_data(ssp, cpu);
		n += __atomic_load_n(unlocks ? &sdp->unlock_counts[idx] : &sdp->lock_counts[idx], __ATOMIC_SEQ_CST);
	}
	return n;
}

void wait_idx(tarvo::srcu_struct* ssp, int idx)
{
	for (;;) {
		tarvo::u64 unlocks = sum(ssp, idx, true);
		if (sum(ssp, idx, false) == unlocks)
			return;
		std::this_thread::yield();
	}
}

// gp_lock held.
void grace_period(tarvo::srcu_struct* ssp)
{
	wait_idx(ssp, 1 - static_cast<int>(__atomic_load_n(&ssp->read_index, __ATOMIC_SEQ_CST) & 1));
	__atomic_fetch_add(&ssp->read_index, 1, __ATOMIC_SEQ_CST);
	wait_idx(ssp, 1 - static_cast<int>(__atomic_load_n(&ssp->read_index, __ATOMIC_SEQ_CST) & 1));
	ssp->srcu_sup->domain_gp_seq += tarvo::RCU_SEQ_STEP;
}

// gp_lock held; returns the domain's callbacks that a grace period covers.
std::vector<tarvo::rcu_callback*> take_pending(tarvo::srcu_struct* ssp)
{
	std::vector<tarvo::rcu_callback*> mine;
	for (auto& p : pending)
		if (p.first == ssp)
			mine.push_back(p.second);
	std::erase_if(pending, [ssp](auto& p) { return p.first == ssp; });
	return mine;
}

void run_gp(tarvo::srcu_struct* ssp)
{
	std::vector<tarvo::rcu_callback*> ready;
	{
		std::lock_guard<std::mutex> g(gp_lock);
		ready = take_pending(ssp);
		grace_period(ssp);
	}
	for (auto* head : ready)
		head->func(head);
}

} // namespace

namespace tarvo {

int init_srcu_struct(srcu_struct* ssp)
{
	ssp->srcu_sup = static_cast<srcu_domain_state*>(kzalloc(sizeof(srcu_domain_state), GFP_KERNEL));
	ssp->sda = alloc_percpu(srcu_data);
	ssp->static_sda = nullptr;
	ssp->read_index = 0;
	if (!ssp->srcu_sup || !ssp->sda) {
		kfree(ssp->srcu_sup);
		free_percpu(ssp->sda);
		return -12;
	}
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		*per_cpu_ptr(ssp->sda, cpu) = srcu_data{};
	return 0;
}

void cleanup_srcu_struct(srcu_struct* ssp)
{
	if (ssp->static_sda)
		return;
	free_percpu(ssp->sda);
	kfree(ssp->srcu_sup);
	ssp->sda = nullptr;
	ssp->srcu_sup = nullptr;
}

int __srcu_read_lock(srcu_struct* ssp)
{
	int idx = static_cast<int>(__atomic_load_n(&ssp->read_index, __ATOMIC_SEQ_CST) & 1);
	__atomic_fetch_add(&srcu_cpu_data(ssp, raw_smp_processor_id())->lock_counts[idx], 1, __ATOMIC_SEQ_CST);
	return idx;
}

void __srcu_read_unlock(srcu_struct* ssp, int idx)
{
	__atomic_fetch_add(&srcu_cpu_data(ssp, raw_smp_processor_id())->unlock_counts[idx], 1, __ATOMIC_SEQ_CST);
}

void call_srcu(srcu_struct* ssp, rcu_callback* head, rcu_callback_t func)
{
	head->func = func;
	std::lock_guard<std::mutex> g(gp_lock);
	pending.emplace_back(ssp, head);
}

void synchronize_srcu(srcu_struct* ssp) { run_gp(ssp); }
void synchronize_srcu_expedited(srcu_struct* ssp) { run_gp(ssp); }
void srcu_barrier(srcu_struct* ssp) { run_gp(ssp); }

u64 get_state_synchronize_srcu(srcu_struct* ssp)
{
	return rcu_seqno_target_of(__atomic_load_n(&ssp->srcu_sup->domain_gp_seq, __ATOMIC_SEQ_CST));
}

u64 start_poll_synchronize_srcu(srcu_struct* ssp) { return get_state_synchronize_srcu(ssp); }

bool poll_state_synchronize_srcu(srcu_struct* ssp, u64 cookie)
{
	return cookie == RCU_COOKIE_COMPLETED || rcu_seqno_reached(&ssp->srcu_sup->domain_gp_seq, cookie);
}

unsigned long srcu_batches_completed(srcu_struct* ssp) { return __atomic_load_n(&ssp->read_index, __ATOMIC_SEQ_CST); }

} // namespace tarvo
