// Asynchronous calls of start-up: a function runs later on a worker and
// its caller gets a cookie, an ordering number; waiting for a cookie
// waits until every call with a smaller cookie (in one domain or in all
// registered domains) has finished. Calls run in parallel, in any order.
#pragma once

#include <tarvo/list.h>
#include <tarvo/types.h>

namespace tarvo {

struct device;

using async_cookie_t = u64;
using async_func_t = void (*)(void* data, async_cookie_t cookie);

struct async_domain {
	list_links pending; // entries in cookie order; async_lock
	unsigned int registered : 1;
};

#define ASYNC_DOMAIN(name) ::tarvo::async_domain name = { LIST_HEAD_INIT(name.pending), 1 }
#define ASYNC_DOMAIN_EXCLUSIVE(name) ::tarvo::async_domain name = { LIST_HEAD_INIT(name.pending), 0 }

// At most this many entries wait; beyond it calls run in the caller.
constexpr int MAX_ASYNC_PENDING = 32768;

async_cookie_t async_schedule_node_domain(async_func_t func, void* data, int node, async_domain* domain);
async_cookie_t async_schedule_node(async_func_t func, void* data, int node);
inline async_cookie_t async_schedule(async_func_t func, void* data) { return async_schedule_node(func, data, -1); }
// Queued (true) or nothing done (false); never runs func in the caller.
bool async_try_schedule_for_device(async_func_t func, device* dev);

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain);
void async_synchronize_full_domain(async_domain* domain);
void async_synchronize_full();
void async_synchronize_cookie(async_cookie_t cookie);
// The caller is a worker running an asynchronous call.
[[nodiscard]] bool current_is_async();

} // namespace tarvo
