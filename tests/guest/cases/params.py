from guest import Case

# The boot command line as the kernel parses it: early parameters, ordinary
# words that nobody claims (passed on to the first program), quoted values,
# an unused module parameter, and the words after "--" that belong to the
# first program and are never reported as unknown.
UNKNOWN = r'Unknown kernel command line parameters "(.*)", will be passed to user space\.'

CASES = [
    Case("params_unclaimed_words",
         append='earlyprintk=serial,ttyS0,115200 loglevel=8 plainword foo=bar "spaced=a b" '
                'tarvo.unused=1 quoted="x y" BOOT_IMAGE=/boot/vantor -- initarg1 "init arg2"',
         expect=[r'Kernel command line: earlyprintk=serial,ttyS0,115200 loglevel=8 plainword foo=bar '
                 r'"spaced=a b" tarvo\.unused=1 quoted="x y" BOOT_IMAGE=/boot/vantor -- initarg1 "init arg2"\n',
                 r'Unknown kernel command line parameters "plainword (earlyprintk=serial,ttyS0,115200 )?'
                 r'foo=bar spaced=a b quoted=x y", will be passed to user space\.'],
         forbid=[UNKNOWN.replace("(.*)", ".*(initarg|BOOT_IMAGE|tarvo\\.unused|loglevel).*"),
                 r"Unknown parameter", r"Malformed early option"],
         until=UNKNOWN),
    # The early pass runs inside the architecture's set-up, before the
    # command line is printed; the ordinary pass after it.
    Case("params_early_and_ordinary_messages",
         append="earlyprintk=serial,ttyS0,115200 loglevel=abc rodata=bogus initcall_blacklist=f0 lone",
         expect=[r"Malformed early option 'loglevel'",
                 r"Invalid option string for rodata: 'bogus'",
                 r"Kernel command line: earlyprintk=serial,ttyS0,115200 loglevel=abc rodata=bogus "
                 r"initcall_blacklist=f0 lone\n",
                 r"initcall_blacklist requires CONFIG_KALLSYMS",
                 r'Unknown kernel command line parameters "lone (earlyprintk=serial,ttyS0,115200 )?'
                 r'initcall_blacklist=f0", will be passed to user space\.'],
         until=UNKNOWN),
    # Values out of range are malformed, not warnings, and a log level that
    # does not fit an int leaves the console as it was.
    Case("params_out_of_range_values",
         append="earlyprintk=serial,ttyS0,115200 kernelcore=200% loglevel=999999999999",
         expect=[r"Malformed early option 'kernelcore'\n", r"Malformed early option 'loglevel'\n",
                 r"Kernel command line: ", r"smpboot: CPU0: "],
         forbid=[r"WARNING", r"cut here"],
         until=r"smpboot: CPU0: .*\n"),
    Case("params_nothing_unknown",
         append="earlyprintk=serial,ttyS0,115200 loglevel=7 -- only init args",
         expect=[r"Kernel command line: earlyprintk=serial,ttyS0,115200 loglevel=7 -- only init args\n"],
         forbid=[r"Unknown kernel command line parameters \"[^\"]*(only|init|args)"],
         timeout=20),
]
