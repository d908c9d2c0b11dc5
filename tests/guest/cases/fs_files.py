"""Files and descriptors in the image: pipes, poll on pipes with time-outs,
fcntl on descriptors, directory reading over a ramfs directory and the
character-device number registry (tests/guest/ktest/fs_files.cpp)."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
TESTS = ["fs_files_pipe_basics", "fs_files_pipe_full_and_epipe", "fs_files_pipe_buf_atomic",
         "fs_files_pipe_packets", "fs_files_pipe_poll_timeouts", "fs_files_pipe_poll_wakes", "fs_files_fcntl",
         "fs_files_getdents_ramfs", "fs_files_chrdev_numbers", "fs_files_chrdev_open",
         "fs_files_backing_and_received"]

CASES = [
    Case("fs_files_ktest", image="zippet-test", append=f"{SERIAL} ktest={','.join(TESTS)}",
         expect=[rf"ktest: {t}: ok" for t in TESTS],
         forbid=[r"FAILED", r"Oops", r"BUG:", r"still in use", r"Busy inodes"], exit=0, timeout=120),
    # The calls from ring 3 on the program's own memory.
    Case("fs_files_user_calls", image="zippet-test", append=f"{SERIAL} ktest=fs_files_user_calls,fs_files_user_errors",
         expect=[r"ktest: fs_files_user_calls: ok", r"ktest: fs_files_user_errors: ok"],
         forbid=[r"FAILED", r"Oops", r"BUG:", r"general protection"], exit=0),
    # Two CPUs: the writers of the atomicity test run beside the reader.
    Case("fs_files_ktest_smp", image="zippet-test", append=f"{SERIAL} ktest=fs_files_pipe_buf_atomic,"
         "fs_files_pipe_poll_wakes", qemu_args=["-smp", "2"],
         expect=[r"ktest: fs_files_pipe_buf_atomic: ok", r"ktest: fs_files_pipe_poll_wakes: ok"],
         forbid=[r"FAILED", r"Oops", r"BUG:"], exit=0, timeout=120),
]
