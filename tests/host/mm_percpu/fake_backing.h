// A stand-in for the image's backing of dynamic per-CPU chunks: each chunk
// is an address-space reservation that stays inaccessible until pages are
// backed, so a write to an unbacked page faults the test. Also the boot
// allocator and the log as the allocator sees them.
#pragma once

#include <string>

namespace tarvo {
struct pcpu_chunk;
}

namespace fake_backing {

// Fails the n-th population (1 = the next) or area reservation from now;
// 0 turns it off.
void fail_populate(unsigned long nth);
void fail_areas(unsigned long nth);

// Fails the n-th single-page boot allocation from now; 0 turns it off.
void fail_boot_pages(unsigned long nth);

// Counters since the last reset.
struct counters {
	long populate_calls;
	long depopulate_calls;
	long flush_calls;
	long chunks_live; // reservations not yet released
	long misuse; // pages backed twice, or released while not backed
	long boot_bytes_live; // boot memory handed out and not given back
};
counters stats();

// Whether page `index` of CPU `cpu`'s unit in `chunk` is backed.
bool page_backed(const tarvo::pcpu_chunk* chunk, unsigned int cpu, int index);

// Everything printed through the log since the last reset, and over the
// whole process.
const std::string& log();
const std::string& process_log();

// The early area registered for a page-built first chunk.
void* early_area();

// Frees every record, reservation and boot allocation the allocator still
// holds; the allocator's state is dead afterwards until set up anew.
void reset();

} // namespace fake_backing
