from guest import Case

SERIAL = "earlycon=uart8250,io,0x3f8,115200n8 console=ttyS0,115200n8"

CASES = [
    # Output through n_tty and the interrupt-driven 8250; a line typed on
    # QEMU's serial input comes back as a canonical read, echoed (CR-LF).
    Case("tty_serial_line", image="zippet-test", append=f"{SERIAL} ktest=tty_serial_line",
         feed=(r"tty_serial: ready", b"typed-line\r"),
         expect=[r"ttyS0 at I/O 0x3f8 \(irq = 4, base_baud = 115200\) is a 16550A",
                 r"tty_serial: written through n_tty\r?\n",
                 r"ready\s+typed-line\r?\n",
                 r"tty_serial: read 11 bytes: typed-line",
                 r"ktest: tty_serial_line: ok"],
         exit=0, timeout=90),
]
