// Waiting, bounded in time, for what another thread is about to do.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include <tarvo/list.h>
#include <tarvo/spinlock.h>

namespace pool_test {

// True as soon as `holds()` is; false when it still is not after 5 seconds.
template <typename F>
bool eventually(F holds)
{
	auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (!holds()) {
		if (std::chrono::steady_clock::now() > give_up)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// Entries of a list that `lock` guards.
inline size_t locked_length(tarvo::spinlock_t& lock, const tarvo::list_links* head)
{
	tarvo::SpinIrqSaveGuard guard(lock);
	size_t n = 0;
	for (const tarvo::list_links* pos = head->next; pos != head; pos = pos->next)
		n++;
	return n;
}

} // namespace pool_test
