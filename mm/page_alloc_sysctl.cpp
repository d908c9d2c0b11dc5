// The page allocator's "vm" files: the minimum free memory, the watermark
// gap and boost, the per-CPU list limit and the lower zones' reserves.
// Writes that change a derived number recompute it at once. The first
// computation of those numbers runs here too, as an early initcall.
#include <tarvo/init.h>
#include <tarvo/mm_init.h>
#include <tarvo/sysctl.h>

#include "internal.h"

namespace tarvo {

namespace {

// Parses into a copy and hands the value to the setting's own write, which
// checks its range and recomputes what depends on it.
template <int (*store)(int)>
int int_setting(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	if (!write)
		return proc_dointvec(e, write, buffer, length, pos);
	int value = *static_cast<const int*>(e->data);
	sysctl_table_entry parsed = *e;
	parsed.data = &value;
	int err = proc_dointvec_minmax(&parsed, write, buffer, length, pos);
	return err ? err : store(value);
}

// Every access, read or write, turns ratios below 1 into 0 and recomputes.
int lowmem_reserve_ratio_sysctl(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos)
{
	int err = proc_dointvec(e, write, buffer, length, pos);
	if (!err)
		lowmem_reserve_compute();
	return err;
}

const sysctl_table_entry page_alloc_sysctl_table[] = {
	{"min_free_kbytes", &min_free_kbytes, sizeof(int), 0644, int_setting<min_free_kbytes_write>, nullptr,
	 SYSCTL_ZERO, nullptr},
	{"watermark_boost_factor", &watermark_boost_factor, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, nullptr},
	{"watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644,
	 int_setting<watermark_scale_factor_write>, nullptr, SYSCTL_ONE, nullptr},
	{"percpu_pagelist_high_fraction", &percpu_pagelist_high_fraction, sizeof(int), 0644,
	 int_setting<percpu_pagelist_high_fraction_write>, nullptr, SYSCTL_ZERO, nullptr},
	{"lowmem_reserve_ratio", lowmem_reserve_ratio, sizeof(lowmem_reserve_ratio), 0644,
	 lowmem_reserve_ratio_sysctl},
};

// Until this runs every zone's watermarks and reserves are zero.
int __init watermarks_start()
{
	watermarks_init();
	return 0;
}
core_initcall(watermarks_start);

int __init page_alloc_sysctl_init()
{
	register_sysctl_init("vm", page_alloc_sysctl_table);
	return 0;
}
late_initcall(page_alloc_sysctl_init);

} // namespace

} // namespace tarvo
