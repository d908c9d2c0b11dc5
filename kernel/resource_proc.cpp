// /proc/iomem and /proc/ioports: the trees in depth-first order, one line
// per range; addresses are shown only to an opener with the
// system-administration capability (everyone else sees zeros).
#include <tarvo/capability.h>
#include <tarvo/fs/file.h>
#include <tarvo/init.h>
#include <tarvo/ioport.h>
#include <tarvo/proc_fs.h>
#include <tarvo/seq_file.h>

namespace tarvo {

struct resource_seq_state {
	resource_range copy;
	int depth;
};

static resource_range* seq_root(seq_file* m)
{
	return static_cast<resource_range*>(proc_entry_data(file_inode(m->sf_file)));
}

static void* resource_seq_start(seq_file* m, s64* pos)
{
	auto* st = static_cast<resource_seq_state*>(m->sf_private);
	return resource_tree_nth(seq_root(m), static_cast<size_t>(*pos), &st->copy, &st->depth) ? st : nullptr;
}

static void* resource_seq_next(seq_file* m, void*, s64* pos)
{
	++*pos;
	return resource_seq_start(m, pos);
}

static void resource_seq_stop(seq_file*, void*) {}

static int resource_seq_show(seq_file* m, void* v)
{
	auto* st = static_cast<resource_seq_state*>(v);
	const bool privileged = cap_check(m->sf_file->f_opener_cred, CAP_SYS_ADMIN) == 0;
	char line[160];
	(void)resource_tree_line(line, sizeof(line), seq_root(m), &st->copy, st->depth, privileged);
	seq_puts(m, line);
	return 0;
}

static const seq_operations resource_seq_ops = {resource_seq_start, resource_seq_stop, resource_seq_next,
						resource_seq_show};

static int __init resource_proc_init()
{
	(void)proc_create_seq_private("ioports", 0444, nullptr, &resource_seq_ops, sizeof(resource_seq_state),
				      &ioport_resource);
	(void)proc_create_seq_private("iomem", 0444, nullptr, &resource_seq_ops, sizeof(resource_seq_state),
				      &iomem_resource);
	return 0;
}
device_initcall(resource_proc_init);

} // namespace tarvo
