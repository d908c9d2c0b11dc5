"""The SMP benchmarks' in-kernel halves, run once each so that they keep
working between benchmark runs: the cross-CPU call round trip beside its
peers on one CPU, and the parallel workload with a small amount of work
under TCG's multi-threaded mode, whose combined hash must be the one an
independent SipHash-2-4 over the same buffer and units gives, whatever the
number of CPUs."""
import re

from guest import Case

SERIAL = "earlyprintk=serial,ttyS0,115200"
FORBID = [r"Oops", r"BUG:", r"WARNING", r"IPI on offline CPU"]

MASK = (1 << 64) - 1
BUFFER_BYTES = 1 << 20
UNIT_BYTES = 4096
PASSES = 2


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash24(k0, k1, data):
    v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]

    def rounds(n):
        for _ in range(n):
            v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)
            v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16) ^ v[2]
            v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21) ^ v[0]
            v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)

    whole = len(data) - len(data) % 8
    for i in range(0, whole, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m
        rounds(2)
        v[0] ^= m
    last = ((len(data) & 0xff) << 56) | int.from_bytes(data[whole:], "little")
    v[3] ^= last
    rounds(2)
    v[0] ^= last
    v[2] ^= 0xff
    rounds(4)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def expected_hash():
    """The XOR over all units of SipHash-2-4 keyed (pass, constant) over the
    unit's 4 KiB of the xorshift-filled buffer."""
    x = 0x9e3779b97f4a7c15
    buf = bytearray(BUFFER_BYTES)
    for i in range(BUFFER_BYTES):
        x ^= (x << 13) & MASK
        x ^= x >> 7
        x ^= (x << 17) & MASK
        buf[i] = x & 0xff
    units_per_pass = BUFFER_BYTES // UNIT_BYTES
    h = 0
    for u in range(PASSES * units_per_pass):
        chunk = u % units_per_pass
        h ^= siphash24(u // units_per_pass, 0x7461727630313233, bytes(buf[chunk * UNIT_BYTES:(chunk + 1) * UNIT_BYTES]))
    return h


def hash_is_siphash(text, arrival):
    m = re.search(r"smpparbench: .* hash=(\d+)", text)
    if not m:
        return ["no smpparbench line"]
    want = expected_hash()
    return [] if int(m.group(1)) == want else [f"hash {m.group(1)}, SipHash-2-4 gives {want}"]


CASES = [
    Case("smp_call_bench", image="zippet-test", append=f"{SERIAL} ktest=smp_call_bench", exit=0,
         qemu_args=["-smp", "2"],
         expect=[r"smpcallbench: rounds=\d+ remote=\d+ local=\d+ own_queue=\d+ from=\d+ to=\d+",
                 r"ktest: smp_call_bench: ok"],
         forbid=FORBID),
] + [
    Case(f"smp_parallel_bench_{n}cpu", image="zippet-test",
         append=f"{SERIAL} smp_parallel_passes={PASSES} ktest=smp_parallel_bench", exit=0,
         qemu_args=["-smp", str(n), "-accel", "tcg,thread=multi"],
         expect=[rf"smpparbench: cpus={n} threads={n} units={PASSES * 256} ns=\d+ hash=\d+",
                 r"ktest: smp_parallel_bench: ok"],
         forbid=FORBID, host_checks=[hash_is_siphash])
    for n in (1, 4)
]
