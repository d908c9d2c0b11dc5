// Shared by the reverse-map walk files only.
#pragma once

#include <tarvo/rmap.h>

namespace tarvo {

// Offers one area to the walk's callbacks; false when the walk is to stop.
bool rmap_walk_visit(page* p, vm_area_struct* area, unsigned long address, rmap_walk_request* req);
// The file side of the walks (the mapping's area-tree lock already held when locked).
void file_page_walk(page* p, rmap_walk_request* req, bool locked);

} // namespace tarvo
