// Open files for descriptor-table tests: records with a real reference
// count whose last reference is recorded instead of released through the
// file layer (which needs dentries, mounts and credentials).
#pragma once

#include <vector>

#include "host_undef.h"

#include <tarvo/fs.h>
#include <tarvo/fdtable.h>

namespace fs_files_test {

// A file with count 1 and `mode` bits; freed by the fixture.
tarvo::file* make_file(unsigned int mode = tarvo::FM_READ | tarvo::FM_OPENED);
// Files whose last reference went, in order.
const std::vector<tarvo::file*>& released();
// How many times each close-time flush ran.
int flush_count();
// The flush result the next flushes return.
void set_flush_result(int result);
// The descriptor limit seen by the table (RLIMIT_NOFILE).
void set_nofile_limit(unsigned long limit);
// A fresh table for the calling thread (the previous one is put).
tarvo::task_files* fresh_table();
void drop_table();
void reset();

} // namespace fs_files_test
