// Stand-ins for the tty host suite: the file layer (open flags, hung-up
// files), devpts, the process model (ids per thread), signal delivery
// (recorded; a signal to the caller's own group marks it pending), the
// capability check, and work items run in order on one worker thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <tarvo/capability.h>
#include <tarvo/console.h>
#include <tarvo/fcntl.h>
#include <tarvo/pid.h>
#include <tarvo/sched_sleep.h>
#include <tarvo/slab.h>
#include <tarvo/tty.h>
#include <tarvo/workqueue.h>

#include "../../../drivers/tty/pty_internal.h"
#include "../../../drivers/tty/tty_internal.h"
#include "tarvo_host_sched.h"
#include "tty_host.h"

using namespace tarvo;

namespace {

std::mutex& state_lock = *new std::mutex;
std::set<const file*>& hung_files = *new std::set<const file*>;
std::map<file*, tty*>& slave_of_file = *new std::map<file*, tty*>;
std::vector<tty_host::sent>& sent_log = *new std::vector<tty_host::sent>;
std::set<int>& ignored = *new std::set<int>;
std::atomic<bool> is_capable{true};
thread_local tty_host::proc me{};

// Work items: one worker thread runs them in queueing order.
std::mutex& wq_lock = *new std::mutex;
std::condition_variable& wq_cv = *new std::condition_variable;
std::deque<work_item*>& wq_items = *new std::deque<work_item*>;
work_item* wq_running;
bool wq_started;

void worker()
{
	std::unique_lock<std::mutex> l(wq_lock);
	for (;;) {
		wq_cv.wait(l, [] { return !wq_items.empty(); });
		work_item* w = wq_items.front();
		wq_items.pop_front();
		__atomic_and_fetch(&w->data, ~WORK_PENDING, __ATOMIC_SEQ_CST);
		wq_running = w;
		l.unlock();
		w->func(w);
		l.lock();
		wq_running = nullptr;
		wq_cv.notify_all();
	}
}

} // namespace

