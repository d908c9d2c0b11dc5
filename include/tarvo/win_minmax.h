// Running minimum or maximum of a measurement over a sliding time window,
// in constant space: the best sample in the window and two later
// candidates that take over as the best ages out. Time differences are
// unsigned 32-bit, safe across wrap-around.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct minmax_sample {
	u32 t;
	u32 v;
};

struct minmax {
	minmax_sample s[3]; // best, second, third
};

inline u32 minmax_get(const minmax* m) { return m->s[0].v; }

inline u32 minmax_reset(minmax* m, u32 t, u32 meas)
{
	minmax_sample val = { t, meas };
	m->s[2] = m->s[1] = m->s[0] = val;
	return m->s[0].v;
}

u32 minmax_running_max(minmax* m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(minmax* m, u32 win, u32 t, u32 meas);

} // namespace tarvo
