// What the page-cache files share among themselves.
#pragma once

#include <tarvo/pagemap.h>

namespace tarvo {

struct fault_request;

// Releases the lock a fault runs under (mmap_lock held for reading).
void fault_release_lock(fault_request* fr);

// Under the index lock: the index (xarray) walk state's slot is cleared and
// the folio is unaccounted.
void filemap_leave_stats(address_space* mapping, folio* f);

// Clears the value entries of a batch from the index (truncation), under
// the index lock.
void filemap_clear_values(address_space* mapping, folio_batch* b, const unsigned long* indices);

// A folio that may have left its mapping: true when it still belongs there.
inline bool folio_still_in(const folio* f, const address_space* mapping) { return folio_cache_mapping(f) == mapping; }

} // namespace tarvo
