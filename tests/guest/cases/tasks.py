"""Tasks: kthreadd as pid 2 forking named, parkable and stoppable kernel
threads; task work across a thread's exit; the per-CPU threads of start-up."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"WARNING:", r"BUG:", r"bad: scheduling"]


def ktest(name, expect=(), forbid=CLEAN, smp="1", timeout=120):
    return Case(name, image="zippet-test", append=SERIAL + " ktest=" + name, exit=0,
                qemu_args=["-smp", smp], expect=list(expect) + [r"ktest: %s: ok" % name],
                forbid=forbid, timeout=timeout)


CASES = [
    ktest("task_kthreadd_is_pid_two", expect=[r"task: kthreadd pid 2 forked ktest-named as pid \d+"]),
    ktest("task_kthread_long_name"),
    ktest("task_kthread_park_stop"),
    ktest("task_kthread_churn", expect=[r"task: 160 threads made and stopped"]),
    ktest("task_kthread_control_shed"),
    ktest("task_work_order_cancel"),
    # The NMI-mode request for another task is refused with its warning.
    ktest("task_work_refused_after_exit", expect=[r"WARNING:", r"task work: queued after exit refused with -3"],
          forbid=[r"Oops", r"BUG:", r"bad: scheduling"]),
    ktest("task_smpboot_threads", expect=[r"smpboot: setup 1 run 1 park 1 unpark 1 cleanup 1"]),
    ktest("task_cred_commit_override", expect=[r"cred: euid 1000 without capabilities after commit"]),
    ktest("task_async_cookies"),
    ktest("task_exit_wait_status", expect=[r"task exit: statuses 0x700 and 0x300 reported"]),
    ktest("task_exit_orphan_adopted"),
    ktest("task_thread_limit"),
]

CASES += [
    ktest("task_user_records"),
    ktest("task_setid_calls", expect=[r"ident: set-id calls and their fix-ups as expected"]),
    ktest("task_capset_and_prctl", expect=[r"ident: capset and prctl capability rules as expected"]),
    # The set-uid-root program with file capabilities warns once.
    ktest("task_file_caps_and_exec", expect=[r"has both setuid-root and effective capabilities",
                                             r"ident: file capabilities and the exec rule as expected"]),
]
