#include "service/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace vireod {
namespace {

void Notify(std::string state) {
  // Without $NOTIFY_SOCKET sd_notify returns at once.
  sd_notify(0, state.c_str());
}

// The protocol's assignments are separated by line ends.
std::string StatusLine(std::string_view status) {
  std::string line = "STATUS=";
  for (char c : status) line += c == '\n' || c == '\0' ? ' ' : c;
  return line;
}

}  // namespace

void NotifyStatus(std::string_view status) { Notify(StatusLine(status)); }

void NotifyReady(std::string_view status) { Notify("READY=1\n" + StatusLine(status)); }

void NotifyStopping() { Notify("STOPPING=1\nSTATUS=Stopping"); }

}  // namespace vireod
