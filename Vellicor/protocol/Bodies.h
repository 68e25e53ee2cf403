#pragma once
// The control message bodies and the packets that carry them.
#include "Vellicor/protocol/Body.h"
#include "Vellicor/protocol/ClientAuthRequest.h"
#include "Vellicor/protocol/ControlBodies.h"
#include "Vellicor/protocol/ControlPackets.h"
