// The NTP clock discipline: the phase- and frequency-locked loops that
// steer the length of a tick, the slew of the old adjtime call, and
// leap-second insertion and deletion. Timekeeping reads the tick length on
// every advance and runs the per-second step when a wall second completes.
//
// The state is guarded by the timekeeping writer lock and sequence.
#include "ntp_internal.h"

#include <tarvo/errno.h>
#include <tarvo/init.h>
#include <tarvo/kstrtox.h>
#include <tarvo/printk.h>

namespace tarvo {

namespace {

constexpr long MAXPHASE = 500000000;	   // ns
constexpr s64 MAXFREQ_SCALED = 500000LL << NTP_SCALE_SHIFT; // ns/s, scaled
constexpr long MAXTC = 10;
constexpr long NTP_PHASE_LIMIT = 16000000; // us
constexpr long MAXTAI = 100000;
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr long MINSEC = 256;
constexpr long MAXSEC = 2048;
constexpr long MAXERROR_GROWTH = 500; // us per second
constexpr long SLEW_STEP = 500;	      // us per second
constexpr long PPM_SCALE = 65536000;  // ppm << 16 into ns << 32 per second
constexpr long USER_TICK_USEC = 10000;

struct ntp_state {
	long tick_usec = USER_TICK_USEC;
	u64 tick_length;
	u64 tick_length_base;
	unsigned long tick_nsec;
	int time_state = TIME_OK;
	int time_status = STA_UNSYNC;
	s64 time_offset;
	long time_constant = 2;
	long time_maxerror = NTP_PHASE_LIMIT;
	long time_esterror = NTP_PHASE_LIMIT;
	s64 time_freq;
	time64_t time_reftime;
	long time_adjust;
	s64 ntp_tick_adj;
	time64_t time_next_leap_second = TIME64_MAX;
};

constinit ntp_state ntp{};

void ntp_recompute_tick_length()
{
	u64 second_length = (static_cast<u64>(ntp.tick_usec) * NSEC_PER_USEC * 100) << NTP_SCALE_SHIFT;
	second_length += static_cast<u64>(ntp.ntp_tick_adj);
	second_length += static_cast<u64>(ntp.time_freq);
	ntp.tick_nsec = static_cast<unsigned long>(second_length / (100ULL << NTP_SCALE_SHIFT));
	u64 new_base = second_length / 100;
	// The per-second corrections made on top of the old base stay.
	ntp.tick_length += new_base - ntp.tick_length_base;
	ntp.tick_length_base = new_base;
}

// An arithmetic shift that treats negative values symmetrically.
s64 shift_right(s64 value, int shift)
{
	return value < 0 ? -((-value) >> shift) : value >> shift;
}

s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	ntp.time_status &= ~STA_MODE;
	if (secs < MINSEC)
		return 0;
	if (!(ntp.time_status & STA_FLL) && secs <= MAXSEC)
		return 0;
	ntp.time_status |= STA_MODE;
	return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

void ntp_apply_offset(long offset, time64_t now_secs)
{
	if (!(ntp.time_status & STA_PLL))
		return;
	if (!(ntp.time_status & STA_NANO)) {
		if (offset > static_cast<long>(USEC_PER_SEC))
			offset = USEC_PER_SEC;
		if (offset < -static_cast<long>(USEC_PER_SEC))
			offset = -USEC_PER_SEC;
		offset *= NSEC_PER_USEC;
	}
	if (offset > MAXPHASE)
		offset = MAXPHASE;
	if (offset < -MAXPHASE)
		offset = -MAXPHASE;

	long secs = static_cast<long>(now_secs - ntp.time_reftime);
	if (ntp.time_status & STA_FREQHOLD)
		secs = 0;
	ntp.time_reftime = now_secs;

	s64 offset64 = offset;
	s64 freq_adj = ntp_update_offset_fll(offset64, secs);
	// The PLL integrates over at most 2^(3 + time constant) seconds.
	long max_secs = 1L << (SHIFT_PLL + 1 + ntp.time_constant);
	if (secs > max_secs)
		secs = max_secs;
	freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + ntp.time_constant));
	freq_adj += ntp.time_freq;
	if (freq_adj > MAXFREQ_SCALED)
		freq_adj = MAXFREQ_SCALED;
	if (freq_adj < -MAXFREQ_SCALED)
		freq_adj = -MAXFREQ_SCALED;
	ntp.time_freq = freq_adj;
	ntp.time_offset = (offset64 << NTP_SCALE_SHIFT) / 100;
}

} // namespace

