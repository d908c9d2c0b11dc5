// Consoles: where the kernel log is printed.
//
// A console driver registers a console record; the log prints every stored
// record to every enabled console in sequence order, each console keeping
// its own position. Legacy consoles are driven by the holder of the
// console lock; non-blocking consoles (CON_NBCON) by whoever owns their
// ownership state word.
//
// Lifetime: the record belongs to its driver and must stay valid from
// register_console until unregister_console has returned. The list is
// changed under the console list lock only; printing contexts walk it
// without that lock, so a console is unlinked before it is given back.
#pragma once

#include <tarvo/types.h>

namespace tarvo {

struct tty_driver;
struct console;
struct nbcon_write_context;
struct console_print_buffers;

// Ownership context of a non-blocking console.
struct nbcon_context {
	console* ctx_console;
	u32 handover_wait_us; // 0: do not wait for a hand-over
	u32 ctx_prio;
	u32 ctx_flags; // NBCON_CTX_*
	console_print_buffers* ctx_buffers;
	u64 ctx_seq; // next record for this owner
};
constexpr u32 NBCON_CTX_MAY_TAKE_OVER = 1;
constexpr u32 NBCON_CTX_MORE_PENDING = 2;

// What a non-blocking console's write operation gets.
struct nbcon_write_context {
	nbcon_context ctxt;
	char* outbuf;
	u32 out_len;
	bool was_taken_over; // re-initialise the hardware
};

struct console {
	char name[16];
	void (*write)(console* con, const char* text, u32 len);
	int (*read)(console* con, char* text, u32 len);
	tty_driver* (*device)(console* con, int* index);
	void (*unblank)();
	int (*setup)(console* con, char* options);
	int (*exit)(console* con);
	int (*match)(console* con, char* name, int index, char* options);
	s16 flags;
	s16 index;
	int serial_cflag;
	int serial_ispeed;
	int serial_ospeed;
	u64 next_seq;	       // legacy: next record to print (console lock)
	unsigned long dropped; // records lost since the last print
	void* driver_data;
	console* next; // console list (console list lock)
	console** pprev;
	// Non-blocking consoles.
	void (*atomic_write)(console* con, nbcon_write_context* wctxt);
	void (*thread_write)(console* con, nbcon_write_context* wctxt);
	void (*lock_device)(console* con, unsigned long* flags);
	void (*unlock_device)(console* con, unsigned long flags);
	u32 owner_state;		// atomic: see nbcon.h
	unsigned long nbcon_next_seq;	// atomic
	unsigned long last_started_seq; // atomic
	console_print_buffers* print_buffers;
	nbcon_context device_ctxt; // used by nbcon_device_try_acquire
};

// Console flags.
constexpr s16 CON_PRINTBUFFER = 1;
constexpr s16 CON_CONSDEV = 2;
constexpr s16 CON_ENABLED = 4;
constexpr s16 CON_BOOT = 8;
constexpr s16 CON_ANYTIME = 16;
constexpr s16 CON_BRAILLE = 32;
constexpr s16 CON_EXTENDED = 64;
constexpr s16 CON_SUSPENDED = 128;
constexpr s16 CON_NBCON = 256;

// Print buffers: formatted output, then scratch space for the raw text.
constexpr u32 CONSOLE_EXT_LOG_MAX = 2048;
constexpr u32 CONSOLE_LOG_MAX = 1024;
struct console_print_buffers {
	char outbuf[CONSOLE_EXT_LOG_MAX];
	char scratchbuf[CONSOLE_LOG_MAX];
};

// For drivers of non-blocking consoles.
[[nodiscard]] bool nbcon_enter_unsafe(nbcon_write_context* wctxt);
[[nodiscard]] bool nbcon_exit_unsafe(nbcon_write_context* wctxt);
[[nodiscard]] bool nbcon_can_proceed(nbcon_write_context* wctxt);
void nbcon_reacquire_nobuf(nbcon_write_context* wctxt);
[[nodiscard]] bool nbcon_device_try_acquire(console* con);
void nbcon_device_release(console* con);

void register_console(console* con);
[[nodiscard]] int unregister_console(console* con);
void console_stop(console* con);
void console_start(console* con);

extern console* console_list;
void console_list_lock();
void console_list_unlock();
int console_srcu_read_lock();
void console_srcu_read_unlock(int cookie);
#define for_each_console(con) for (::tarvo::console* con = ::tarvo::console_list; con; con = con->next)

void console_lock();
int console_trylock();
void console_unlock();
bool is_console_locked();

[[nodiscard]] int add_preferred_console_entry(const char* name, short index, char* options);
[[nodiscard]] int match_devname_and_update_preferred_console(const char* devname, const char* name, short index);
// Handler of "console=": adds a user entry to the preferred table.
int console_param(char* value);
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;

bool flush_consoles_wait(console* con, int timeout_ms, bool reset_on_progress);
bool log_flush_until_printed(int timeout_ms, bool reset_on_progress);
void console_flush_in_panic(int mode);
void unblank_consoles();
void replay_all_consoles();
void trigger_console_flush();
tty_driver* console_tty_driver(int* index);

// The early console that the architecture's early option installed.
extern console* early_boot_console;


} // namespace tarvo
