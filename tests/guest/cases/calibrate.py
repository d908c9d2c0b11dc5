"""The delay-loop calibration's one line at boot: the value the TSC
calibration derived (the TSC rate per tick), the "lpj=" preset, which
skips every measurement, or without a TSC the converging loop."""
from guest import Case

CASES = [
    Case("calibrate_from_tsc",
         expect=[r"tsc: Detected (\d+)\.\d{3} MHz processor",
                 r"Calibrating delay loop \(skipped\), value calculated using timer frequency\.\. "
                 r"\d+\.\d{2} BogoMIPS \(lpj=\d+\)\n"],
         forbid=[r"Calibrating delay loop\.\.\. ", r"calibrate_delay_direct"],
         until=r"BogoMIPS \(lpj=\d+\)\n"),
    # Every CPU takes the preset; only the first calibration logs.
    Case("calibrate_preset_lpj", append="earlyprintk=serial,ttyS0,115200 lpj=4000000",
         expect=[r"Calibrating delay loop \(skipped\) preset value\.\. 800\.00 BogoMIPS \(lpj=4000000\)\n",
                 r"smpboot: Total of \d+ processors activated \(\d+\.\d{2} BogoMIPS\)"],
         forbid=[r"Calibrating delay loop \(skipped\), value"],
         until=r"smpboot: Total of .*BogoMIPS\)"),
    # Without a TSC the converging loop times delays against the tick.
    Case("calibrate_converging_without_tsc", cpu="qemu64,-tsc",
         expect=[r"Calibrating delay loop\.\.\. \d+\.\d{2} BogoMIPS \(lpj=\d+\)\n"],
         until=r"BogoMIPS \(lpj=\d+\)\n"),
]
