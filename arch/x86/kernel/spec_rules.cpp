// The speculation-control requests of a task against the mitigation
// policy: what a get reports and which sets are allowed. Pure: host tests
// run it as it is.
#include <asm/spec_ctrl_task.h>
#include <tarvo/errno.h>

namespace tarvo {

namespace {

bool bit(unsigned long w, unsigned int n) { return (w >> n) & 1; }
void put(unsigned long* w, unsigned int n, bool on) { *w = on ? *w | (1UL << n) : *w & ~(1UL << n); }

bool user_mode_prctl(u32 mode) { return mode == 3 || mode == 4; }

long ssb_get(const spec_policy* p, unsigned long bits)
{
	switch (p->store_bypass_mode) {
	case 0: return p->bug_ssb ? PR_SPEC_ENABLE : PR_SPEC_NOT_AFFECTED;
	case 1: return PR_SPEC_DISABLE;
	default:
		if (bit(bits, SPEC_SSB_FORCE_DISABLE))
			return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
		if (bit(bits, SPEC_SSB_NOEXEC))
			return PR_SPEC_PRCTL | PR_SPEC_DISABLE_NOEXEC;
		if (bit(bits, SPEC_SSB_DISABLE))
			return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
		return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
	}
}

long ib_get(const spec_policy* p, unsigned long bits)
{
	if (!p->bug_spectre_v2)
		return PR_SPEC_NOT_AFFECTED;
	if (p->stibp_user_mode == 0 && p->ibpb_user_mode == 0)
		return PR_SPEC_ENABLE;
	if (user_mode_prctl(p->stibp_user_mode) || user_mode_prctl(p->ibpb_user_mode)) {
		if (bit(bits, SPEC_IB_FORCE_DISABLE))
			return PR_SPEC_PRCTL | PR_SPEC_FORCE_DISABLE;
		if (bit(bits, SPEC_IB_DISABLE))
			return PR_SPEC_PRCTL | PR_SPEC_DISABLE;
		return PR_SPEC_PRCTL | PR_SPEC_ENABLE;
	}
	if (p->ibpb_user_mode == 1 || p->stibp_user_mode == 1 || p->stibp_user_mode == 2)
		return PR_SPEC_DISABLE;
	return PR_SPEC_NOT_AFFECTED;
}

long ssb_set(const spec_policy* p, unsigned long ctrl, unsigned long* bits)
{
	if (p->store_bypass_mode != 2 && p->store_bypass_mode != 3)
		return -ENXIO;
	const bool forced = bit(*bits, SPEC_SSB_FORCE_DISABLE);
	switch (ctrl) {
	case PR_SPEC_ENABLE:
		if (forced)
			return -EPERM;
		put(bits, SPEC_SSB_DISABLE, false);
		put(bits, SPEC_SSB_NOEXEC, false);
		return 0;
	case PR_SPEC_DISABLE:
		put(bits, SPEC_SSB_DISABLE, true);
		put(bits, SPEC_SSB_NOEXEC, false);
		return 0;
	case PR_SPEC_FORCE_DISABLE:
		put(bits, SPEC_SSB_DISABLE, true);
		put(bits, SPEC_SSB_FORCE_DISABLE, true);
		put(bits, SPEC_SSB_NOEXEC, false);
		return 0;
	case PR_SPEC_DISABLE_NOEXEC:
		if (forced)
			return -EPERM;
		put(bits, SPEC_SSB_DISABLE, true);
		put(bits, SPEC_SSB_NOEXEC, true);
		return 0;
	default:
		return -ERANGE;
	}
}

long ib_set(const spec_policy* p, unsigned long ctrl, unsigned long* bits, bool* barrier)
{
	const bool none = p->stibp_user_mode == 0 && p->ibpb_user_mode == 0;
	const bool prctl = user_mode_prctl(p->stibp_user_mode) || user_mode_prctl(p->ibpb_user_mode);
	switch (ctrl) {
	case PR_SPEC_ENABLE:
		if (none)
			return 0;
		if (!prctl || bit(*bits, SPEC_IB_FORCE_DISABLE))
			return -EPERM;
		put(bits, SPEC_IB_DISABLE, false);
		return 0;
	case PR_SPEC_DISABLE:
	case PR_SPEC_FORCE_DISABLE:
		if (none)
			return -EPERM;
		if (!prctl)
			return 0;
		put(bits, SPEC_IB_DISABLE, true);
		if (ctrl == PR_SPEC_FORCE_DISABLE)
			put(bits, SPEC_IB_FORCE_DISABLE, true);
		*barrier = true;
		return 0;
	default:
		return -ERANGE;
	}
}

} // namespace

long spec_rule_get(const spec_policy* p, int which, unsigned long bits, bool l1d_flush)
{
	switch (which) {
	case PR_SPEC_STORE_BYPASS: return ssb_get(p, bits);
	case PR_SPEC_INDIRECT_BRANCH: return ib_get(p, bits);
	case PR_SPEC_L1D_FLUSH:
		if (!p->l1d_flush_switch)
			return PR_SPEC_FORCE_DISABLE;
		return PR_SPEC_PRCTL | (l1d_flush ? PR_SPEC_ENABLE : PR_SPEC_DISABLE);
	default: return -ENODEV;
	}
}

long spec_rule_set(const spec_policy* p, int which, unsigned long ctrl, unsigned long* bits, bool* l1d_flush,
		   bool* barrier)
{
	*barrier = false;
	switch (which) {
	case PR_SPEC_STORE_BYPASS: return ssb_set(p, ctrl, bits);
	case PR_SPEC_INDIRECT_BRANCH: return ib_set(p, ctrl, bits, barrier);
	case PR_SPEC_L1D_FLUSH:
		if (!p->l1d_flush_switch)
			return -EPERM;
		if (ctrl != PR_SPEC_ENABLE && ctrl != PR_SPEC_DISABLE)
			return -ERANGE;
		*l1d_flush = ctrl == PR_SPEC_ENABLE;
		return 0;
	default: return -ENODEV;
	}
}

} // namespace tarvo
