// The LRU vector operations shared by the add path and the release path.
#pragma once

#include <tarvo/folio_batch.h>

namespace tarvo {

// Under vector_lock: link a folio on (unlink it from) the list of its kind,
// updating the zone and node counters of that kind.
void lru_vector_add_folio(lru_vector* v, folio* f);
void lru_vector_add_folio_tail(lru_vector* v, folio* f);
void lru_vector_del_folio(lru_vector* v, folio* f);

} // namespace tarvo
