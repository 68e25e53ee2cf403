// The session table's admission rules: pending sessions are capped and short-lived and make room
// for newcomers, each source address has a cap, authenticated sessions are never evicted.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "server/SessionTable.h"

namespace halvoro::server {
namespace {

using std::chrono::milliseconds;

linuxnet::Endpoint At(std::uint32_t address, std::uint16_t port) { return linuxnet::Endpoint{address, port}; }
constexpr std::uint32_t kA = 0x0A000001, kB = 0x0A000002;

// Every table gets a pending lifetime of 100 ms, which the expiry test below counts from.
SessionTable Table(std::size_t maxPending, std::size_t perSource, std::size_t maxAuthenticated = 8) {
  SessionLimits limits;
  limits.maxPending = maxPending;
  limits.perSource = perSource;
  limits.maxAuthenticated = maxAuthenticated;
  limits.pendingLifetime = milliseconds(100);
  return SessionTable(limits);
}

TEST(SessionTableTest, AdmissionEvictsTheOldestPendingSessionOfTheSourceThenOfAll) {
  struct Case {
    const char* name;
    std::size_t maxPending, perSource;
    std::vector<linuxnet::Endpoint> arrivals;
    std::vector<linuxnet::Endpoint> kept;
    std::size_t evicted;
  };
  const std::vector<Case> cases = {
      {"under both caps", 4, 4, {At(kA, 1), At(kB, 1)}, {At(kA, 1), At(kB, 1)}, 0},
      {"pending cap: oldest of all goes", 2, 4, {At(kA, 1), At(kB, 1), At(kB, 2)}, {At(kB, 1), At(kB, 2)}, 1},
      {"source cap: the source's oldest goes, others stay",
       8,
       2,
       {At(kA, 1), At(kB, 1), At(kA, 2), At(kA, 3)},
       {At(kB, 1), At(kA, 2), At(kA, 3)},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionTable table = Table(c.maxPending, c.perSource);
    std::size_t evicted = 0;
    for (const linuxnet::Endpoint& from : c.arrivals) {
      const auto result = table.FindOrAdmit(from, SteadyClock::now());
      ASSERT_EQ(result.admission, SessionTable::Admission::Created);
      evicted += result.evicted;
    }
    EXPECT_EQ(evicted, c.evicted);
    EXPECT_EQ(table.Size(), c.kept.size());
    for (const linuxnet::Endpoint& from : c.kept) EXPECT_NE(table.Find(from), nullptr) << from.ToString();
  }
}

TEST(SessionTableTest, AuthenticatedSessionsAreNeverEvictedAndFillTheirSourceCap) {
  SessionTable table = Table(2, 2);
  // Both of kA's two places become authenticated, which leaves nothing of that source to evict.
  for (std::uint16_t port : {1, 2}) {
    Session* session = table.FindOrAdmit(At(kA, port), SteadyClock::now()).session;
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(table.Authenticate(At(kA, port), *session), SessionTable::Promotion::Done);
  }
  // A flood of newcomers from elsewhere only replaces pending sessions.
  for (std::uint16_t port = 1; port <= 50; ++port) table.FindOrAdmit(At(kB, port), SteadyClock::now());
  EXPECT_EQ(table.AuthenticatedCount(), 2u);
  // Authenticated sessions take no pending places: the table holds two of each kind although the
  // pending cap is 2.
  EXPECT_EQ(table.PendingCount(), 2u);
  // The source itself is at its cap with authenticated sessions only: refused.
  EXPECT_EQ(table.FindOrAdmit(At(kA, 3), SteadyClock::now()).admission, SessionTable::Admission::Refused);
  // A known endpoint is found before the source cap matters, so a full source keeps its running
  // sessions.
  EXPECT_EQ(table.FindOrAdmit(At(kA, 1), SteadyClock::now()).admission, SessionTable::Admission::Existing);
}

TEST(SessionTableTest, AuthenticatedSessionsHaveTheirOwnCap) {
  // Room for four pending sessions but one authenticated, so the second is admitted and fails only
  // at promotion.
  SessionTable table = Table(4, 4, 1);
  Session* first = table.FindOrAdmit(At(kA, 1), SteadyClock::now()).session;
  Session* second = table.FindOrAdmit(At(kA, 2), SteadyClock::now()).session;
  EXPECT_EQ(table.Authenticate(At(kA, 1), *first), SessionTable::Promotion::Done);
  EXPECT_EQ(table.Authenticate(At(kA, 2), *second), SessionTable::Promotion::SessionLimit);
  EXPECT_EQ(table.Authenticate(At(kA, 1), *first), SessionTable::Promotion::Done);  // again: still fine
}

TEST(SessionTableTest, PendingSessionsExpireOldestFirstAndPoolAddressesComeBack) {
  SessionTable table = Table(8, 8);
  ClientPool pool(AddressPool(ParseIpv4Prefix("10.99.0.0/30")));
  table.SetPool(&pool);
  const auto start = SteadyClock::now();
  table.FindOrAdmit(At(kA, 1), start);
  Session* authenticated = table.FindOrAdmit(At(kA, 2), start).session;
  ASSERT_EQ(table.Authenticate(At(kA, 2), *authenticated), SessionTable::Promotion::Done);
  table.FindOrAdmit(At(kA, 3), start + milliseconds(60));
  EXPECT_EQ(table.ExpirePending(start + milliseconds(99)), 0u);
  EXPECT_EQ(table.ExpirePending(start + milliseconds(100)), 1u);
  EXPECT_EQ(table.Find(At(kA, 1)), nullptr);
  EXPECT_NE(table.Find(At(kA, 3)), nullptr);
  ASSERT_NE(table.HolderOf(0x0A630002), nullptr);
  // The /30 has one client address: a second client waits until the first one's session ends.
  Session* other = table.FindOrAdmit(At(kB, 1), start).session;
  EXPECT_EQ(table.Authenticate(At(kB, 1), *other), SessionTable::Promotion::PoolExhausted);
  EXPECT_TRUE(table.Erase(At(kA, 2)));
  EXPECT_EQ(table.Authenticate(At(kB, 1), *other), SessionTable::Promotion::Done);
  EXPECT_EQ(table.SessionsOf(kA), 1u);
}

// The shards of a server share one pool and one cap on authenticated sessions: neither runs out
// while another has room, and the pool tells the device reader which shard holds an address.
TEST(SessionTableTest, ShardsShareThePoolAndTheCap) {
  ClientPool pool(AddressPool(ParseIpv4Prefix("10.99.0.0/29")));  // 5 client addresses
  std::atomic<std::size_t> authenticated{0};
  std::vector<std::unique_ptr<SessionTable>> shards;
  for (std::size_t i = 0; i < 2; ++i) {
    SessionLimits limits;
    limits.maxAuthenticated = 4;
    limits.authenticatedInAll = &authenticated;
    shards.push_back(std::make_unique<SessionTable>(limits));
    shards.back()->SetPool(&pool, i);
  }
  const auto now = SteadyClock::now();
  auto promote = [&](std::size_t shard, std::uint16_t port) {
    Session* session = shards[shard]->FindOrAdmit(At(kA, port), now).session;
    return shards[shard]->Authenticate(At(kA, port), *session);
  };
  // Three on the first shard, one on the second: the cap of four is the server's.
  for (std::uint16_t port = 1; port <= 3; ++port) ASSERT_EQ(promote(0, port), SessionTable::Promotion::Done);
  ASSERT_EQ(promote(1, 4), SessionTable::Promotion::Done);
  EXPECT_EQ(promote(1, 5), SessionTable::Promotion::SessionLimit);
  EXPECT_EQ(authenticated.load(), 4u);
  for (std::uint16_t port = 1; port <= 3; ++port) {
    const auto address = shards[0]->Find(At(kA, port))->poolAddress;
    ASSERT_TRUE(address);
    EXPECT_EQ(pool.ShardOf(*address), 0u);
  }
  const std::uint32_t second = *shards[1]->Find(At(kA, 4))->poolAddress;
  EXPECT_EQ(pool.ShardOf(second), 1u);
  // An ended session gives back its place and its address.
  EXPECT_TRUE(shards[1]->Erase(At(kA, 4)));
  EXPECT_EQ(pool.ShardOf(second), std::nullopt);
  EXPECT_EQ(authenticated.load(), 3u);
  EXPECT_EQ(promote(1, 6), SessionTable::Promotion::Done);
  // A place is given back when the pool has no address left either.
  SessionLimits wide;
  wide.maxAuthenticated = 16;
  wide.authenticatedInAll = &authenticated;
  SessionTable third(wide);
  third.SetPool(&pool, 2);
  Session* last = third.FindOrAdmit(At(kB, 1), now).session;
  ASSERT_EQ(third.Authenticate(At(kB, 1), *last), SessionTable::Promotion::Done);  // the fifth address
  Session* beyond = third.FindOrAdmit(At(kB, 2), now).session;
  EXPECT_EQ(third.Authenticate(At(kB, 2), *beyond), SessionTable::Promotion::PoolExhausted);
  EXPECT_EQ(authenticated.load(), 5u);
  EXPECT_EQ(pool.ShardOf(pool.ServerAddress()), std::nullopt);
}

// A large pool costs what its sessions use: its holders are made in blocks as addresses go out.
TEST(SessionTableTest, AWidePoolKnowsItsHoldersWherever) {
  ClientPool pool(AddressPool(ParseIpv4Prefix("10.0.0.0/8")));
  ASSERT_EQ(pool.Capacity(), (1u << 24) - 3);
  std::vector<std::uint32_t> addresses;
  for (std::size_t i = 0; i < 5000; ++i) {  // past the first block of holders
    const auto address = pool.Acquire(i % 3);
    ASSERT_TRUE(address);
    addresses.push_back(*address);
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) EXPECT_EQ(pool.ShardOf(addresses[i]), i % 3) << i;
  EXPECT_EQ(pool.ShardOf(0x0AFFFFFE), std::nullopt);  // the last client address: its block not made
  EXPECT_EQ(pool.ShardOf(0x0B000001), std::nullopt);  // outside the pool
  pool.Release(addresses[4999]);
  EXPECT_EQ(pool.ShardOf(addresses[4999]), std::nullopt);
  pool.Release(0x0AFFFFFE);  // never handed out: nothing happens
}

}  // namespace
}  // namespace halvoro::server