namespace tarvo {

workqueue* system_wq;
workqueue* system_percpu_wq;
workqueue* system_unbound_wq;

bool queue_work_on(int, workqueue*, work_item* work)
{
	std::lock_guard<std::mutex> l(wq_lock);
	if (!wq_started) {
		wq_started = true;
		std::thread(worker).detach();
	}
	if (__atomic_fetch_or(&work->data, WORK_PENDING, __ATOMIC_SEQ_CST) & WORK_PENDING)
		return false;
	wq_items.push_back(work);
	wq_cv.notify_all();
	return true;
}

bool flush_work(work_item* work)
{
	std::unique_lock<std::mutex> l(wq_lock);
	bool waited = false;
	while (wq_running == work || (__atomic_load_n(&work->data, __ATOMIC_SEQ_CST) & WORK_PENDING)) {
		waited = true;
		wq_cv.wait_for(l, std::chrono::milliseconds(1));
	}
	return waited;
}

bool cancel_work_sync(work_item* work)
{
	bool was = false;
	{
		std::lock_guard<std::mutex> l(wq_lock);
		for (auto it = wq_items.begin(); it != wq_items.end(); ++it) {
			if (*it == work) {
				wq_items.erase(it);
				__atomic_and_fetch(&work->data, ~WORK_PENDING, __ATOMIC_SEQ_CST);
				was = true;
				break;
			}
		}
	}
	flush_work(work);
	return was;
}

void wq_softirq_run(int) {}
int __cond_resched() { return 0; }

// File layer.
bool tty_file_nonblocking(const file* f) { return f && (f->f_open_flags & tty_host::O_NONBLOCK); }
bool tty_file_is_console(const file*) { return false; }
bool tty_file_readable(const file* f) { return !f || (f->f_open_mode & FM_READ); }
void tty_poll_wait(file*, waitqueue_head*, void*) {}
bool tty_hung_up_p(const file* f)
{
	std::lock_guard<std::mutex> l(state_lock);
	return f && hung_files.count(f);
}
void tty_file_force_nonblock(file* f) { f->f_open_flags |= tty_host::O_NONBLOCK; }
void tty_file_hang_up(file* f)
{
	std::lock_guard<std::mutex> l(state_lock);
	hung_files.insert(f);
}
file* tty_console_redirect_take(tty*) { return nullptr; }
void tty_console_redirect_put(file*) {}
int tty_console_redirect_ioctl(tty*, file*) { return -ENOTTY; }
int tty_open_peer_ioctl(tty*, int) { return -EIO; }

// Asynchronous notification: the list is kept, signals are not sent.
int fasync_helper(int, file*, int, fasync_entry**) { return 0; }
void kill_fasync(fasync_entry**, int, int) {}

// Registration.
device* tty_get_class_device(tty*) { return nullptr; }
void tty_driver_release_devices(tty_driver*) {}
device* tty_register_device(tty_driver*, unsigned int, device*) { return nullptr; }
void tty_unregister_device(tty_driver*, unsigned int) {}

// devpts.
void pty_devpts_kill(tty*) {}
tty* pty_devpts_tty_of_file(file* f)
{
	std::lock_guard<std::mutex> l(state_lock);
	auto it = slave_of_file.find(f);
	return it == slave_of_file.end() ? nullptr : it->second;
}
void pty_devpts_release_index(tty*) {}

// Processes.
std::map<int, tty_host::proc>& members = *new std::map<int, tty_host::proc>;

// A task is the calling thread, or a process record found by pid_task.
pid* get_task_pid(task_struct* task, pid_type type)
{
	const tty_host::proc* who = &me;
	{
		std::lock_guard<std::mutex> l(state_lock);
		for (auto& m : members)
			if (reinterpret_cast<task_struct*>(&m.second) == task)
				who = &m.second;
	}
	pid* p = nullptr;
	switch (type) {
	case PIDTYPE_PID:
	case PIDTYPE_TGID:
		p = who->self;
		break;
	case PIDTYPE_PGID:
		p = who->pgrp;
		break;
	case PIDTYPE_SID:
		p = who->session;
		break;
	default:
		break;
	}
	return get_pid(p);
}

void put_pid(pid* p)
{
	if (p && refcount_dec_and_test(&p->count))
		kfree(p);
}

int pid_vnr(const pid* p) { return pid_nr(p); }

// Groups are looked up by number among the records made so far.
std::map<int, pid*>& pids = *new std::map<int, pid*>;

pid* find_vpid(int nr)
{
	std::lock_guard<std::mutex> l(state_lock);
	auto it = pids.find(nr);
	return it == pids.end() ? nullptr : it->second;
}

task_struct* pid_task(pid* p, pid_type)
{
	std::lock_guard<std::mutex> l(state_lock);
	auto it = members.find(pid_nr(p));
	return it == members.end() ? nullptr : reinterpret_cast<task_struct*>(&it->second);
}

bool capable(int) { return is_capable; }

// Signals.
int kill_pgrp(pid* pgrp, int sig, int)
{
	{
		std::lock_guard<std::mutex> l(state_lock);
		sent_log.push_back({ pid_nr(pgrp), sig, true });
	}
	if (pgrp == me.pgrp)
		tarvo_host::set_signal_pending(true);
	return 0;
}

int kill_pid(pid* p, int sig, int)
{
	std::lock_guard<std::mutex> l(state_lock);
	sent_log.push_back({ pid_nr(p), sig, false });
	return 0;
}

bool current_sig_ignored_or_blocked(int sig)
{
	std::lock_guard<std::mutex> l(state_lock);
	return ignored.count(sig);
}

bool current_pgrp_is_orphaned() { return false; }

// The secure-attention kill's walk, as one signal to the session's id.
int tty_sak_kill_session(tty*, pid* session)
{
	std::lock_guard<std::mutex> l(state_lock);
	sent_log.push_back({ pid_nr(session), SIGKILL, false });
	return 1;
}

} // namespace tarvo

