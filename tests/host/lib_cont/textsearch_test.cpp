// Text search registry with a naive algorithm registered by the test.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tarvo/err.h>
#include <tarvo/errno.h>
#include <tarvo/slab.h>
#include <tarvo/textsearch.h>

using namespace tarvo;

namespace {

constexpr unsigned int NOT_FOUND = 0xffffffffu;

struct naive_config {
	search_config conf;
	unsigned int len;
	char pattern[32];
};

naive_config* naive(search_config* c) { return reinterpret_cast<naive_config*>(c); }

search_config* naive_make(const void* pattern, unsigned int len, gfp_t gfp, int)
{
	if (len > sizeof(naive_config::pattern))
		return ERR_PTR<search_config>(-EINVAL);
	auto* c = static_cast<naive_config*>(kzalloc(sizeof(naive_config), gfp));
	if (!c)
		return ERR_PTR<search_config>(-ENOMEM);
	c->len = len;
	std::memcpy(c->pattern, pattern, len);
	return &c->conf;
}

unsigned int naive_search(search_config* conf, search_state* state)
{
	const u8* block;
	unsigned int n = conf->next_block(state->position, &block, conf, state);
	naive_config* c = naive(conf);
	for (unsigned int i = 0; i + c->len <= n; i++)
		if (!std::memcmp(block + i, c->pattern, c->len))
			return state->position + i;
	return NOT_FOUND;
}

void* naive_pattern(search_config* conf) { return naive(conf)->pattern; }
unsigned int naive_len(search_config* conf) { return naive(conf)->len; }

int searches_with_empty_block;
unsigned int counting_search(search_config* conf, search_state* state)
{
	const u8* block;
	if (conf->next_block(0, &block, conf, state) == 0)
		searches_with_empty_block++;
	return NOT_FOUND;
}

std::vector<std::string> requests;

search_algo make_algo(const char* name, unsigned int (*search)(search_config*, search_state*) = naive_search)
{
	search_algo a{};
	a.algo_name = name;
	a.make_config = naive_make;
	a.search = search;
	a.pattern_of = naive_pattern;
	a.pattern_len_of = naive_len;
	return a;
}

} // namespace

namespace tarvo {

int __request_module(bool, const char* fmt, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	requests.emplace_back(buf);
	return -ENOENT;
}

} // namespace tarvo

TEST(Textsearch, RegisterPrepareFind)
{
	search_algo a = make_algo("naive"), dup = make_algo("naive"), incomplete = make_algo("x");
	incomplete.pattern_of = nullptr;
	ASSERT_EQ(textsearch_register(&a), 0);
	EXPECT_EQ(textsearch_register(&dup), -EEXIST);
	EXPECT_EQ(textsearch_register(&incomplete), -EINVAL);

	search_config* conf = textsearch_prepare("naive", "needle", 6, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(conf->algo, &a);
	search_state state;
	const char hay[] = "haystack with a needle inside";
	EXPECT_EQ(textsearch_find_continuous(conf, &state, hay, sizeof(hay) - 1), 16u);
	EXPECT_EQ(textsearch_find_continuous(conf, &state, hay, 10), NOT_FOUND);
	textsearch_destroy(conf);

	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 0, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "0123456789012345678901234567890123", 34, GFP_KERNEL, 0)),
		  -EINVAL); // the algorithm's own error
	EXPECT_EQ(textsearch_unregister(&a), 0);
	EXPECT_EQ(textsearch_unregister(&a), -ENOENT);
}

TEST(Textsearch, UnknownAlgorithmAndAutoload)
{
	requests.clear();
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "ab", 2, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_TRUE(requests.empty());
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "ab", 2, GFP_KERNEL, search_autoload)), -ENOENT);
	EXPECT_EQ(requests, (std::vector<std::string>{"ts_kmp"}));
}

TEST(Textsearch, EmptyDataStillSearches)
{
	search_algo c = make_algo("counting", counting_search);
	ASSERT_EQ(textsearch_register(&c), 0);
	search_config* conf = textsearch_prepare("counting", "a", 1, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	search_state state;
	searches_with_empty_block = 0;
	EXPECT_EQ(textsearch_find_continuous(conf, &state, "", 0), NOT_FOUND);
	EXPECT_EQ(searches_with_empty_block, 1);
	textsearch_destroy(conf);
	EXPECT_EQ(textsearch_unregister(&c), 0);
}
