// i4_service_notify: tells the service manager that started the process how it is doing,
// over the datagram socket it names in $NOTIFY_SOCKET (systemd's readiness protocol:
// "READY=1", "STOPPING=1", "STATUS=...", "WATCHDOG=1"). Does nothing when the variable is
// not set, so a server started by hand is not affected. Any thread.
#pragma once
#include <cstdint>

// Sends state (lines of KEY=value); false when there is no socket or it refused.
bool i4_service_notify(const char* state);
// The watchdog interval the manager asks for ($WATCHDOG_USEC, for this process), in
// microseconds; 0 when there is none.
uint64_t i4_service_watchdog_usec();
// True when a service manager started the process and collects its standard error:
// $JOURNAL_STREAM or $NOTIFY_SOCKET is set.
bool i4_service_manager_present();
