"""The SMP benchmarks' in-kernel halves, run once each so that they keep
working between benchmark runs: the cross-CPU call round trip beside its
peers on one CPU, and the parallel workload with a small amount of work
under TCG's multi-threaded mode, which checks that every unit was hashed
once."""
from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"IPI on offline CPU"]

CASES = [
    Case("smp_call_bench", image="zippet-test", append=f"{SERIAL} ktest=smp_call_bench", exit=0,
         qemu_args=["-smp", "2"],
         expect=[r"smpcallbench: rounds=\d+ remote=\d+ local=\d+ own_queue=\d+ from=\d+ to=\d+",
                 r"ktest: smp_call_bench: ok"],
         forbid=FORBID),
] + [
    Case(f"smp_parallel_bench_{n}cpu", image="zippet-test",
         append=f"{SERIAL} smp_parallel_passes=2 ktest=smp_parallel_bench", exit=0,
         qemu_args=["-smp", str(n), "-accel", "tcg,thread=multi"],
         expect=[rf"smpparbench: cpus={n} threads={n} units=512 ns=\d+ hash=\d+",
                 r"ktest: smp_parallel_bench: ok"],
         forbid=FORBID)
    for n in (1, 4)
]
