// What the pipe code reaches outside the ring: one user (privileged only
// when a test says so), no signal delivery, no asynchronous-notification
// lists and no time stamps. The counters let tests see what the pipe asked
// for.
#include "../fs_files/host_undef.h"

#include <tarvo/capability.h>
#include <tarvo/cred.h>
#include <tarvo/fcntl.h>
#include <tarvo/file.h>
#include <tarvo/fs/file.h>
#include <tarvo/fs/inode.h>

#include "seams.h"

namespace pipe_host {
int sigpipes;
bool privileged;
} // namespace pipe_host

namespace tarvo {

bool capable(int) { return pipe_host::privileged; }

const cred* current_cred()
{
	static cred c{};
	c.uid = 1000;
	return &c;
}

// Declared with the signal code, whose names the host's headers also take.
void send_sig_current(int sig);
void send_sig_current(int sig)
{
	if (sig == 13) // SIGPIPE
		pipe_host::sigpipes++;
}

int fasync_helper(int, file*, int, fasync_entry**) { return 0; }
void kill_fasync(fasync_entry**, int, int) {}
int stream_open(inode*, file* f)
{
	f->f_open_mode |= FM_STREAM;
	return 0;
}
int file_update_time(file*) { return 0; }
void touch_atime(const path*) {}

} // namespace tarvo
