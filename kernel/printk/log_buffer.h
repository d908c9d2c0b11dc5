// The boot-time move from the static log ring to a larger one.
#pragma once

#include "internal.h"

namespace tarvo {

// The size "log_buf_len" or the CPU count asks for; 0 when none.
extern u64 log_buf_len_wanted;
log_ring* log_static_ring();

// "log_buf_len": a size with K/M/G suffixes; -EINVAL without a value.
int log_buf_len_param(char* value);
// Clamps to 2 GiB, rounds up to a power of two, keeps it when larger.
void log_buf_len_update(u64 size);
// Machines with many possible CPUs ask for 4 KiB more per extra CPU.
void log_buf_len_for_cpus(unsigned int possible_cpus);
// Copies every readable record from seq on; returns where it stopped.
u64 log_ring_copy_records(log_ring* dest, log_ring* src, u64 seq, u32* free_bytes);
// Moves the log into dynamic (already initialised) and makes it current.
void log_ring_switch(log_ring* dynamic);

} // namespace tarvo
