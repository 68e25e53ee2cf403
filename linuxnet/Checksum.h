#pragma once
// The Internet checksum for linuxnet's packet code (the TUN offloads, ICMP echo) and the server's
// address translation, under linuxnet's names: the sums live in the protocol library
// (Vellicor/protocol/InternetChecksum.h), the one implementation the client's MSS clamp shares.
#include "Vellicor/protocol/InternetChecksum.h"

namespace halvoro::linuxnet {

using Vellicor::AddSums;
using Vellicor::ChecksumAfterAddressChange;
using Vellicor::ChecksumAfterFieldChange;
using Vellicor::ChecksumAfterWordChange;
using Vellicor::ChecksumFromSum;
using Vellicor::InternetChecksum;
using Vellicor::OnesComplementSum;

}  // namespace halvoro::linuxnet
