#pragma once
// The order in which one send batch's datagrams leave, so that a sender with segmentation offload
// finds long runs of equal-size datagrams to one destination.
//
// A packet cut into fragments leaves as sizes that alternate (1305, 245, 1305, 245, ...), which
// gives the offload nothing to join. Within each stretch of consecutive packets that go to the
// same destination and whose fragments have the same sizes, the datagrams are sent wave by wave:
// every packet's fragment 0 (in packet order), then every packet's fragment 1, and so on. So each
// packet's fragments still leave in index order, and the packets complete at the receiver (their
// last fragment arrives) in the order they did before: per flow, nothing is reordered.
//
// A packet, here, is a run of consecutive data datagrams (code 3, the 5-byte header of
// DataFragments.h) with the same packet number and fragment count, indexes 0 .. count-1 in order,
// to one destination. Every other datagram (a control packet, a stray fragment) stays where it is
// and ends the stretch it interrupts; so does a packet of other sizes, other fragment count or
// another destination.
//
// Pure: bytes in, order out.
#include <cstdint>
#include <span>
#include <vector>

#include "Vellicor/protocol/Bytes.h"

namespace Vellicor {

// Writes into `order` (cleared first; its capacity is reused) the indexes of `datagrams` in the
// order to send them. `destinations`: a key per datagram (equal keys: the same destination), or
// empty when all go to one.
void OrderForSegmentation(std::span<const ByteView> datagrams, std::span<const std::uint64_t> destinations,
                          std::vector<std::uint32_t>& order);

}  // namespace Vellicor
