#!/usr/bin/env python3
"""Self-test of the guest harness's verdicts and console decoding (no QEMU)."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from guest import Case, Console, check  # noqa: E402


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
