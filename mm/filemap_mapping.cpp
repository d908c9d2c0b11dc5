// Set-up of a page-cache mapping record.
#include <tarvo/fs_mapping.h>
#include <tarvo/string.h>

namespace tarvo {

void mapping_init_once(address_space* m)
{
	memset(m, 0, sizeof(*m));
	xa_init_flags(&m->pages, MAPPING_PAGES_XA_FLAGS);
	__init_rwsem(&m->invalidate_lock, "&mapping->invalidate_lock", nullptr);
	__init_rwsem(&m->i_mmap_rwsem, "&mapping->i_mmap_rwsem", nullptr);
	m->mmap_tree = RB_ROOT_CACHED;
	spin_lock_init(&m->private_lock);
	INIT_LIST_HEAD(&m->private_list);
	m->alloc_flags = MAPPING_DEFAULT_GFP;
}

} // namespace tarvo
