// The secure-attention kill's walk: every process of the terminal's
// session is killed. A process's controlling terminal is the tty whose
// session is its own, so this is also every process the tty controls.
#include <tarvo/pid.h>
#include <tarvo/printk.h>
#include <tarvo/rcupdate.h>
#include <tarvo/sched.h>
#include <tarvo/signal.h>
#include <tarvo/tty.h>

#include "tty_internal.h"

namespace tarvo {

int tty_sak_kill_session(tty* tty, pid* session)
{
	int killed = 0;
	rcu_read_lock();
	// The session's tasks are linked on its identifier for RCU readers.
	for (hlist_node* n = READ_ONCE(session->users[PIDTYPE_SID].first); n; n = READ_ONCE(n->next)) {
		task_struct* t = entry_of(n, task_struct, pid_links[PIDTYPE_SID]);
		pr_notice("%s %s: SAK: killed process %d (%s): by session\n", tty_driver_name(tty), tty_name(tty),
			  task_pid_nr(t), task_comm(t));
		(void)send_sig(SIGKILL, t, 1);
		killed++;
	}
	rcu_read_unlock();
	return killed;
}

} // namespace tarvo
