// The service definition: one daemon, "vireod", shown as "Whois".
#include <memory>

#include "service/daemon.h"
#include "service/vireod.h"

namespace vireod {
namespace {

class TVireodMapper : public TCustomDaemonMapper {
 public:
  TVireodMapper() {
    TDaemonDef def;
    def.DaemonClassName = "Tvireod";
    def.Name = "vireod";
    def.DisplayName = "Whois";
    def.Description = "Whois service";
    def.Options = doAllowStop;
    DaemonDefs.push_back(def);
  }
};

}  // namespace

void RegisterVireod() {
  RegisterDaemonMapper([] { return std::make_unique<TVireodMapper>(); });
  RegisterDaemonClass("Tvireod", [](TDaemonApplication& application) {
    return std::make_unique<Tvireod>(application);
  });
}

}  // namespace vireod
