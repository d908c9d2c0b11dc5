// The decompression window [output, output + init_size) against the boot
// objects a loader placed in memory: the window is overwritten by the
// image's copy and the kernel, so none of them may lie in it.
#pragma once

#include <tarvo/types.h>

#include "../bootparam.h"

namespace tarvo::boot {

enum class window_fault : u32 {
	none = 0,
	boot_params,
	cmdline,
	initrd,
	setup_data,
	setup_data_chain, // the chain does not end within the record limit
};

// A chain longer than this is taken for a loop.
constexpr unsigned SETUP_DATA_MAX_RECORDS = 256;

// Calls fn(address, bytes) for each setup_data record; false when the chain
// does not end within SETUP_DATA_MAX_RECORDS records.
template <typename F>
bool for_each_setup_data(const boot_params* bp, F fn);

window_fault find_window_fault(const boot_params* bp, u64 start, u64 end);
const char* window_fault_message(window_fault fault);

} // namespace tarvo::boot

#include "phys.h"

namespace tarvo::boot {

template <typename F>
bool for_each_setup_data(const boot_params* bp, F fn)
{
	u64 pa = bp->hdr.setup_data;
	for (unsigned n = 0; pa; n++) {
		if (n == SETUP_DATA_MAX_RECORDS)
			return false;
		const setup_data* sd = phys<const setup_data>(pa);
		fn(pa, sizeof(setup_data) + u64(sd->len));
		pa = sd->next;
	}
	return true;
}

} // namespace tarvo::boot
