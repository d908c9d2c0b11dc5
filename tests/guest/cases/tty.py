from guest import Case

SERIAL = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"

BURST = bytes(ord("!") + i % 91 for i in range(1 << 20))

CASES = [
    # Output through n_tty and the interrupt-driven 8250; a line typed on
    # QEMU's serial input comes back as a canonical read, echoed (CR-LF).
    Case("tty_serial_line", image="zippet-test",
         append=f"{SERIAL} ktest=tty_console_routes_to_ttyS0,tty_serial_line",
         feed=(r"tty_serial: ready", b"typed-line\r"),
         expect=[r"ttyS0 at I/O 0x3f8 \(irq = 4, base_baud = 115200\) is a 16550A",
                 r"ktest: tty_console_routes_to_ttyS0: ok",
                 r"tty_serial: written through n_tty\r?\n",
                 r"ready\s+typed-line\r?\n",
                 r"tty_serial: read 11 bytes: typed-line",
                 r"ktest: tty_serial_line: ok"],
         exit=0, timeout=90),
    # 1 MiB typed at once on the serial line reaches a raw-mode reader whole.
    Case("tty_serial_burst", image="zippet-test", append=f"{SERIAL} ktest=tty_serial_burst",
         feed=(r"tty_serial: burst ready", BURST),
         expect=[r"tty_serial: burst 1048576 bytes, 0 wrong, overruns 0, buffer overruns 0",
                 r"ktest: tty_serial_burst: ok"],
         exit=0, timeout=300),
]
