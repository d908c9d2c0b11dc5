// Windowed running min/max estimators.
#include <tarvo/win_minmax.h>

namespace tarvo {

namespace {

// Ages the three samples once a new one has been placed.
u32 minmax_subwin_update(minmax* m, u32 win, const minmax_sample* val)
{
	u32 dt = val->t - m->s[0].t;
	if (dt > win) {
		// The best is out of the window: the candidates move up.
		m->s[0] = m->s[1];
		m->s[1] = m->s[2];
		m->s[2] = *val;
		if (val->t - m->s[0].t > win) {
			m->s[0] = m->s[1];
			m->s[1] = m->s[2];
			m->s[2] = *val;
		}
	} else if (m->s[1].t == m->s[0].t && dt > (win >> 2)) {
		// A quarter of the window passed with no second choice.
		m->s[2] = m->s[1] = *val;
	} else if (m->s[2].t == m->s[1].t && dt > (win >> 1)) {
		// Half the window passed with no third choice.
		m->s[2] = *val;
	}
	return m->s[0].v;
}

template <typename Better>
u32 running(minmax* m, u32 win, u32 t, u32 meas, Better at_least_as_good)
{
	minmax_sample val = { t, meas };
	if (at_least_as_good(val.v, m->s[0].v) || val.t - m->s[2].t > win)
		return minmax_reset(m, t, meas);
	if (at_least_as_good(val.v, m->s[1].v))
		m->s[2] = m->s[1] = val;
	else if (at_least_as_good(val.v, m->s[2].v))
		m->s[2] = val;
	return minmax_subwin_update(m, win, &val);
}

} // namespace

u32 minmax_running_max(minmax* m, u32 win, u32 t, u32 meas)
{
	return running(m, win, t, meas, [](u32 a, u32 b) { return a >= b; });
}

u32 minmax_running_min(minmax* m, u32 win, u32 t, u32 meas)
{
	return running(m, win, t, meas, [](u32 a, u32 b) { return a <= b; });
}

} // namespace tarvo
