#pragma once
// The framing of tunnel datagrams: packet codes, control packets and data fragments.
#include "Vellicor/protocol/ControlPackets.h"
#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/PacketCode.h"