namespace tty_host {

pid* make_pid(int nr)
{
	auto* p = static_cast<pid*>(kzalloc(sizeof(pid), GFP_KERNEL));
	refcount_set(&p->count, 1);
	p->levels[0].nr = nr;
	std::lock_guard<std::mutex> l(state_lock);
	pids[nr] = p;
	return p;
}

void become(const proc& p)
{
	me = p;
	std::lock_guard<std::mutex> l(state_lock);
	if (p.pgrp)
		members[pid_nr(p.pgrp)] = p;
	if (p.self)
		members[pid_nr(p.self)] = p;
}

std::vector<sent> signals_sent()
{
	std::lock_guard<std::mutex> l(state_lock);
	return sent_log;
}

void clear_signals()
{
	std::lock_guard<std::mutex> l(state_lock);
	sent_log.clear();
	tarvo_host::set_signal_pending(false);
}

void set_ignored(int sig, bool on)
{
	std::lock_guard<std::mutex> l(state_lock);
	if (on)
		ignored.insert(sig);
	else
		ignored.erase(sig);
}

void set_capable(bool on) { is_capable = on; }

void drain_work()
{
	std::unique_lock<std::mutex> l(wq_lock);
	while (!wq_items.empty() || wq_running)
		wq_cv.wait_for(l, std::chrono::milliseconds(1));
}

namespace {

int next_index;

void init_end(end* e, tty* t, bool nonblock)
{
	{
		// A file record may reuse the address of an earlier test's.
		std::lock_guard<std::mutex> l(state_lock);
		hung_files.erase(&e->file);
	}
	memset(&e->file, 0, sizeof(e->file));
	e->file.f_open_mode = FM_READ | FM_WRITE;
	e->file.f_open_flags = nonblock ? O_NONBLOCK : 0;
	e->tty = t;
	e->priv = static_cast<tty_file_private*>(kzalloc(sizeof(tty_file_private), GFP_KERNEL));
	e->priv->file = &e->file;
	INIT_LIST_HEAD(&e->priv->list);
}

} // namespace

void open_pair(pair* p, bool nonblock)
{
	static bool drivers;
	if (!drivers) {
		drivers = true;
		ASSERT_EQ(n_tty_init(), 0);
		ASSERT_EQ(n_null_init(), 0);
		ASSERT_EQ(pty_drivers_alloc(), 0);
	}
	tty* m = pty_pair_create(next_index++);
	ASSERT_FALSE(IS_ERR(m));
	init_end(&p->master, m, nonblock);
	tty_add_file(m, p->master.priv);
	ASSERT_EQ(m->ops->open(m, &p->master.file), 0);
	tty_unlock(m);
	clear_bit(tty_slave_locked, &m->flags);
	ASSERT_EQ(open_slave(p, &p->slave, nonblock), 0);
}

int open_slave(pair* p, end* e, bool nonblock)
{
	tty* s = p->master.tty->link;
	tty_lock(s);
	int r = tty_open_again(s);
	if (r) {
		tty_unlock(s);
		return r;
	}
	init_end(e, s, nonblock);
	{
		std::lock_guard<std::mutex> l(state_lock);
		slave_of_file[&e->file] = s;
	}
	tty_add_file(s, e->priv);
	r = s->ops->open(s, &e->file);
	if (r) {
		tty_unlock(s);
		tty_release_file(s, e->priv);
		e->priv = nullptr;
		return r;
	}
	tty_open_proc_set_tty(&e->file, s);
	tty_unlock(s);
	return 0;
}

void close_end(end* e)
{
	if (!e->priv)
		return;
	tty_release_file(e->tty, e->priv);
	e->priv = nullptr;
}

void close_pair(pair* p)
{
	close_end(&p->slave);
	close_end(&p->master);
	drain_work();
}

ssize_t write_str(end* e, const std::string& s)
{
	return tty_kernel_write(e->tty, &e->file, reinterpret_cast<const u8*>(s.data()), s.size());
}

ssize_t read_some(end* e, char* buf, size_t n)
{
	return tty_kernel_read(e->tty, &e->file, reinterpret_cast<u8*>(buf), n);
}

std::string read_all(end* e, size_t max)
{
	drain_work();
	std::string out;
	char buf[512];
	while (out.size() < max) {
		ssize_t n = read_some(e, buf, sizeof(buf) < max - out.size() ? sizeof(buf) : max - out.size());
		if (n <= 0)
			break;
		out.append(buf, static_cast<size_t>(n));
		drain_work();
	}
	return out;
}

std::string read_until(end* e, const std::string& want, int ms)
{
	std::string out;
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
		out += read_all(e);
		if (out.find(want) == std::string::npos)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return out;
}

long ioctl(end* e, unsigned int cmd, unsigned long arg) { return tty_ioctl_common(e->tty, &e->file, cmd, arg); }
long ioctl_ptr(end* e, unsigned int cmd, void* arg)
{
	return ioctl(e, cmd, reinterpret_cast<unsigned long>(arg));
}

bool hung_up(const file* f) { return tty_hung_up_p(f); }

} // namespace tty_host
