// Text search registry: named string-search algorithms (registered by the
// components that provide them) and a uniform way to prepare a search for
// a pattern and run it over data that may arrive in blocks.
//
// The registry is changed under one spinlock and read without it; a
// reference on the provider, taken at lookup, keeps an algorithm alive
// while a configuration uses it.
#pragma once

#include <tarvo/list.h>
#include <tarvo/seams/module.h>

namespace tarvo {

struct module;
struct search_config;

// State of one search: the position reached, then the driver's area (for
// linear searches: the data length and pointer).
struct search_state {
	u32 position;
	char cb[40] __aligned(sizeof(void*));
};

struct search_algo {
	const char* algo_name;
	search_config* (*make_config)(const void* pattern, unsigned int len, gfp_t gfp, int flags);
	unsigned int (*search)(search_config* conf, search_state* state);
	void (*teardown)(search_config* conf);
	void* (*pattern_of)(search_config* conf);
	unsigned int (*pattern_len_of)(search_config* conf);
	module* provider;
	list_links list; // the registry; its lock
};

struct search_config {
	search_algo* algo;
	int cfg_flags;
	unsigned int (*next_block)(unsigned int consumed, const u8** dst, search_config* conf, search_state* state);
	void (*done)(search_config* conf, search_state* state);
	// the algorithm's private data follows
};

constexpr int search_autoload = 1 << 0;

[[nodiscard]] int textsearch_register(search_algo* ops);
[[nodiscard]] int textsearch_unregister(search_algo* ops);
[[nodiscard]] search_config* textsearch_prepare(const char* algo, const void* pattern, unsigned int len, gfp_t gfp,
						int flags);
unsigned int textsearch_find_continuous(search_config* conf, search_state* state, const void* data,
					unsigned int len);
void textsearch_destroy(search_config* conf);

} // namespace tarvo
