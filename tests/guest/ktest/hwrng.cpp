// The hardware random-source core with test sources: registration and
// the choice of the current source, the attribute files, /dev/hwrng's read
// loop, the feeding thread and unregistration while it sleeps.
#include <tarvo/hw_random.h>
#include <tarvo/jiffies.h>
#include <tarvo/sched.h>
#include <tarvo/string.h>

#include "../../../drivers/char/hw_random/hwrng_internal.h"
#include "ktest.h"

namespace tarvo {

namespace {

struct test_source {
	hwrng_source rng;
	int starts, stops;
	int reads; // read by the test while the thread counts
	bool empty; // gives no bytes
};

test_source* of(hwrng_source* rng) { return entry_of(rng, test_source, rng); }

int ts_start(hwrng_source* rng)
{
	of(rng)->starts++;
	return 0;
}
void ts_stop(hwrng_source* rng) { of(rng)->stops++; }

// 64 bytes: i for byte i.
int ts_read_bytes(hwrng_source* rng, void* buf, size_t max, bool)
{
	test_source* ts = of(rng);
	__atomic_add_fetch(&ts->reads, 1, __ATOMIC_RELAXED);
	if (ts->empty)
		return 0;
	for (size_t i = 0; i < max; i++)
		static_cast<u8*>(buf)[i] = static_cast<u8>(i);
	return static_cast<int>(max);
}

int ts_read_word(hwrng_source* rng, u32* out)
{
	__atomic_add_fetch(&of(rng)->reads, 1, __ATOMIC_RELAXED);
	*out = 0x04030201;
	return 4;
}

test_source make_source(const char* name, u16 quality, bool words)
{
	test_source ts{};
	ts.rng.source_name = name;
	ts.rng.start = ts_start;
	ts.rng.stop = ts_stop;
	if (words)
		ts.rng.read_word = ts_read_word;
	else
		ts.rng.read_bytes = ts_read_bytes;
	ts.rng.quality = quality;
	return ts;
}

alignas(4096) char page[4096];

const char* show(ssize_t (*fn)(char*))
{
	memset(page, 0, sizeof(page));
	ssize_t n = fn(page);
	return n < 0 ? "(error)" : page;
}

ssize_t store(ssize_t (*fn)(const char*, size_t), const char* text) { return fn(text, strlen(text)); }

bool wait_for_reads(test_source* ts, int at_least)
{
	for (int i = 0; i < 300 && __atomic_load_n(&ts->reads, __ATOMIC_RELAXED) < at_least; i++)
		schedule_timeout_uninterruptible(1);
	return ts->reads >= at_least;
}

} // namespace

KTEST(hwrng_registry_and_files)
{
	test_source a = make_source("ktest_a", 0, false);
	test_source b = make_source("ktest_b", 512, true);
	test_source a_again = make_source("ktest_a", 0, false);
	test_source no_read = make_source("ktest_none", 0, false);
	no_read.rng.read_bytes = nullptr;

	KEXPECT(hwrng_register(&no_read.rng) == -EINVAL);
	KEXPECT(hwrng_register(&a.rng) == 0);
	// No stated quality: the full ceiling. The first source is started
	// and becomes current.
	KEXPECT(a.rng.quality == 1024);
	KEXPECT(a.starts == 1);
	KEXPECT(strcmp(show(hwrng_current_show), "ktest_a\n") == 0);
	KEXPECT(strcmp(show(hwrng_quality_show), "1024\n") == 0);
	KEXPECT(hwrng_register(&a_again.rng) == -EEXIST);
	KEXPECT(hwrng_register(&b.rng) == 0);
	KEXPECT(b.starts == 0); // a lower quality does not take over
	KEXPECT(strcmp(show(hwrng_available_show), "ktest_a ktest_b none\n") == 0);
	KEXPECT(strcmp(show(hwrng_selected_show), "0\n") == 0);

	// The user's choice.
	KEXPECT(store(hwrng_current_store, "ktest_b\n") == 8);
	KEXPECT(strcmp(show(hwrng_current_show), "ktest_b\n") == 0);
	KEXPECT(strcmp(show(hwrng_selected_show), "1\n") == 0);
	KEXPECT(b.starts == 1);
	// A name no source has is refused and changes nothing.
	KEXPECT(store(hwrng_current_store, "nosuch\n") == -ENODEV);
	KEXPECT(strcmp(show(hwrng_current_show), "ktest_b\n") == 0);
	// Word sources give 4 bytes a read.
	char out[128];
	KEXPECT(hwrng_read_out(out, 8, false, false) == 8);
	KEXPECT(memcmp(out, "\x01\x02\x03\x04\x01\x02\x03\x04", 8) == 0);
	// An empty write goes back to the best source.
	KEXPECT(store(hwrng_current_store, "\n") == 1);
	KEXPECT(strcmp(show(hwrng_current_show), "ktest_a\n") == 0);
	KEXPECT(strcmp(show(hwrng_selected_show), "0\n") == 0);

	// Quality writes.
	KEXPECT(store(hwrng_quality_store, "5") == -EINVAL);
	KEXPECT(store(hwrng_quality_store, "1025\n") == -EINVAL);
	KEXPECT(store(hwrng_quality_store, "x1\n") == -EINVAL);
	KEXPECT(store(hwrng_quality_store, "512\n") == 4);
	KEXPECT(strcmp(show(hwrng_quality_show), "512\n") == 0);
	KEXPECT(strcmp(show(hwrng_current_show), "ktest_a\n") == 0); // equal quality: the earlier one
	KEXPECT(store(hwrng_quality_store, "0x100\n") == 6);
	KEXPECT(strcmp(show(hwrng_current_show), "ktest_b\n") == 0); // a fell to 256

	// The read loop hands out the end of what is buffered first.
	KEXPECT(store(hwrng_current_store, "ktest_a") == 7);
	KEXPECT(hwrng_read_out(out, 0, false, false) == 0);
	KEXPECT(hwrng_read_out(out, 100, false, false) == 100);
	bool order_ok = true;
	for (int i = 0; i < 64; i++)
		order_ok &= out[i] == i;
	for (int i = 64; i < 100; i++)
		order_ok &= out[i] == i - 64 + 28;
	KEXPECT(order_ok);
	// The 28 bytes left over come before a new read of the source.
	KEXPECT(hwrng_read_out(out, 28, true, false) == 28);
	KEXPECT(out[0] == 0 && out[27] == 27);

	// "none": no source, no reads, and a new source does not take over.
	KEXPECT(store(hwrng_current_store, "none\n") == 5);
	KEXPECT(strcmp(show(hwrng_current_show), "none\n") == 0);
	KEXPECT(strcmp(show(hwrng_selected_show), "1\n") == 0);
	KEXPECT(hwrng_read_out(out, 8, false, false) == -ENODEV);
	KEXPECT(store(hwrng_quality_store, "100\n") == -ENODEV);
	test_source c = make_source("ktest_c", 0, false);
	KEXPECT(hwrng_register(&c.rng) == 0);
	KEXPECT(strcmp(show(hwrng_current_show), "none\n") == 0);
	KEXPECT(c.starts == 0);

	hwrng_unregister(&c.rng);
	hwrng_unregister(&b.rng);
	hwrng_unregister(&a.rng);
	// Every started source was stopped once its last user let go.
	if (a.stops != a.starts || b.stops != b.starts)
		pr_info("hwrng: starts/stops a %d/%d b %d/%d\n", a.starts, a.stops, b.starts, b.stops);
	KEXPECT(a.stops == a.starts && b.stops == b.starts);
	KEXPECT(strcmp(show(hwrng_available_show), "none\n") == 0);
	// The user's "none" outlives the sources; an empty write ends it.
	KEXPECT(strcmp(show(hwrng_selected_show), "1\n") == 0);
	KEXPECT(store(hwrng_current_store, "\n") == 1);
	KEXPECT(strcmp(show(hwrng_selected_show), "0\n") == 0);
}

KTEST(hwrng_feeding_thread)
{
	test_source a = make_source("ktest_feed", 0, false);
	KEXPECT(hwrng_register(&a.rng) == 0);
	// The "hwrng" thread reads the source without any reader.
	KEXPECT(wait_for_reads(&a, 1));
	hwrng_unregister(&a.rng);
	KEXPECT(a.stops == 1);

	// A source without bytes puts the thread to sleep for 10 s; its
	// unregistration wakes the thread at once.
	test_source empty = make_source("ktest_empty", 0, false);
	empty.empty = true;
	KEXPECT(hwrng_register(&empty.rng) == 0);
	KEXPECT(wait_for_reads(&empty, 1));
	char out[8];
	ssize_t r = hwrng_read_out(out, sizeof(out), true, false);
	if (r != -EAGAIN)
		pr_info("hwrng: non-blocking read of an empty source: %zd\n", r);
	KEXPECT(r == -EAGAIN);
	unsigned long before = jiffies;
	hwrng_unregister(&empty.rng);
	unsigned long took = jiffies - before;
	pr_info("hwrng: unregistering a sleeping source took %lu ticks\n", took);
	KEXPECT(took < 300);
	KEXPECT(empty.stops == 1);
}

KTEST(hwrng_entropy_credit)
{
	// bytes, quality, remainder before -> bits, remainder after
	struct {
		unsigned int count;
		u16 quality;
		unsigned int before, bits, after;
	} rows[] = {
		{ 64, 1024, 0, 512, 0 },
		{ 64, 1, 0, 0, 512 },
		{ 64, 1, 512, 1, 0 }, // the carried fraction makes one bit, and is used up
		{ 64, 0, 700, 0, 700 },
		{ 4, 1000, 0, 31, 256 },
		{ 4, 1000, 900, 32, 132 },
	};
	for (auto& r : rows) {
		unsigned int rem = r.before;
		unsigned int bits = hwrng_credit_bits(&rem, r.count, r.quality);
		KEXPECT(bits == r.bits);
		KEXPECT(rem == r.after);
	}
	// A steady low-quality source is credited what it gives, no more.
	unsigned int rem = 0, total = 0;
	for (int i = 0; i < 100; i++)
		total += hwrng_credit_bits(&rem, 64, 3);
	KEXPECT(total == 100 * 64 * 8 * 3 / 1024);
}

} // namespace tarvo

namespace tarvo {

namespace {

// The qualities two sources get under the boot line's ceiling: one that
// states none and one that states 700.
void expect_qualities(u16 unstated, u16 stated_700)
{
	test_source a = make_source("ktest_ceiling_a", 0, false);
	test_source b = make_source("ktest_ceiling_b", 700, false);
	KEXPECT(hwrng_register(&a.rng) == 0);
	KEXPECT(hwrng_register(&b.rng) == 0);
	KEXPECT(a.rng.quality == unstated);
	KEXPECT(b.rng.quality == stated_700);
	hwrng_unregister(&b.rng);
	hwrng_unregister(&a.rng);
}

} // namespace

// Booted with rng_core.default_quality=2000: the ceiling is 1024.
KTEST(hwrng_ceiling_above_1024) { expect_qualities(1024, 700); }
// Booted with rng_core.default_quality=512.
KTEST(hwrng_ceiling_512) { expect_qualities(512, 512); }

} // namespace tarvo
