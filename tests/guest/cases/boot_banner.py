from guest import Case

CASES = [
    # The kernel's first lines reach the serial console with the command line as given.
    Case("banner_and_command_line",
         append="earlyprintk=serial,ttyS0,115200 tarvo.test=1 loglevel=8",
         expect=[r"Tarvo version 6\.12\.112 \(quelb@\S+\) \(.+, .+\) #0 SMP ",
                 r"Kernel command line: earlyprintk=serial,ttyS0,115200 tarvo\.test=1 loglevel=8"],
         until=r"Kernel command line: .*\n"),
]
