// Packet code and data-fragment header: every datagram either has a code or fails with the
// protocol's message; a data header reads exactly its five bytes; and any sealed packet cut into
// fragments reads back, header by header, into the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Vellicor/protocol/DataFragments.h"
#include "Vellicor/protocol/PacketCode.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Vellicor::ByteView datagram(data, size);

  try {
    const Vellicor::PacketCode code = Vellicor::ParsePacketCode(datagram);
    FUZZ_CHECK(size > 0 && Vellicor::IsPacketCode(data[0]), "a code was returned for an invalid first byte");
    FUZZ_CHECK(static_cast<std::uint8_t>(code) == data[0], "the code is not the first byte");
  } catch (const std::runtime_error& e) {
    const std::string expected =
        size == 0 ? std::string("Datagram is empty.") : "Invalid packet code: " + std::to_string(data[0]);
    FUZZ_CHECK(size == 0 || !Vellicor::IsPacketCode(data[0]), "a valid code was refused");
    FUZZ_CHECK(e.what() == expected, e.what());
  }

  const auto fragment = Vellicor::ParseDataFragment(datagram);
  FUZZ_CHECK(fragment.has_value() == (size >= Vellicor::kDataHeaderSize), "header read from a short datagram");
  if (fragment) {
    FUZZ_CHECK(fragment->packetNumber == ((data[1] << 8) | data[2]), "packet number");
    FUZZ_CHECK(fragment->index == data[3] && fragment->count == data[4], "index or count");
    FUZZ_CHECK(fragment->bytes.data() == data + 5 && fragment->bytes.size() == size - 5, "fragment bytes");
  }

  // The same bytes as a sealed packet: fragmenting and reading the headers back restores it.
  if (size < 2) return 0;
  const auto packetNumber = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  const Vellicor::ByteView sealed = datagram.subspan(2);
  const auto datagrams = Vellicor::FragmentSealedPacket(sealed, packetNumber);
  FUZZ_CHECK(datagrams.size() == Vellicor::FragmentCount(sealed.size()), "fragment count");
  Vellicor::Bytes joined;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    FUZZ_CHECK(datagrams[i].size() <= Vellicor::kMaxDataDatagramSize, "datagram over 1305 bytes");
    FUZZ_CHECK(Vellicor::ParsePacketCode(datagrams[i]) == Vellicor::PacketCode::Data, "code of a fragment");
    const auto parsed = Vellicor::ParseDataFragment(datagrams[i]);
    FUZZ_CHECK(parsed && parsed->packetNumber == packetNumber && parsed->index == i &&
                   parsed->count == datagrams.size(),
               "header of a fragment");
    FUZZ_CHECK(!parsed->bytes.empty() || sealed.empty(), "an empty fragment of a non-empty packet");
    joined.insert(joined.end(), parsed->bytes.begin(), parsed->bytes.end());
  }
  FUZZ_CHECK(joined.size() == sealed.size() && std::equal(joined.begin(), joined.end(), sealed.begin()),
             "fragments do not join into the sealed packet");
  return 0;
}
