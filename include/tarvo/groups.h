// Supplementary groups: a counted list of group ids, sorted ascending once
// installed in credentials, shared by every record that copies it and
// never changed after installation (a change installs a new list).
#pragma once

#include <tarvo/cred.h>
#include <tarvo/refcount.h>
#include <tarvo/types.h>

namespace tarvo {

constexpr int NGROUPS_MAX = 65536;

struct group_info {
	refcount_t usage;
	int ngroups;
	u32 gid[];
};

[[nodiscard]] group_info* groups_alloc(int count);
void groups_free(group_info* gi);
void groups_sort(group_info* gi);

inline group_info* get_group_info(group_info* gi)
{
	refcount_inc(&gi->usage);
	return gi;
}

inline void put_group_info(group_info* gi)
{
	if (gi && refcount_dec_and_test(&gi->usage))
		groups_free(gi);
}

// Drops the record's old list and installs gi with a reference of its own.
void set_groups(cred* c, group_info* gi);
[[nodiscard]] int set_current_groups(group_info* gi);

// Membership by halving the sorted list; a null list has no members.
[[nodiscard]] inline bool group_list_contains(const group_info* gi, u32 gid)
{
	if (!gi)
		return false;
	unsigned int left = 0, right = static_cast<unsigned int>(gi->ngroups);
	while (left < right) {
		unsigned int middle = (left + right) / 2;
		if (gid > gi->gid[middle])
			left = middle + 1;
		else if (gid < gi->gid[middle])
			right = middle;
		else
			return true;
	}
	return false;
}

// The caller's file-system (in_group_p) or effective (in_egroup_p) group,
// or one of its supplementary groups.
[[nodiscard]] inline bool in_group_p(u32 gid)
{
	const cred* c = current_cred();
	return gid == c->fsgid || group_list_contains(c->group_info, gid);
}

[[nodiscard]] inline bool in_egroup_p(u32 gid)
{
	const cred* c = current_cred();
	return gid == c->egid || group_list_contains(c->group_info, gid);
}

} // namespace tarvo
