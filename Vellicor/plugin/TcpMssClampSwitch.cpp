#include "Vellicor/plugin/TcpMssClampSwitch.h"

#include "Vellicor/plugin/TcpMssClampExport.h"

namespace Vellicor::detail {

std::atomic<bool> tcpMssClampOn{true};

}  // namespace Vellicor::detail

extern "C" __attribute__((visibility("default"))) void VellicorSetTcpMssClamp(int on) {
  Vellicor::SetTcpMssClamp(on != 0);
}
