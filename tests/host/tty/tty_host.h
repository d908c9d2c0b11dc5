// The tty host suite's stand-ins: files, processes and signals, and a
// pseudo-terminal pair opened through the core as the device files would.
#pragma once

#include <string>
#include <vector>

#include <tarvo/fs/file.h>
#include <tarvo/pid.h>
#include <tarvo/tty.h>

namespace tty_host {

constexpr unsigned int O_NONBLOCK = 04000;

// A process: its own id, group and session (shared records).
struct proc {
	tarvo::pid* self;
	tarvo::pid* pgrp;
	tarvo::pid* session;
};
// A fresh id record with number nr.
tarvo::pid* make_pid(int nr);
// The calling thread acts as p from now on.
void become(const proc& p);
// Signals sent: group or process number and signal.
struct sent {
	int target;
	int sig;
	bool to_group;
};
std::vector<sent> signals_sent();
void clear_signals();
void set_ignored(int sig, bool ignored);
void set_capable(bool on);

// Waits until every queued work item has run.
void drain_work();

// An open file of a pair side.
struct end {
	tarvo::tty* tty;
	tarvo::file file;
	tarvo::tty_file_private* priv;
};

struct pair {
	end master;
	end slave;
};

// Opens a pair (master, then unlocks and opens the slave); non-blocking
// files unless told otherwise.
void open_pair(pair* p, bool nonblock = true);
// Opens one more file on the slave; 0 or the error.
int open_slave(pair* p, end* e, bool nonblock = true);
void close_end(end* e);
void close_pair(pair* p);

// Read and write as the device files do.
ssize_t write_str(end* e, const std::string& s);
std::string read_all(end* e, size_t max = 4096);
ssize_t read_some(end* e, char* buf, size_t n);
long ioctl(end* e, unsigned int cmd, unsigned long arg);
long ioctl_ptr(end* e, unsigned int cmd, void* arg);
// Reads (with waits for the delivery work) until the text holds want or
// the time runs out.
std::string read_until(end* e, const std::string& want, int ms = 2000);

bool hung_up(const tarvo::file* f);

} // namespace tty_host
