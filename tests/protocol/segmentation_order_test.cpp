// The send order for segmentation offload: each case is a batch of datagrams, named "<packet
// number><fragment letter>" (1a = fragment 0 of packet 1) or a control datagram's name, with the
// order in which they are to leave.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "Vellicor/protocol/SegmentationOrder.h"

namespace Vellicor {
namespace {

struct SentDatagram {
  std::string name;
  Bytes bytes;
  std::uint64_t destination = 0;
};

// The datagrams of packet `number`, one per size, to `destination`.
std::vector<SentDatagram> Packet(std::uint16_t number, std::vector<std::size_t> sizes, std::uint64_t destination = 0) {
  std::vector<SentDatagram> datagrams;
  for (std::size_t index = 0; index < sizes.size(); ++index) {
    Bytes bytes(sizes[index], 0xEE);
    bytes[0] = 3;
    bytes[1] = static_cast<std::uint8_t>(number >> 8);
    bytes[2] = static_cast<std::uint8_t>(number);
    bytes[3] = static_cast<std::uint8_t>(index);
    bytes[4] = static_cast<std::uint8_t>(sizes.size());
    datagrams.push_back({std::to_string(number) + static_cast<char>('a' + index), std::move(bytes), destination});
  }
  return datagrams;
}

// One datagram with the given bytes (a control packet, a stray or damaged fragment).
std::vector<SentDatagram> Other(std::string name, Bytes bytes, std::uint64_t destination = 0) {
  return {{std::move(name), std::move(bytes), destination}};
}

// The single fragment `index` of `count` of packet `number`, without the others.
std::vector<SentDatagram> Stray(std::uint16_t number, std::uint8_t index, std::uint8_t count, std::size_t size) {
  Bytes bytes(size, 0xEE);
  bytes[0] = 3;
  bytes[1] = static_cast<std::uint8_t>(number >> 8);
  bytes[2] = static_cast<std::uint8_t>(number);
  bytes[3] = index;
  bytes[4] = count;
  return {{std::to_string(number) + static_cast<char>('a' + index), std::move(bytes), 0}};
}

struct OrderCase {
  std::string label;
  std::vector<std::vector<SentDatagram>> parts;
  bool withDestinations;
  std::vector<std::string> expected;
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }
};

std::vector<std::string> Ordered(const std::vector<SentDatagram>& batch, bool withDestinations) {
  std::vector<ByteView> views;
  std::vector<std::uint64_t> destinations;
  for (const SentDatagram& d : batch) {
    views.emplace_back(d.bytes);
    destinations.push_back(d.destination);
  }
  std::vector<std::uint32_t> order{99, 98};  // filled before: cleared by the call
  OrderForSegmentation(views, withDestinations ? std::span<const std::uint64_t>(destinations) : std::span<const std::uint64_t>(), order);
  std::vector<std::string> names;
  for (const std::uint32_t i : order) names.push_back(i < batch.size() ? batch[i].name : "out of range");
  return names;
}

class SegmentationOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SegmentationOrder, SendsEachStretchWaveByWave) {
  const OrderCase& c = GetParam();
  std::vector<SentDatagram> batch;
  for (const auto& part : c.parts) batch.insert(batch.end(), part.begin(), part.end());
  EXPECT_EQ(Ordered(batch, c.withDestinations), c.expected);

  // The order it gives is one it keeps: applied to its own output it changes nothing, so a batch
  // ordered twice (or ordered by a sender that did it already) leaves as ordered once.
  std::vector<SentDatagram> once;
  for (const std::string& name : c.expected) {
    for (const SentDatagram& d : batch) {
      if (d.name == name) once.push_back(d);
    }
  }
  EXPECT_EQ(Ordered(once, c.withDestinations), c.expected);
}

