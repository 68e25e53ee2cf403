#pragma once
// A send batch's datagrams put in the order that lets the socket's segmentation offload join
// them (Vellicor::OrderForSegmentation, by destination): the device reader's batch, where many
// packets to one client are sealed and cut at once.
#include "linuxnet/SendBatch.h"

namespace halvoro::server {

void OrderForSegmentation(linuxnet::SendBatch& batch);

}  // namespace halvoro::server
