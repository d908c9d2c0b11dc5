// Tunables under /proc/sys: the table entries subsystems publish, the
// standard value handlers that turn a variable into text and back, and the
// registry that files tables under a '/'-separated directory path.
//
// A handler is called with a kernel buffer: on a read *length is the room
// and becomes the bytes produced; on a write it is the text given and
// becomes the bytes consumed. *pos advances by the result (see the
// single-value unsigned handlers for the one exception).
#pragma once

#include <tarvo/atomic.h>
#include <tarvo/types.h>
#include <tarvo/wait.h>

namespace tarvo {

struct sysctl_table_entry;
struct sysctl_header;

using umode_t = u16;
using sysctl_handler_t = int (*)(const sysctl_table_entry* entry, int write, char* buffer, size_t* length,
				 s64* pos);

// A value that pollers of its file wait on; handlers bump it on change.
struct sysctl_poll {
	atomic_t event;
	waitqueue_head wait;
};

struct sysctl_table_entry {
	const char* name;
	void* data;
	int size; // bytes of the variable (or array)
	umode_t mode;
	sysctl_handler_t handler;
	sysctl_poll* poll;
	const void* min_bound; // of the variable's type, or null
	const void* max_bound;
};
using sysctl_entry = sysctl_table_entry;

// Bounds shared by many tables.
extern const int sysctl_vals[];
#define SYSCTL_NEG_ONE (&::tarvo::sysctl_vals[0])
#define SYSCTL_ZERO (&::tarvo::sysctl_vals[1])
#define SYSCTL_ONE (&::tarvo::sysctl_vals[2])
#define SYSCTL_TWO (&::tarvo::sysctl_vals[3])
#define SYSCTL_THREE (&::tarvo::sysctl_vals[4])
#define SYSCTL_FOUR (&::tarvo::sysctl_vals[5])
#define SYSCTL_ONE_HUNDRED (&::tarvo::sysctl_vals[6])
#define SYSCTL_INT_MAX (&::tarvo::sysctl_vals[7])

// How writes at a non-zero file position are treated: 1 ignored by the
// numeric handlers (strings continue there), 0 warn and start at 0, -1
// start at 0 silently.
extern int sysctl_writes_strict;

// ---- Value handlers ----
int proc_dostring(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_dobool(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_dointvec(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_dointvec_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_dointvec_jiffies(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_dointvec_ms_jiffies(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int int_ms_jiffies_minmax_handler(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_dointvec_userhz_jiffies(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_douintvec(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_douintvec_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_dou8vec_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_doulongvec_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int proc_doulongvec_ms_jiffies_minmax(const sysctl_table_entry* e, int write, char* buffer, size_t* length,
				      s64* pos);
// data points to the bitmap pointer; size counts bits.
int proc_do_large_bitmap(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);
int taint_mask_handler(const sysctl_table_entry* e, int write, char* buffer, size_t* length, s64* pos);

// ---- The registry ----
sysctl_header* register_sysctl_sz(const char* path, const sysctl_table_entry* table, size_t count);
template <size_t N> sysctl_header* register_sysctl(const char* path, const sysctl_table_entry (&table)[N])
{
	return register_sysctl_sz(path, table, N);
}
// The start-up form: a failure is logged with the table's name.
void register_sysctl_init_sz(const char* path, const sysctl_table_entry* table, size_t count,
			     const char* table_name);
#define register_sysctl_init(path, table) \
	::tarvo::register_sysctl_init_sz(path, table, sizeof(table) / sizeof((table)[0]), #table)
// Makes the directory at path permanently empty.
sysctl_header* register_sysctl_mount_point(const char* path);
// Null is ignored; waits for callers inside the table.
void unregister_sysctl_table(sysctl_header* header);

void sysctl_poll_notify(sysctl_poll* poll);

// Start-up: /proc/sys and the "kernel" and "vm" base tables; then, once
// the file systems are up, the "sysctl." boot parameters.
void proc_sys_start();
void sysctl_base_tables_register();
void do_sysctl_args();
[[nodiscard]] bool sysctl_boot_alias_known(const char* name);

} // namespace tarvo