void ntp_clear_state()
{
	ntp.time_adjust = 0;
	ntp.time_status |= STA_UNSYNC;
	ntp.time_maxerror = NTP_PHASE_LIMIT;
	ntp.time_esterror = NTP_PHASE_LIMIT;
	ntp_recompute_tick_length();
	ntp.tick_length = ntp.tick_length_base;
	ntp.time_offset = 0;
	ntp.time_next_leap_second = TIME64_MAX;
}

void ntp_start() { ntp_clear_state(); }

u64 ntp_current_tick_length() { return ntp.tick_length; }

ktime_t ntp_next_leap_time()
{
	if (ntp.time_state == TIME_INS && (ntp.time_status & STA_INS)) {
		if (ntp.time_next_leap_second > KTIME_SEC_MAX - 1)
			return KTIME_MAX;
		return ntp.time_next_leap_second * NSEC_PER_SEC;
	}
	return KTIME_MAX;
}

int ntp_second_step(time64_t secs)
{
	int leap = 0;
	constexpr time64_t day = 86400;
	switch (ntp.time_state) {
	case TIME_OK:
		if (ntp.time_status & STA_INS) {
			ntp.time_state = TIME_INS;
			ntp.time_next_leap_second = secs + day - secs % day;
		} else if (ntp.time_status & STA_DEL) {
			ntp.time_state = TIME_DEL;
			ntp.time_next_leap_second = secs + day - (secs + 1) % day;
		}
		break;
	case TIME_INS:
		if (!(ntp.time_status & STA_INS)) {
			ntp.time_next_leap_second = TIME64_MAX;
			ntp.time_state = TIME_OK;
		} else if (secs == ntp.time_next_leap_second) {
			leap = -1;
			ntp.time_state = TIME_OOP;
			pr_notice("Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(ntp.time_status & STA_DEL)) {
			ntp.time_next_leap_second = TIME64_MAX;
			ntp.time_state = TIME_OK;
		} else if (secs == ntp.time_next_leap_second) {
			leap = 1;
			ntp.time_next_leap_second = TIME64_MAX;
			ntp.time_state = TIME_WAIT;
			pr_notice("Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		ntp.time_next_leap_second = TIME64_MAX;
		ntp.time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(ntp.time_status & (STA_INS | STA_DEL)))
			ntp.time_state = TIME_OK;
		break;
	}

	ntp.time_maxerror += MAXERROR_GROWTH;
	if (ntp.time_maxerror > NTP_PHASE_LIMIT) {
		ntp.time_maxerror = NTP_PHASE_LIMIT;
		ntp.time_status |= STA_UNSYNC;
	}

	// The phase correction of this second.
	ntp.tick_length = ntp.tick_length_base;
	s64 delta = shift_right(ntp.time_offset, SHIFT_PLL + static_cast<int>(ntp.time_constant));
	ntp.time_offset -= delta;
	ntp.tick_length += static_cast<u64>(delta);

	// The adjtime slew: 500 us per second.
	if (ntp.time_adjust) {
		if (ntp.time_adjust > SLEW_STEP) {
			ntp.time_adjust -= SLEW_STEP;
			ntp.tick_length += static_cast<u64>(SLEW_STEP * NSEC_PER_USEC / 100) << NTP_SCALE_SHIFT;
		} else if (ntp.time_adjust < -SLEW_STEP) {
			ntp.time_adjust += SLEW_STEP;
			ntp.tick_length -= static_cast<u64>(SLEW_STEP * NSEC_PER_USEC / 100) << NTP_SCALE_SHIFT;
		} else {
			ntp.tick_length += static_cast<u64>(static_cast<s64>(ntp.time_adjust) * NSEC_PER_USEC / 100)
					   << NTP_SCALE_SHIFT;
			ntp.time_adjust = 0;
		}
	}
	return leap;
}

int ntp_adjtimex_core(timex* txc, const timespec64* ts, s32* time_tai)
{
	if (txc->modes & ADJ_ADJTIME) {
		long save_adjust = ntp.time_adjust;
		if (!(txc->modes & ADJ_OFFSET_READONLY)) {
			ntp.time_adjust = static_cast<long>(txc->offset);
			ntp_recompute_tick_length();
		}
		txc->offset = save_adjust;
	} else if (txc->modes) {
		if (txc->modes & ADJ_STATUS) {
			if ((ntp.time_status & STA_PLL) && !(txc->status & STA_PLL)) {
				ntp.time_state = TIME_OK;
				ntp.time_status = STA_UNSYNC;
				ntp.time_next_leap_second = TIME64_MAX;
			}
			if (!(ntp.time_status & STA_PLL) && (txc->status & STA_PLL))
				ntp.time_reftime = ts->tv_sec;
			ntp.time_status &= STA_RONLY;
			ntp.time_status |= txc->status & ~STA_RONLY;
		}
		if (txc->modes & ADJ_NANO)
			ntp.time_status |= STA_NANO;
		if (txc->modes & ADJ_MICRO)
			ntp.time_status &= ~STA_NANO;
		if (txc->modes & ADJ_FREQUENCY) {
			s64 freq = txc->freq * PPM_SCALE;
			ntp.time_freq = freq > MAXFREQ_SCALED ? MAXFREQ_SCALED : freq < -MAXFREQ_SCALED ? -MAXFREQ_SCALED : freq;
		}
		if (txc->modes & ADJ_MAXERROR)
			ntp.time_maxerror = static_cast<long>(
				txc->maxerror < 0 ? 0 : txc->maxerror > NTP_PHASE_LIMIT ? NTP_PHASE_LIMIT : txc->maxerror);
		if (txc->modes & ADJ_ESTERROR)
			ntp.time_esterror = static_cast<long>(
				txc->esterror < 0 ? 0 : txc->esterror > NTP_PHASE_LIMIT ? NTP_PHASE_LIMIT : txc->esterror);
		if (txc->modes & ADJ_TIMECONST) {
			long tc = static_cast<long>(txc->constant < 0 ? 0 : txc->constant > MAXTC ? MAXTC : txc->constant);
			if (!(ntp.time_status & STA_NANO))
				tc += 4;
			ntp.time_constant = tc > MAXTC ? MAXTC : tc;
		}
		if ((txc->modes & ADJ_TAI) && txc->constant >= 0 && txc->constant <= MAXTAI)
			*time_tai = static_cast<s32>(txc->constant);
		if (txc->modes & ADJ_OFFSET)
			ntp_apply_offset(static_cast<long>(txc->offset), ts->tv_sec);
		if (txc->modes & ADJ_TICK)
			ntp.tick_usec = static_cast<long>(txc->tick);
		if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
			ntp_recompute_tick_length();
	}

	if (!(txc->modes & ADJ_ADJTIME)) {
		s64 offset = shift_right(ntp.time_offset * 100, NTP_SCALE_SHIFT);
		txc->offset = (ntp.time_status & STA_NANO) ? offset : offset / static_cast<s64>(NSEC_PER_USEC);
	}

	int result = ntp.time_state;
	if (ntp.time_status & (STA_UNSYNC | STA_CLOCKERR))
		result = TIME_ERROR;

	txc->freq = shift_right(shift_right(ntp.time_freq, 19) * 34359739LL, 32);
	txc->maxerror = ntp.time_maxerror;
	txc->esterror = ntp.time_esterror;
	txc->status = ntp.time_status;
	txc->constant = ntp.time_constant;
	txc->precision = 1;
	txc->tolerance = MAXFREQ_SCALED / PPM_SCALE;
	txc->tick = ntp.tick_usec;
	txc->tai = *time_tai;
	txc->ppsfreq = txc->jitter = txc->shift = 0;
	txc->stabil = txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
	txc->time.tv_sec = ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(ntp.time_status & STA_NANO))
		txc->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

	// Inside a leap second, report it as such.
	if (ts->tv_sec >= ntp.time_next_leap_second) {
		if (ntp.time_state == TIME_INS && (ntp.time_status & STA_INS)) {
			result = TIME_OOP;
			txc->tai++;
			txc->time.tv_sec--;
		}
		if (ntp.time_state == TIME_DEL && (ntp.time_status & STA_DEL)) {
			result = TIME_WAIT;
			txc->tai--;
			txc->time.tv_sec++;
		}
		if (ntp.time_state == TIME_OOP && ts->tv_sec == ntp.time_next_leap_second)
			result = TIME_WAIT;
	}
	return result;
}

// "ntp_tick_adj=": a constant frequency bias in ns per second.
static int ntp_tick_adj_setup(char* str)
{
	long long value;
	if (str && !kstrtoll(str, 0, &value))
		ntp.ntp_tick_adj = value << NTP_SCALE_SHIFT;
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

} // namespace tarvo
