// The interval tree of memory-type records for non-RAM ranges, with the
// conflict rules: overlapping reservations must agree on their mode.
#include <asm/memtype.h>
#include <tarvo/container_of.h>
#include <tarvo/errno.h>
#include <tarvo/err.h>
#include <tarvo/printk.h>
#include <tarvo/sched.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/seq_buf.h>
#include <tarvo/spinlock.h>

namespace tarvo {

namespace {

// Guards the tree; the helpers below run with it held.
DEFINE_SPINLOCK(memtype_records_lock);
rb_tree_root_cached memtype_root;

memtype* record_of(interval_node* n) { return n ? container_of(n, memtype, node) : nullptr; }

memtype* first_overlap(u64 start, u64 end)
{
	return record_of(interval_tree_iter_first(&memtype_root, start, end - 1));
}

memtype* next_overlap(memtype* m, u64 start, u64 end)
{
	return record_of(interval_tree_iter_next(&m->node, start, end - 1));
}

int conflict(u64 start, u64 end, page_cache_mode found, const memtype* other)
{
	task_struct* t = get_current();
	pr_info("x86/PAT: %s:%d conflicting memory types %llx-%llx %s<->%s\n", t->command_name, t->pid,
		static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), cattr_name(found),
		cattr_name(other->type));
	return -EBUSY;
}

// Every record overlapping [start, end) must have one mode; without an
// out pointer that mode must also be the requested one.
int check_conflict(u64 start, u64 end, page_cache_mode req, page_cache_mode* type)
{
	memtype* m = first_overlap(start, end);
	if (!m) {
		if (type)
			*type = req;
		return 0;
	}
	if (m->type != req && !type)
		return conflict(start, end, req, m);
	if (pat_verbose)
		pr_info("x86/PAT: Overlap at 0x%llx-0x%llx\n", static_cast<unsigned long long>(memtype_start(m)),
			static_cast<unsigned long long>(m->end));
	page_cache_mode found = m->type;
	for (m = next_overlap(m, start, end); m; m = next_overlap(m, start, end))
		if (m->type != found)
			return conflict(start, end, found, m);
	if (type)
		*type = found;
	return 0;
}

} // namespace

int memtype_tree_insert(memtype* entry, page_cache_mode* type)
{
	SpinGuard guard(memtype_records_lock);
	page_cache_mode found;
	int err = check_conflict(memtype_start(entry), entry->end, entry->type, type ? &found : nullptr);
	if (err)
		return err;
	if (type)
		*type = entry->type = found;
	entry->node.last = entry->end - 1;
	interval_tree_insert(&entry->node, &memtype_root);
	return 0;
}

memtype* memtype_tree_erase(u64 start, u64 end)
{
	SpinGuard guard(memtype_records_lock);
	memtype* shorten = nullptr;
	for (memtype* m = first_overlap(start, end); m; m = next_overlap(m, start, end)) {
		if (memtype_start(m) == start && m->end == end) {
			interval_tree_remove(&m->node, &memtype_root);
			return m;
		}
		if (m->end == end && memtype_start(m) < start && !shorten)
			shorten = m;
	}
	if (!shorten)
		return ERR_PTR<memtype>(-EINVAL);
	interval_tree_remove(&shorten->node, &memtype_root);
	shorten->end = start;
	shorten->node.last = start - 1;
	interval_tree_insert(&shorten->node, &memtype_root);
	return nullptr;
}

bool memtype_tree_mode(u64 start, u64 end, page_cache_mode* mode)
{
	SpinGuard guard(memtype_records_lock);
	memtype* m = first_overlap(start, end);
	if (m)
		*mode = m->type;
	return m;
}

bool memtype_tree_copy_nth(memtype* out, unsigned int n)
{
	SpinGuard guard(memtype_records_lock);
	memtype* m = first_overlap(0, ~0ULL);
	for (unsigned int i = 0; m && i < n; i++)
		m = next_overlap(m, 0, ~0ULL);
	if (m)
		*out = *m;
	return m;
}

void memtype_list_show(seq_buf* s)
{
	seq_buf_printf(s, "PAT memtype list:\n");
	memtype m;
	for (unsigned int n = 0; memtype_tree_copy_nth(&m, n); n++)
		seq_buf_printf(s, "PAT: [mem 0x%016llx-0x%016llx] %s\n",
			       static_cast<unsigned long long>(memtype_start(&m)),
			       static_cast<unsigned long long>(m.end), cattr_name(m.type));
}

} // namespace tarvo
