// The ACPI power-management timer: a 24-bit counter at 3,579,545 Hz behind
// an I/O port named by the FADT (or "pmtmr=").
#pragma once

#include <tarvo/types.h>

namespace tarvo {

constexpr u32 PMTMR_TICKS_PER_SEC = 3579545;
constexpr u32 ACPI_PM_MASK = 0xffffff;

// The port; 0 when there is no timer.
extern u32 pmtmr_ioport;

// The counter, or 0 when the timer is unknown.
[[nodiscard]] u32 acpi_pm_read_early();

} // namespace tarvo
