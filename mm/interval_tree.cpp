// The interval trees of areas by page offset: a record's chains (keyed by
// their area) and a file's areas, and the linking of areas into their
// file's tree.
#include <tarvo/fs/file.h>
#include <tarvo/fs_mapping.h>
#include <tarvo/interval_tree_generic.h>
#include <tarvo/rmap.h>

namespace tarvo {

namespace {

unsigned long area_last_offset(const vm_area_struct* a) { return a->page_offset + vma_pages(a) - 1; }

struct chain_interval {
	using Node = anon_vma_chain;
	using Value = unsigned long;
	static anon_vma_chain* of(rb_tree_node* rb) { return rb_entry(rb, anon_vma_chain, tree_node); }
	static rb_tree_node* rb(anon_vma_chain* c) { return &c->tree_node; }
	static unsigned long start(const anon_vma_chain* c) { return c->area->page_offset; }
	static unsigned long compute(const anon_vma_chain* c) { return area_last_offset(c->area); }
	static unsigned long& cached(anon_vma_chain* c) { return c->max_last_offset; }
};

struct area_interval {
	using Node = vm_area_struct;
	using Value = unsigned long;
	static vm_area_struct* of(rb_tree_node* rb) { return rb_entry(rb, vm_area_struct, file_tree_node); }
	static rb_tree_node* rb(vm_area_struct* a) { return &a->file_tree_node; }
	static unsigned long start(const vm_area_struct* a) { return a->page_offset; }
	static unsigned long compute(const vm_area_struct* a) { return area_last_offset(a); }
	static unsigned long& cached(vm_area_struct* a) { return a->max_last_offset; }
};

using chain_tree = interval_tree_of<chain_interval>;
using area_tree = interval_tree_of<area_interval>;

} // namespace

void anon_chain_tree_insert(anon_vma_chain* c, rb_tree_root_cached* root) { chain_tree::insert(c, root); }
void anon_chain_tree_remove(anon_vma_chain* c, rb_tree_root_cached* root) { chain_tree::remove(c, root); }

anon_vma_chain* anon_chain_tree_first(rb_tree_root_cached* root, unsigned long first, unsigned long last)
{
	return chain_tree::first(root, first, last);
}

anon_vma_chain* anon_chain_tree_next(anon_vma_chain* c, unsigned long first, unsigned long last)
{
	return chain_tree::next(c, first, last);
}

void file_area_tree_insert(vm_area_struct* area, rb_tree_root_cached* root) { area_tree::insert(area, root); }

void file_area_tree_insert_after(vm_area_struct* area, vm_area_struct* prev, rb_tree_root_cached* root)
{
	area_tree::insert_after(area, prev, root);
}

void file_area_tree_remove(vm_area_struct* area, rb_tree_root_cached* root) { area_tree::remove(area, root); }

vm_area_struct* file_area_tree_first(rb_tree_root_cached* root, unsigned long first, unsigned long last)
{
	return area_tree::first(root, first, last);
}

vm_area_struct* file_area_tree_next(vm_area_struct* area, unsigned long first, unsigned long last)
{
	return area_tree::next(area, first, last);
}

// ---- Areas in their file's tree -----------------------------------------------------------

address_space* area_file_mapping(const vm_area_struct* area)
{
	return area->backing ? area->backing->f_data_mapping : nullptr;
}

void area_file_link(vm_area_struct* area)
{
	address_space* m = area_file_mapping(area);
	if (!m || !RB_EMPTY_NODE(&area->file_tree_node))
		return;
	down_write(&m->i_mmap_rwsem);
	file_area_tree_insert(area, &m->mmap_tree);
	up_write(&m->i_mmap_rwsem);
}

void area_file_unlink(vm_area_struct* area)
{
	if (RB_EMPTY_NODE(&area->file_tree_node))
		return;
	address_space* m = area_file_mapping(area);
	down_write(&m->i_mmap_rwsem);
	file_area_tree_remove(area, &m->mmap_tree);
	RB_CLEAR_NODE(&area->file_tree_node);
	up_write(&m->i_mmap_rwsem);
}

} // namespace tarvo
