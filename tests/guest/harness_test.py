#!/usr/bin/env python3
"""Self-test of the guest harness's verdicts and console decoding (no QEMU)."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from guest import Case, Console, check, lift_kernel_lines, smp4_cases  # noqa: E402


class AwaitedLine(unittest.TestCase):
    """A case that waits for a line fails when the line never came, with or
    without expect and exit checks."""

    CASES = [
        # (until, console text, status, passes)
        ("Run /init", "Booting\nRun /init as init process\n", None, True),
        ("Run /init", "Booting\n[guest: time limit reached]\n", None, False),
        ("Run /init", "Booting\n", 0, False),
        ("Run /init", "Booting\nRun /init\n", 0, True),
    ]

    def test_verdicts(self):
        for until, text, status, passes in self.CASES:
            with self.subTest(text=text, status=status):
                failures = check(Case("c", until=until), text, status)
                self.assertEqual(not failures, passes, failures)

    def test_time_limit_is_named(self):
        failures = check(Case("c", until="never"), "x\n", None)
        self.assertEqual(failures, ["the time limit was reached before 'never' appeared"])


class KernelLinesInsideProgramLines(unittest.TestCase):
    """A kernel line printed while a program's line was half out is moved
    after that line before the expectations are tried again."""

    TEXT = ("missing: -2\nnot-a-program: -8[    1.527785] tsc: Refined\n[    1.528449] clocksource: tsc\n"
            "\n[    1.555352] clocksource: Switched\nchain-of-six: -40\n")

    def test_lifted(self):
        self.assertEqual(lift_kernel_lines(self.TEXT),
                         "missing: -2\nnot-a-program: -8\n[    1.527785] tsc: Refined\n"
                         "[    1.528449] clocksource: tsc\n[    1.555352] clocksource: Switched\nchain-of-six: -40\n")

    def test_plain_text_unchanged(self):
        text = "[    0.1] boot\nhello\n[    0.2] more\n"
        self.assertEqual(lift_kernel_lines(text), text)

    def test_verdicts(self):
        expect = [r"not-a-program: -8\n", r"chain-of-six: -40\n"]
        self.assertEqual(check(Case("c", expect=expect), self.TEXT, None), [])
        failures = check(Case("c", expect=expect + [r"never\n"]), self.TEXT, None)
        self.assertEqual(failures, ["expected (in order) but not found: 'never\\\\n'"])


class FourCpuRuns(unittest.TestCase):
    """A case marked for it runs a second time with "-smp 4" added, unless it
    chooses its own CPU count or is marked to run only as written."""

    def test_which_cases_run_twice(self):
        cases = {c.name: c for c in [
            Case("plain", smp4=True, qemu_args=["-machine", "q35"], until="x"),
            Case("unmarked", until="x"),
            Case("own_count", smp4=True, qemu_args=["-smp", "2"], until="x"),
            Case("own_topology", smp4=True, qemu_args=["-smp", "sockets=2,cores=2,threads=2"], until="x"),
            Case("single", smp4=True, one_cpu=True, until="x"),
        ]}
        variants = smp4_cases(cases)
        self.assertEqual(list(variants), ["plain_smp4"])
        self.assertEqual(list(variants["plain_smp4"].qemu_args), ["-machine", "q35", "-smp", "4"])
        self.assertEqual(cases["plain"].qemu_args, ["-machine", "q35"])

    def test_arguments_made_at_run_time_are_read_late(self):
        made = []

        class Made:
            def __iter__(self):
                return iter(made)

        variant = smp4_cases({"late": Case("late", smp4=True, qemu_args=Made(), until="x")})["late_smp4"]
        made += ["-drive", "file=disk.img"]
        self.assertEqual(list(variant.qemu_args), ["-drive", "file=disk.img", "-smp", "4"])

    def test_a_name_taken_by_a_second_run_is_refused(self):
        cases = {c.name: c for c in [Case("a", smp4=True, until="x"), Case("a_smp4", qemu_args=["-smp", "4"], until="x")]}
        with self.assertRaises(SystemExit):
            smp4_cases(cases)


class Decoding(unittest.TestCase):
    def test_character_split_between_reads(self):
        console = Console()
        data = "Läuft: ✓\r\n".encode()
        new = [console.add(data[i:i + 1]) for i in range(len(data))]
        self.assertEqual("".join(new), "Läuft: ✓\r\n")
        self.assertEqual(console.close(), "Läuft: ✓\n")

    def test_arrival_times_follow_the_plain_text(self):
        console = Console()
        console.add(b"ab\r", 1.0)
        console.add(b"\ncd", 2.0)
        self.assertEqual(console.close(), "ab\ncd")
        self.assertEqual([console.arrival(i) for i in range(5)], [1.0, 1.0, 1.0, 2.0, 2.0])

    def test_broken_bytes_are_replaced_once(self):
        console = Console()
        console.add(b"a\xffb")
        console.add(b"\xe2\x9c")  # a character cut off at the end
        self.assertEqual(console.close(), "a\ufffdb\ufffd")


if __name__ == "__main__":
    unittest.main()
