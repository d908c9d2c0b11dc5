// Heapsort of arrays (against std::sort) and stability of list_sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <cstddef>
#include <tarvo/list_sort.h>
#include <tarvo/sort.h>

using namespace tarvo;

namespace {

int compares;

int cmp_int(const void* a, const void* b)
{
	compares++;
	int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
	return (x > y) - (x < y);
}

template <size_t N>
struct blob {
	unsigned char key;
	unsigned char pad[N - 1];
};

template <size_t N>
int cmp_blob(const void* a, const void* b)
{
	return static_cast<const blob<N>*>(a)->key - static_cast<const blob<N>*>(b)->key;
}

TEST(Sort, SmallAndEmpty)
{
	int one[] = {3};
	compares = 0;
	sort(one, 0, sizeof(int), cmp_int, nullptr);
	sort(one, 1, sizeof(int), cmp_int, nullptr);
	sort(one, 5, 0, cmp_int, nullptr);
	EXPECT_EQ(compares, 0);
	int two[] = {2, 1};
	sort(two, 2, sizeof(int), cmp_int, nullptr);
	EXPECT_EQ(two[0], 1);
	EXPECT_EQ(two[1], 2);
	int three[] = {3, 1, 2};
	sort(three, 3, sizeof(int), cmp_int, nullptr);
	EXPECT_EQ(std::vector<int>(three, three + 3), (std::vector<int>{1, 2, 3}));
}

TEST(Sort, RandomAgainstStdSort)
{
	std::mt19937 rng(1);
	for (size_t n : {2u, 3u, 4u, 5u, 7u, 8u, 31u, 100u, 1000u, 4097u}) {
		for (int dup : {1000000, 5}) {
			std::vector<int> v(n);
			for (auto& x : v)
				x = static_cast<int>(rng() % dup);
			auto want = v;
			std::sort(want.begin(), want.end());
			sort(v.data(), n, sizeof(int), cmp_int, nullptr);
			ASSERT_EQ(v, want) << n;
		}
	}
}

// Element sizes that select 64-bit, 32-bit and byte swaps, at odd addresses.
template <size_t N>
void sort_blobs()
{
	std::mt19937 rng(N);
	std::vector<unsigned char> raw(1 + 200 * N);
	auto* arr = reinterpret_cast<blob<N>*>(raw.data() + 1);
	std::vector<unsigned char> keys(200);
	for (size_t i = 0; i < 200; i++) {
		keys[i] = static_cast<unsigned char>(rng());
		arr[i].key = keys[i];
		for (size_t j = 0; j < N - 1; j++)
			arr[i].pad[j] = static_cast<unsigned char>(keys[i] ^ j);
	}
	sort(arr, 200, N, cmp_blob<N>, nullptr);
	std::sort(keys.begin(), keys.end());
	for (size_t i = 0; i < 200; i++) {
		ASSERT_EQ(arr[i].key, keys[i]);
		for (size_t j = 0; j < N - 1; j++)
			ASSERT_EQ(arr[i].pad[j], static_cast<unsigned char>(keys[i] ^ j)) << N;
	}
}

TEST(Sort, ElementSizes)
{
	sort_blobs<6>();
	sort_blobs<12>();
	sort_blobs<24>();
	sort_blobs<1>();
}

int swaps;

void counting_swap(void* a, void* b, int size)
{
	swaps++;
	std::swap(*static_cast<int*>(a), *static_cast<int*>(b));
	EXPECT_EQ(size, static_cast<int>(sizeof(int)));
}

int cmp_desc_r(const void* a, const void* b, const void* priv)
{
	EXPECT_EQ(priv, &swaps);
	return cmp_int(b, a);
}

TEST(Sort, CallerSwapAndContext)
{
	std::vector<int> v = {5, 3, 9, 1, 7, 2, 8};
	swaps = 0;
	sort(v.data(), v.size(), sizeof(int), cmp_int, counting_swap);
	EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 5, 7, 8, 9}));
	EXPECT_GT(swaps, 0);
	sort_r(v.data(), v.size(), sizeof(int), cmp_desc_r, nullptr, &swaps);
	EXPECT_EQ(v, (std::vector<int>{9, 8, 7, 5, 3, 2, 1}));
}

struct item {
	int key;
	int seq;
	list_links link;
};

const item* item_of(const list_links* l)
{
	return reinterpret_cast<const item*>(reinterpret_cast<const char*>(l) - offsetof(item, link));
}

int self_calls;

int cmp_item(void* priv, const list_links* a, const list_links* b)
{
	if (a == b)
		self_calls++;
	const item* x = item_of(a);
	const item* y = item_of(b);
	return x->key - y->key;
}

std::vector<item> make_items(size_t n, int range, std::mt19937& rng)
{
	std::vector<item> v(n);
	for (size_t i = 0; i < n; i++) {
		v[i].key = static_cast<int>(rng() % range);
		v[i].seq = static_cast<int>(i);
	}
	return v;
}

TEST(ListSort, StableAndLinked)
{
	std::mt19937 rng(3);
	for (size_t n : {0u, 1u, 2u, 3u, 10u, 100u, 1000u, 5000u}) {
		auto items = make_items(n, 7, rng);
		LIST_HEAD(head);
		for (auto& it : items)
			list_add_tail(&it.link, &head);
		list_sort(nullptr, &head, cmp_item);

		std::vector<std::pair<int, int>> want;
		for (auto& it : items)
			want.emplace_back(it.key, it.seq);
		std::stable_sort(want.begin(), want.end(),
				 [](auto& a, auto& b) { return a.first < b.first; });

		size_t i = 0;
		const list_links* prev = &head;
		for (list_links* p = head.next; p != &head; p = p->next, i++) {
			ASSERT_EQ(p->prev, prev);
			const item* it = item_of(p);
			ASSERT_LT(i, want.size());
			ASSERT_EQ(it->key, want[i].first);
			ASSERT_EQ(it->seq, want[i].second) << "equal keys must keep their order";
			prev = p;
		}
		EXPECT_EQ(i, n);
		EXPECT_EQ(head.prev, prev);
	}
}

TEST(ListSort, YieldHookEvery256)
{
	// Everything but one element ends in one run appended in the last merge.
	std::vector<item> items(1 + 600);
	items[0].key = 1000;
	for (size_t i = 1; i < items.size(); i++)
		items[i].key = static_cast<int>(i);
	LIST_HEAD(head);
	for (size_t i = 1; i < items.size(); i++)
		list_add_tail(&items[i].link, &head);
	list_add_tail(&items[0].link, &head);
	self_calls = 0;
	list_sort(nullptr, &head, cmp_item);
	EXPECT_GE(self_calls, 1);
	EXPECT_LE(self_calls, 2);
	EXPECT_EQ(item_of(head.prev)->key, 1000);
}

} // namespace