const Bytes kKeepAlive{6, 1, 2, 3, 4, 5, 6, 7};

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentationOrder,
    ::testing::Values(
        OrderCase{"empty", {}, false, {}},
        OrderCase{"pairs", {Packet(1, {1305, 245}), Packet(2, {1305, 245}), Packet(3, {1305, 245})}, false,
                  {"1a", "2a", "3a", "1b", "2b", "3b"}},
        OrderCase{"singles stay", {Packet(1, {900}), Packet(2, {900}), Packet(3, {400})}, false, {"1a", "2a", "3a"}},
        OrderCase{"one pair alone", {Packet(7, {1305, 245})}, false, {"7a", "7b"}},
        OrderCase{"a different last size ends the stretch",
                  {Packet(1, {1305, 245}), Packet(2, {1305, 245}), Packet(3, {1305, 100}), Packet(4, {1305, 100})},
                  false,
                  {"1a", "2a", "1b", "2b", "3a", "4a", "3b", "4b"}},
        OrderCase{"a different first size ends the stretch",
                  {Packet(1, {1305, 245}), Packet(2, {1200, 245}), Packet(3, {1200, 245})}, false,
                  {"1a", "1b", "2a", "3a", "2b", "3b"}},
        OrderCase{"another destination ends the stretch",
                  {Packet(1, {1305, 245}, 1), Packet(2, {1305, 245}, 1), Packet(3, {1305, 245}, 2),
                   Packet(4, {1305, 245}, 2)},
                  true,
                  {"1a", "2a", "1b", "2b", "3a", "4a", "3b", "4b"}},
        OrderCase{"destinations in turn: no stretch",
                  {Packet(1, {1305, 245}, 1), Packet(2, {1305, 245}, 2), Packet(3, {1305, 245}, 1)}, true,
                  {"1a", "1b", "2a", "2b", "3a", "3b"}},
        OrderCase{"destinations unknown: one destination",
                  {Packet(1, {1305, 245}, 1), Packet(2, {1305, 245}, 2)}, false, {"1a", "2a", "1b", "2b"}},
        OrderCase{"three fragments",
                  {Packet(1, {1305, 1305, 90}), Packet(2, {1305, 1305, 90}), Packet(3, {1305, 245})}, false,
                  {"1a", "2a", "1b", "2b", "1c", "2c", "3a", "3b"}},
        OrderCase{"a packet of another fragment count ends the stretch",
                  {Packet(1, {1305, 245}), Packet(2, {800}), Packet(3, {1305, 245}), Packet(4, {1305, 245})}, false,
                  {"1a", "1b", "2a", "3a", "4a", "3b", "4b"}},
        OrderCase{"a control datagram stays in place and ends the stretch",
                  {Packet(1, {1305, 245}), Packet(2, {1305, 245}), Other("keep-alive", kKeepAlive),
                   Packet(3, {1305, 245}), Packet(4, {1305, 245})},
                  false,
                  {"1a", "2a", "1b", "2b", "keep-alive", "3a", "4a", "3b", "4b"}},
        OrderCase{"stray and short datagrams stay in place",
                  {Packet(1, {1305, 245}), Stray(9, 1, 2, 245), Packet(2, {1305, 245}), Packet(3, {1305, 245}),
                   Other("short", Bytes{3, 0, 1}), Stray(8, 0, 2, 1305), Packet(4, {1305, 245})},
                  false,
                  {"1a", "1b", "9b", "2a", "3a", "2b", "3b", "short", "8a", "4a", "4b"}},
        OrderCase{"fragments of one packet out of order are not a packet",
                  {Stray(1, 1, 2, 245), Stray(1, 0, 2, 1305), Packet(2, {1305, 245}), Packet(3, {1305, 245})}, false,
                  {"1b", "1a", "2a", "3a", "2b", "3b"}},
        OrderCase{"a count of zero is no packet",
                  {Stray(1, 0, 0, 100), Stray(2, 0, 0, 100)}, false, {"1a", "2a"}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) {
      std::string name;
      for (const char ch : info.param.label) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

}  // namespace
}  // namespace Vellicor
