// kernfs's caches and lock table are made once per process, by whichever
// fixture of the binary comes first: start-up allocates them anew each time.
#pragma once

#include <tarvo/kernfs.h>
#include <tarvo/radix-tree.h>

inline void kernfs_host_start()
{
	static bool started = (tarvo::radix_tree_cache_init(), tarvo::kernfs_start_up(), true);
	(void)started;
}
