// What the range allocator's tests see of its seams: the TLB flushes it
// asked for, the purges of fragmented blocks (one per full purge), and the
// pages the purge notifier chain reports freed, and the failure reports.
#pragma once

#include <utility>
#include <vector>

namespace vmalloc_host {

extern std::vector<std::pair<unsigned long, unsigned long>> flushes;
extern int full_purges;
extern unsigned long notifier_frees;
extern int failure_reports;

} // namespace vmalloc_host
