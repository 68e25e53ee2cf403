#include "Vellicor/plugin/ReceivedPacket.h"

#include "Vellicor/plugin/TcpMssClampSwitch.h"
#include "Vellicor/protocol/Sealing.h"

namespace Vellicor {

void TakeReceiveBuffer(platform::vpn::VpnChannel& channel, std::shared_ptr<platform::vpn::VpnPacketBuffer>& out,
                       std::exception_ptr& failure) noexcept {
  try {
    out = channel.GetVpnReceivePacketBuffer();
  } catch (...) {
    out = nullptr;
    failure = std::current_exception();
  }
}

std::shared_ptr<platform::vpn::VpnPacketBuffer> OpenIntoReceiveBuffer(std::shared_ptr<platform::vpn::VpnPacketBuffer> out,
                                                                      const std::exception_ptr& bufferFailure,
                                                                      ByteView sealed, ByteView key,
                                                                      DataPathCounters& counters) {
  const std::size_t length = sealed.size() > kSealOverhead ? sealed.size() - kSealOverhead : 0;
  if (out && length <= out->Buffer().Capacity()) {
    auto& storage = out->Buffer();
    const std::size_t opened = DecryptPayloadInto(sealed, key, MutableByteView(storage.data(), storage.Capacity()));
    ClampTcpMssWhenOn(MutableByteView(storage.data(), opened));
    storage.Length(static_cast<std::uint32_t>(opened));
    return out;
  }
  thread_local Bytes scratch;
  scratch.resize(length);
  DecryptPayloadInto(sealed, key, scratch);
  if (bufferFailure) std::rethrow_exception(bufferFailure);
  DataPathCounters::Count(counters.droppedOversize);
  return nullptr;
}

}  // namespace Vellicor
