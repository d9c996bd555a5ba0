// Readiness for systemd: the service's state told through sd_notify(3)
// (libsystemd) when systemd runs it with Type=notify, i.e. when
// $NOTIFY_SOCKET is set; otherwise every call does nothing.
//
// Thread safe.
#pragma once

#include <string_view>

namespace vireod {

// STATUS=: one line that `systemctl status` shows.
void NotifyStatus(std::string_view status);
// READY=1 with a status line: every listener is bound and the service runs.
void NotifyReady(std::string_view status);
// STOPPING=1: a stop has begun.
void NotifyStopping();

}  // namespace vireod
