#include "tree_test_support.h"

#include <mutex>

#include <tarvo/maple_tree.h>

namespace trees_test {

void create_node_caches()
{
	static std::once_flag once;
	std::call_once(once, [] {
		tarvo::radix_tree_cache_init();
		tarvo::maple_tree_cache_init();
	});
}

} // namespace trees_test
