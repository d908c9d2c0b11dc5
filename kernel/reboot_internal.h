// What the reboot sequences, the system call and the settings share.
#pragma once

namespace tarvo {

void reboot_notify(unsigned long event, const char* command);
void restart_prepare_notify();
void power_off_prepare_notify();

// What Ctrl-Alt-Del does: restart at once (1) or signal "cad_pid" (0).
extern int C_A_D;

} // namespace tarvo
