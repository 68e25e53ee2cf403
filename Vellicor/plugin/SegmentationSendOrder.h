#pragma once
// The plug-in's encapsulated datagrams put in the order that lets the socket's segmentation offload
// join them (OrderForSegmentation: fragment 0 of a stretch of equal packets, then fragment 1, ...).
// The platform sends the list as it is; it never learns what the datagrams mean.
#include "platform/vpn/VpnPacketBufferList.h"

namespace Vellicor {

// Reorders the whole list in place (its buffers taken out and appended again in the new order).
void OrderForSegmentation(platform::vpn::VpnPacketBufferList& datagrams);

}  // namespace Vellicor
