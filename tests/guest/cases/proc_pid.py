"""Per-process files of a child read by its parent: tests/user/proctest.c run
as the first program mounts proc, checks a sleeping child's status, stat,
statm, cmdline, environ, comm, maps, limits, fd and fdinfo entries, and
that an unprivileged reader is refused another user's environ and does not
see hidden processes under hidepid=invisible; the fd, cwd, root and exe
links lead to their objects (a deleted file, a pipe, a removed directory)
and openat2's resolve bits refuse those jumps; the child's memory is read
and written through its "mem" file and another user may not open it."""
from cases.user import program_case
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
CLEAN = [r"Oops", r"WARNING:", r"BUG:"]

PROCTEST = [r"Run /bin/proctest as init process\n",
            r"check stat has 52 fields: ok\n",
            r"check cmdline is the argument block: ok\n",
            r"check fd link names the open file: ok\n",
            r"check mem writes the child's data: ok\n",
            r"check a deleted file reopens through its fd link: ok\n",
            r"check an fd link refused without magic links: ok\n",
            r"check an unprivileged reader is refused and pids are hidden: ok\n",
            r"proctest: all passed\n"]

# Several CPUs matter here: each case runs again on four.
SMP4 = True

CASES = [
    program_case("proc_pid_files_of_a_child", PROCTEST, args="rdinit=/bin/proctest"),
]

# Three readers of each short-lived child's maps, stat, status, environ,
# cwd, root and fd entries while it exits (or execs first): reads fail
# with "gone" or return well-formed text, and nothing in the kernel trips
# (the suite runs this on four CPUs as well).
PROCRACE = [r"Run /bin/procrace as init process\n",
            r"check every child started and was reaped: ok\n",
            r"check every reader finished: ok\n",
            r"check what the readers read was well formed: ok\n",
            r"check the readers read children: ok\n",
            r"procrace: all passed\n"]

CASES += [
    program_case("proc_pid_files_of_exiting_children", PROCRACE, args="rdinit=/bin/procrace", timeout=240),
]

# A reaped task's directory and its files go at the reap: 64 rounds of
# looking one up (or reading its stat) before the task exits leave the
# dentry and inode counts where they were.
CASES += [
    Case("proc_pid_dir_reaped_with_task", image="zippet-test", append=SERIAL + " ktest=proc_pid_dir_reaped_with_task",
         exit=0, expect=[r"proc reap: directory: dentries", r"proc reap: stat file: dentries",
                         r"ktest: proc_pid_dir_reaped_with_task: ok"], forbid=CLEAN, timeout=120),
]
