// The reassembly table fed fragment sequences, beside a plain model of its rules (an entry goes
// when the newest packet number seen is more than the window ahead of its number, or, from the
// oldest on, once it is 1 s old, and on its own when a fragment of its packet finds it too old;
// per-packet index limit; later copy of an index wins; complete when the stored count equals the
// datagram's count and 0..highest are all present).
//
// Invariants after every fragment:
//   - memory bound: StoredBytes() never exceeds the table's byte limit, and is at least the
//     fragment bytes that the entries hold (the charge never undercounts what is stored);
//   - the table holds exactly the model's entries (the model forgets an entry when the table
//     evicted it to keep its bound; eviction is the only difference allowed);
//   - a packet comes out complete exactly when the model says so, with the model's bytes;
//   - no entry is more than the window behind the newest number.
// Small byte limits chosen by the input make eviction happen often.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Vellicor/protocol/Reassembly.h"
#include "fuzz/FuzzCheck.h"

namespace {

using Vellicor::ReassemblyTable;

struct ModelEntry {
  std::map<std::int32_t, Vellicor::Bytes> fragments;
  std::int32_t highestIndex = 0;
  std::int64_t created = 0;
};

struct Model {
  std::map<std::uint16_t, ModelEntry> entries;
  std::vector<std::uint16_t> order;  // entry numbers, oldest first
  bool numberSeen = false;
  std::uint16_t newest = 0;
  std::int32_t maxFragments = 0;

  static std::uint16_t Behind(std::uint16_t newer, std::uint16_t older) { return static_cast<std::uint16_t>(newer - older); }

  void Erase(std::uint16_t number) {
    entries.erase(number);
    std::erase(order, number);
  }

  // What the table should return for this fragment, ignoring eviction.
  std::optional<Vellicor::Bytes> Add(std::int64_t now, std::uint16_t number, std::int32_t index, std::int32_t count,
                                     const Vellicor::Bytes& bytes) {
    if (!numberSeen || Behind(newest, number) > ReassemblyTable::kNumberWindow) {
      numberSeen = true;
      newest = number;
    }
    std::erase_if(order, [&](std::uint16_t n) { return Behind(newest, n) > ReassemblyTable::kNumberWindow; });
    std::erase_if(entries, [&](const auto& e) { return Behind(newest, e.first) > ReassemblyTable::kNumberWindow; });
    while (!order.empty() && now - entries[order.front()].created >= ReassemblyTable::kAgeLimit) {
      Erase(order.front());
    }
    if (index < 0 || index >= maxFragments) return std::nullopt;
    if (const auto it = entries.find(number); it != entries.end() && now - it->second.created >= ReassemblyTable::kAgeLimit) {
      Erase(number);
    }
    if (!entries.contains(number)) {
      entries[number].created = now;
      order.push_back(number);
    }
    ModelEntry& entry = entries[number];
    entry.fragments[index] = bytes;
    entry.highestIndex = std::max(entry.highestIndex, index);
    if (static_cast<std::int32_t>(entry.fragments.size()) != count) return std::nullopt;
    Vellicor::Bytes joined;
    for (std::int32_t i = 0; i <= entry.highestIndex; ++i) {
      const auto it = entry.fragments.find(i);
      if (it == entry.fragments.end()) return std::nullopt;
      joined.insert(joined.end(), it->second.begin(), it->second.end());
    }
    Erase(number);
    return joined;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Vellicor::ReassemblyLimits limits;
  limits.maxStoredBytes = input.ConsumeIntegralInRange<std::size_t>(0, 64 * 1024);
  limits.maxFragmentsPerPacket = input.ConsumeIntegralInRange<std::int32_t>(1, 80);
  std::int64_t now = input.ConsumeIntegral<std::int32_t>();

  Vellicor::ReassemblyTable table(limits);
  Model model;
  model.maxFragments = limits.maxFragmentsPerPacket;

  std::uint32_t sequence = 0;
  std::uint16_t base = 0;
  while (input.remaining_bytes() > 0) {
    // Time moves by up to about 1.5 s, now and then backwards (the system clock may be set back).
    const auto step = input.ConsumeIntegralInRange<std::int32_t>(-50, 150);
    now += static_cast<std::int64_t>(step) * 100'000;

    // Few packet numbers, so fragments meet; the wire gives index and count one byte each.
    // Few packet numbers near a base that moves now and then, so fragments meet and the window moves.
    const bool narrow = input.ConsumeBool();
    if (narrow && input.ConsumeBool()) base = static_cast<std::uint16_t>(base + input.ConsumeIntegral<std::uint16_t>());
    const std::uint16_t number = narrow ? static_cast<std::uint16_t>(base + input.ConsumeIntegralInRange<int>(0, 3))
                                        : input.ConsumeIntegral<std::uint16_t>();
    const std::int32_t index = narrow ? input.ConsumeIntegralInRange<std::int32_t>(0, 4) : input.ConsumeIntegral<std::uint8_t>();
    const std::int32_t count = narrow ? input.ConsumeIntegralInRange<std::int32_t>(0, 5) : input.ConsumeIntegral<std::uint8_t>();
    // Fragment bytes: a length from the input and a pattern that names the fragment, so that a
    // wrong join shows.
    const auto length = input.ConsumeIntegralInRange<std::size_t>(0, input.ConsumeBool() ? 1300 : 8);
    Vellicor::Bytes bytes(length);
    ++sequence;
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(sequence * 31 + i);

    const auto expected = model.Add(now, number, index, count, bytes);
    const auto got = table.AddFragment(now, number, index, count, bytes);

    if (got) {
      FUZZ_CHECK(expected.has_value(), "a packet came out that the rules do not complete: " + std::to_string(number));
      FUZZ_CHECK(*got == *expected, "the completed packet differs from its fragments");
    } else {
      // Model and table agree on the entries before every fragment, so eviction cannot excuse this.
      FUZZ_CHECK(!expected.has_value(), "a complete packet did not come out: " + std::to_string(number));
    }

    // Entries the table evicted for its bound leave the model too.
    std::erase_if(model.order, [&](std::uint16_t n) { return !table.Contains(n); });
    std::erase_if(model.entries, [&](const auto& e) { return !table.Contains(e.first); });
    FUZZ_CHECK(table.EntryCount() == model.entries.size(), "the table holds entries the rules do not");
    std::size_t held = 0;
    for (const auto& [key, entry] : model.entries) {
      FUZZ_CHECK(table.FragmentsStored(key) == entry.fragments.size(), "fragments stored for " + std::to_string(key));
      FUZZ_CHECK(Model::Behind(model.newest, key) <= ReassemblyTable::kNumberWindow,
                 "an entry outside the number window: " + std::to_string(key));
      for (const auto& [i, fragment] : entry.fragments) held += fragment.size();
    }
    FUZZ_CHECK(table.StoredBytes() <= limits.maxStoredBytes,
               "memory bound: " + std::to_string(table.StoredBytes()) + " > " + std::to_string(limits.maxStoredBytes));
    FUZZ_CHECK(table.StoredBytes() >= held, "the charge undercounts the stored fragments");
  }
  return 0;
}
