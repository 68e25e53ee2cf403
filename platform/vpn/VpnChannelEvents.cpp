// Dispatch of the background task's trigger to the plug-in, on the calling thread.
#include "platform/foundation/PlatformError.h"
#include "platform/vpn/PlugInFailureLog.h"
#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnTriggerDetails.h"

namespace platform::vpn {

void VpnChannel::ProcessEventAsync(const std::shared_ptr<IInspectable>& thirdPartyPlugIn,
                                   const std::shared_ptr<IInspectable>& args) {
  auto plugIn = As<IVpnPlugIn>(thirdPartyPlugIn);
  auto details = As<VpnTriggerDetails>(args);
  auto channel = details->Channel();
  if (!channel) throw PlatformError(E_INVALIDARG, "The trigger details carry no channel.");

  switch (details->Kind()) {
    case VpnTriggerKind::Connect: {
      // Attached before Connect runs: the plug-in starts the channel from inside Connect, and the
      // pump needs the plug-in as soon as the first packet moves.
      channel->AttachPlugIn(plugIn);
      // A failure result may come with the message the plug-in recorded on this thread; a record
      // left from before the call must not pass for it.
      RecordError(S_OK, {});
      HRESULT result = plugIn->Connect(channel);
      hstring failure;
      if (Failed(result)) {
        const PlatformError recorded = LastRecordedError();
        if (recorded.code() == result) failure = recorded.message();
        LogPlugInFailure("Connect", result);
      }
      channel->RecordConnectResult(result, std::move(failure));
      break;
    }
    case VpnTriggerKind::Disconnect: {
      HRESULT result = plugIn->Disconnect(channel);
      channel->RecordDisconnectResult(result);
      if (Failed(result)) LogPlugInFailure("Disconnect", result);
      break;
    }
  }
}

}  // namespace platform::vpn
