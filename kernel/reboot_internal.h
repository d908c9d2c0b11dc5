// What the reboot sequences take from the handler registry.
#pragma once

namespace tarvo {

void reboot_notify(unsigned long event, const char* command);
void restart_prepare_notify();
void power_off_prepare_notify();

} // namespace tarvo
