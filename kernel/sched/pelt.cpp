// Load tracking: the decay arithmetic and the fair-class owners.
#include "fair.h"
#include "pelt.h"

namespace tarvo {

// y^n x 2^32 rounded down, y^32 = 1/2 (entry 0 is 2^32 - 1).
static constexpr u32 decay_factors[32] = {
	0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
	0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
	0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
	0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a, 0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

constexpr u64 PELT_HALFLIFE = 32;
constexpr u64 PELT_DECAY_LIMIT = 2016; // 63 half-lives: everything has decayed away
constexpr u32 PELT_PERIOD = 1024;

u64 pelt_decay(u64 value, u64 n)
{
	if (n > PELT_DECAY_LIMIT)
		return 0;
	if (n >= PELT_HALFLIFE) {
		value >>= n / PELT_HALFLIFE;
		n %= PELT_HALFLIFE;
	}
	return static_cast<u64>((static_cast<unsigned __int128>(value) * decay_factors[n]) >> 32);
}

u32 pelt_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1 = static_cast<u32>(pelt_decay(d1, periods));
	u32 c2 = static_cast<u32>(PELT_MAX_SUM - pelt_decay(PELT_MAX_SUM, periods) - PELT_PERIOD);
	return c1 + c2 + d3;
}

int pelt_accumulate(u64 now, load_track* t, unsigned long load, unsigned long runnable, int running)
{
	s64 elapsed = static_cast<s64>(now - t->stamp);
	if (elapsed < 0) {
		// The clock went backwards: start again from here.
		t->stamp = now;
		return 0;
	}
	u64 delta = static_cast<u64>(elapsed) >> 10;
	if (!delta)
		return 0;
	t->stamp += delta << 10;
	if (!load)
		runnable = running = 0;

	u64 contrib = delta;
	delta += t->period_part;
	u64 periods = delta / PELT_PERIOD;
	if (periods) {
		t->load_acc = pelt_decay(t->load_acc, periods);
		t->runnable_acc = pelt_decay(t->runnable_acc, periods);
		t->util_acc = static_cast<u32>(pelt_decay(t->util_acc, periods));
		delta %= PELT_PERIOD;
		if (load)
			contrib = pelt_segments(periods, PELT_PERIOD - t->period_part, static_cast<u32>(delta));
	}
	t->period_part = static_cast<u32>(delta);

	t->load_acc += load * contrib;
	t->runnable_acc += runnable * contrib * 1024;
	if (running)
		t->util_acc += static_cast<u32>(contrib * 1024);
	return periods ? 1 : 0;
}

void pelt_finish(load_track* t, unsigned long weight)
{
	u32 divider = pelt_divider(t);
	t->load_mean = static_cast<unsigned long>(weight * t->load_acc / divider);
	t->runnable_mean = static_cast<unsigned long>(t->runnable_acc / divider);
	t->util_mean = t->util_acc / divider;
}

int pelt_update_blocked_entity(u64 now, fair_entity* e)
{
	if (!pelt_accumulate(now, &e->track, 0, 0, 0))
		return 0;
	pelt_finish(&e->track, fair_unscaled_weight(e->load.weight));
	return 1;
}

int pelt_update_entity(u64 now, fair_rq* q, fair_entity* e)
{
	unsigned long queued = e->queued ? 1 : 0;
	unsigned long runnable = e->queued && !e->delayed ? 1 : 0;
	int running = q->curr == e ? 1 : 0;
	if (!pelt_accumulate(now, &e->track, queued, runnable, running))
		return 0;
	pelt_finish(&e->track, fair_unscaled_weight(e->load.weight));
	e->track.util_estimate &= ~UTIL_EST_UNCHANGED;
	return 1;
}

int pelt_update_fair_rq(u64 now, fair_rq* q)
{
	unsigned long load = fair_unscaled_weight(q->load.weight);
	unsigned long runnable = q->nr_tasks - q->nr_delayed;
	int running = q->curr ? 1 : 0;
	if (!pelt_accumulate(now, &q->track, load, runnable, running))
		return 0;
	pelt_finish(&q->track, 1);
	return 1;
}

} // namespace tarvo
