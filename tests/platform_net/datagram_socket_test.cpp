// DatagramSocket over loopback UDP: the local port 4550, connected-peer filtering, handler
// threads and failures, closing from every side, and what leaves as one datagram.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/net/DataWriter.h"
#include "platform/net/DatagramSocket.h"
#include "platform/net/HostName.h"
#include "tests/platform_net/UdpPeer.h"

namespace {

using nettest::Bytes;
using nettest::Inbox;
using nettest::kPatience;
using nettest::UdpPeer;
using platform::E_ADDRESS_IN_USE;
using platform::E_ILLEGAL_METHOD_CALL;
using platform::PlatformError;
using platform::hstring;
using platform::net::DatagramSocket;
using platform::net::DatagramSocketMessageReceivedEventArgs;
using platform::net::DataReader;
using platform::net::DataWriter;
using platform::net::HostName;
using SocketPtr = std::shared_ptr<DatagramSocket>;

// The same port as the text "4550" in the bind calls, as a number for the peers' SendTo. The two
// must change together, or the peers would send to a port that the socket does not hold.
constexpr std::uint16_t kTunnelPort = 4550;

// Waits on the bind with get(), so the port is held when this returns and a failed bind reaches
// the caller as an exception. Port4550IsFree depends on that exception.
SocketPtr BoundTo4550() {
  auto socket = DatagramSocket::Create();
  socket->BindServiceNameAsync(u"4550").get();
  return socket;
}

// Binds 4550, connects to the peer: the tunnel socket's sequence.
SocketPtr TunnelSocketTo(const UdpPeer& peer) {
  // The bind has to come before the connect: connecting an unbound socket picks some free local
  // port, and datagrams sent to kTunnelPort would then miss it.
  auto socket = BoundTo4550();
  socket->ConnectAsync(HostName(u"127.0.0.1"), peer.PortText()).get();
  return socket;
}

// Closes the sockets a test opened when it ends. Dropping the last reference is not enough
// there: a handler that is still returning holds the socket until it has returned, and the
// next test binds 4550 again at once.
class SocketTest : public testing::Test {
 protected:
  // Stores a second reference that lives until TearDown. A test about dropping the last reference
  // must therefore call TunnelSocketTo itself, because a socket from Bound() or Tunnel() stays
  // referenced here.
  SocketPtr Opened(SocketPtr socket) {
    opened_.push_back(socket);
    return socket;
  }
  SocketPtr Bound() { return Opened(BoundTo4550()); }
  SocketPtr Tunnel(const UdpPeer& peer) { return Opened(TunnelSocketTo(peer)); }
  void TearDown() override {
    // Some tests have closed their socket already, so this depends on a repeated Close doing
    // nothing harmful, which the "Close twice" case below exercises.
    for (const auto& socket : opened_) socket->Close();
  }

 private:
  std::vector<SocketPtr> opened_;
};
using Port4550 = SocketTest;
using DatagramSocketConnect = SocketTest;
using DatagramSocketReceive = SocketTest;
using DatagramSocketHandlers = SocketTest;
using DatagramSocketClose = SocketTest;
using DatagramSocketSend = SocketTest;

// Probes by really binding the port, and closes the probe at once so that a true result leaves the
// port free for the next bind. A PlatformError of whatever code counts as not free.
bool Port4550IsFree() {
  try {
    BoundTo4550()->Close();
    return true;
  } catch (const PlatformError&) {
    return false;
  }
}

// A one-shot signal that a test thread and a handler wait on, with the safety limit.
class Gate {
 public:
  // May be called once per Gate: a second set_value throws std::future_error. Handlers that can
  // run more than once have to guard the call, for example with a counter.
  void Open() { promise_.set_value(); }
  // Returns false when the limit passes, so a signal that never comes fails the test instead of
  // hanging it. The shared future lets several threads wait, and lets one wait again after the
  // gate has opened.
  bool Wait() const { return future_.wait_for(kPatience) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  // Initialized from promise_, so it has to stay declared after it: members are initialized in
  // declaration order.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Waits until `alive` has expired (the object was destroyed), within the safety limit.
template <class T>
bool WaitUntilDestroyed(const std::weak_ptr<T>& alive) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Asks expired() and not lock(), because lock() would make this thread an owner for a moment,
  // and the object could then be destroyed here instead of on the thread under test.
  while (!alive.expired()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(Port4550, SecondBindFailsWhileTheFirstIsOpen) {
  UdpPeer peer;
  // The port has to be refused to others in both states a holder can be in: bound only, and bound
  // then connected to a peer.
  const std::function<SocketPtr()> holders[] = {
      [] { return BoundTo4550(); },
      [&] { return TunnelSocketTo(peer); },
  };
  for (const auto& hold : holders) {
    const SocketPtr first = hold();
    auto second = DatagramSocket::Create();
    try {
      second->BindServiceNameAsync(u"4550").get();
      // A non-fatal failure, so that the loop still reaches first->Close() and the next holder can
      // bind.
      ADD_FAILURE() << "the second bind succeeded";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.code(), E_ADDRESS_IN_USE);
      EXPECT_THAT(e.messageUtf8(), testing::HasSubstr("4550"));
      EXPECT_THAT(e.messageUtf8(), testing::HasSubstr("in use"));
    }
    first->Close();
  }
}

TEST_F(Port4550, IsFreeAgainAsSoonAsTheHolderIsReleased) {
  struct Case {
    const char* name;
    std::function<void(SocketPtr&)> release;
  };
  // Each release takes the pointer by reference, so that reset() drops the test's own reference
  // and not a copy. In the thread case the lambda's copy is gone once join() returns.
  const Case cases[] = {
      {"Close", [](SocketPtr& s) { s->Close(); }},
      {"Close twice", [](SocketPtr& s) { s->Close(); s->Close(); }},
      {"last reference dropped", [](SocketPtr& s) { s.reset(); }},
      {"Close on another thread", [](SocketPtr& s) { std::thread([s] { s->Close(); }).join(); }},
  };
  for (const auto& c : cases) {
    UdpPeer peer;
    // Made with TunnelSocketTo and not with Tunnel: the fixture's extra reference would keep the
    // socket open in the "last reference dropped" case.
    SocketPtr socket = TunnelSocketTo(peer);
    Inbox inbox;
    socket->MessageReceived(inbox.Handler());  // the reader thread is waiting in poll
    c.release(socket);
    EXPECT_TRUE(Port4550IsFree()) << c.name;
  }
}

TEST_F(Port4550, BindingTwiceOnOneSocketFails) {
  auto socket = Bound();
  try {
    socket->BindServiceNameAsync(u"").get();
    ADD_FAILURE() << "the second bind succeeded";
  } catch (const PlatformError& e) {
    // The code differs from the E_ADDRESS_IN_USE of a port collision: the refusal is about this
    // socket being bound already, not about the port asked for.
    EXPECT_EQ(e.code(), E_ILLEGAL_METHOD_CALL);
  }
}

TEST_F(DatagramSocketConnect, ReportsThePeerAndKeepsTheLocalPort) {
  struct Case {
    std::u16string host;
    bool bindFirst;
  };
  // The second row checks that a host given by name is reported by its numeric address. The third
  // leaves out the bind, so the connect itself has to supply a local port.
  const Case cases[] = {{u"127.0.0.1", true}, {u"localhost", true}, {u"127.0.0.1", false}};
  for (const auto& c : cases) {
    UdpPeer peer;
    // Not handed to Opened(), so the socket is released at the end of each pass and the next case
    // can bind 4550 again.
    auto socket = DatagramSocket::Create();
    if (c.bindFirst) socket->BindServiceNameAsync(u"4550").get();
    socket->ConnectAsync(HostName(c.host), peer.PortText()).get();
    const auto info = socket->Information();
    EXPECT_EQ(info.RemoteAddress().DisplayName(), u"127.0.0.1") << platform::ToUtf8(c.host);
    EXPECT_EQ(info.RemotePort(), peer.PortText());
    if (c.bindFirst) {
      EXPECT_EQ(info.LocalPort(), u"4550");
    } else {
      // The number differs from run to run, so the test can only require that a port is reported
      // and that it is not zero.
      EXPECT_NE(info.LocalPort(), u"") << "connect binds a free port";
      EXPECT_NE(info.LocalPort(), u"0");
    }
  }
}

TEST_F(DatagramSocketConnect, DatagramsFromOtherSendersAreDropped) {
  UdpPeer peer;
  UdpPeer stranger;
  auto socket = Tunnel(peer);
  Inbox inbox;
  socket->MessageReceived(inbox.Handler());

  stranger.SendTo(kTunnelPort, {0xBA, 0xD0});  // sent first: it would arrive first if accepted
  peer.SendTo(kTunnelPort, {0x60, 0x0D});
  ASSERT_TRUE(inbox.WaitForCount(1));
  // Each datagram from the stranger is followed by one from the peer. Once the peer's has arrived,
  // a wrongly accepted one would already stand before it in the inbox, so no test has to wait for
  // silence.
  stranger.SendTo(kTunnelPort, {0xBA, 0xD1});
  peer.SendTo(kTunnelPort, {0x60, 0x0E});
  ASSERT_TRUE(inbox.WaitForCount(2));
  EXPECT_EQ(inbox.Payloads(), (std::vector<Bytes>{{0x60, 0x0D}, {0x60, 0x0E}}));
}

TEST_F(DatagramSocketReceive, HandlersRunOnTheReaderThreadWithTheSender) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  Inbox inbox;
  socket->MessageReceived(inbox.Handler());
  peer.SendTo(kTunnelPort, {1, 2, 3});
  peer.SendTo(kTunnelPort, {4});
  ASSERT_TRUE(inbox.WaitForCount(2));
  const auto received = inbox.Snapshot();
  for (const auto& r : received) {
    // The handler must not run on the thread that registered it. State shared between a test body
    // and a handler therefore needs a lock, an atomic or a Gate.
    EXPECT_NE(r.thread, std::this_thread::get_id());
    EXPECT_EQ(r.sender, socket.get());
    EXPECT_EQ(r.address, u"127.0.0.1");
    EXPECT_EQ(r.port, peer.PortText());
  }
  EXPECT_EQ(received[0].bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(received[1].bytes, (Bytes{4}));
}

TEST_F(DatagramSocketReceive, UnconnectedSocketReportsEachSender) {
  UdpPeer a;
  UdpPeer b;
  auto socket = Bound();
  Inbox inbox;
  socket->MessageReceived(inbox.Handler());
  a.SendTo(kTunnelPort, {0xA});
  // Waits for the first datagram before the second peer sends, which fixes the order that the
  // indexes below depend on.
  ASSERT_TRUE(inbox.WaitForCount(1));
  b.SendTo(kTunnelPort, {0xB});
  ASSERT_TRUE(inbox.WaitForCount(2));
  const auto received = inbox.Snapshot();
  EXPECT_EQ(received[0].port, a.PortText());
  EXPECT_EQ(received[1].port, b.PortText());
}

TEST_F(DatagramSocketReceive, ZeroLengthAndLargestDatagramsArrive) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  Inbox inbox;
  socket->MessageReceived(inbox.Handler());
  // 65535 bytes of IPv4 packet, less 20 for the IP header and 8 for the UDP header, leave 65507.
  // The datagrams around it show that neither an empty nor a full-sized one ends the reading.
  const Bytes largest(65507, 0x5A);  // the largest UDP payload over IPv4
  peer.SendTo(kTunnelPort, {});
  peer.SendTo(kTunnelPort, largest);
  peer.SendTo(kTunnelPort, {9});
  ASSERT_TRUE(inbox.WaitForCount(3));
  EXPECT_EQ(inbox.Payloads(), (std::vector<Bytes>{{}, largest, {9}}));
}

TEST_F(DatagramSocketReceive, EveryHandlerSeesTheWholeDatagram) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  Inbox first;
  Inbox second;
  socket->MessageReceived(first.Handler());
  socket->MessageReceived(second.Handler());
  // Both handlers read to the end of the datagram. If they shared one read position, the handler
  // called later would find nothing left.
  peer.SendTo(kTunnelPort, {1, 2, 3});
  ASSERT_TRUE(second.WaitForCount(1));
  ASSERT_TRUE(first.WaitForCount(1));
  EXPECT_EQ(first.Payloads(), second.Payloads());
}

TEST_F(DatagramSocketReceive, AHandlerThatReadsPartLeavesLaterReadersTheWholeDatagram) {
  std::mutex mutex;
  std::vector<Bytes> partReads;  // what the first handler's two readers saw
  UdpPeer peer;
  auto socket = Tunnel(peer);
  socket->MessageReceived([&](const SocketPtr&, const DatagramSocketMessageReceivedEventArgs& args) {
    DataReader reader = args.GetDataReader();
    // The minimum keeps the read within the datagram: 2 of the 4 bytes for the first one, 0 for
    // the empty one.
    Bytes head(std::min<std::uint32_t>(2, reader.UnconsumedBufferLength()));
    reader.ReadBytes(head);
    DataReader again = args.GetDataReader();
    Bytes whole(again.UnconsumedBufferLength());
    again.ReadBytes(whole);
    // Locked only once both reads are done. The vector is filled on the reader thread and compared
    // on the test thread.
    std::lock_guard lock(mutex);
    partReads.push_back(head);
    partReads.push_back(whole);
  });
  Inbox inbox;
  socket->MessageReceived(inbox.Handler());  // called after the partial reader
  peer.SendTo(kTunnelPort, {1, 2, 3, 4});
  peer.SendTo(kTunnelPort, {});
  ASSERT_TRUE(inbox.WaitForCount(2));
  EXPECT_EQ(inbox.Payloads(), (std::vector<Bytes>{{1, 2, 3, 4}, {}}));
  std::lock_guard lock(mutex);
  // Two entries per datagram, head then whole: {1, 2} and {1, 2, 3, 4} for the first, two empty
  // ones for the second. Both datagrams are complete here, because the inbox is called after this
  // handler.
  EXPECT_EQ(partReads, (std::vector<Bytes>{{1, 2}, {1, 2, 3, 4}, {}, {}}));
}

// The handlers' arguments view the socket's receive storage, which later datagrams overwrite; a
// handler that keeps the arguments or a reader by copy or move must still read its own datagram.
// Each datagram is sent only once the one before has been handled, so each is received alone
// into the same place as the one before.
TEST_F(DatagramSocketReceive, ArgumentsAndReadersKeptByAHandlerReadTheirOwnDatagramLater) {
  // The optionals start empty, so the handler can build each member by the one operation under
  // test: copying the arguments, copying a reader, moving a reader, or copying a partly read one.
  struct Kept {
    std::optional<DatagramSocketMessageReceivedEventArgs> args;  // a copy
    std::optional<DataReader> copiedReader;
    std::optional<DataReader> movedReader;
    std::optional<DataReader> partReader;  // copied after reading the first byte
    hstring address;
  };
  std::mutex mutex;
  std::vector<Kept> kept;
  UdpPeer peer;
  auto socket = Tunnel(peer);
  socket->MessageReceived([&](const SocketPtr&, const DatagramSocketMessageReceivedEventArgs& args) {
    Kept k;
    k.args.emplace(args);
    const DataReader copied = args.GetDataReader();
    k.copiedReader.emplace(copied);
    DataReader moved = args.GetDataReader();
    k.movedReader.emplace(std::move(moved));
    DataReader part = args.GetDataReader();
    // The empty datagram has no first byte to read, so its part reader is kept at the start, and
    // the check at the end expects it to be empty.
    if (part.UnconsumedBufferLength() > 0) {
      Bytes first(1);
      part.ReadBytes(first);
    }
    k.partReader = part;
    k.address = args.RemoteAddress().DisplayName();
    std::lock_guard lock(mutex);
    // Stored before the inbox handler is called for the same datagram, so WaitForCount(i + 1) also
    // means that kept[i] exists.
    kept.push_back(std::move(k));
  });
  Inbox inbox;
  socket->MessageReceived(inbox.Handler());

  Bytes large(1300);
  // Neighbouring bytes differ, so a shifted or partly overwritten copy shows up. The cast wraps at
  // 256: index 36 gives 252, index 37 gives 259 - 256 = 3.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  // As long as the first datagram, so that it covers all of that one's bytes if both land in the
  // same place. A kept reader that still viewed the storage would then return 0xEE throughout.
  Bytes overwriting(1300, 0xEE);
  const std::vector<Bytes> sent = {large, {}, {5, 6, 7}, overwriting};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    peer.SendTo(kTunnelPort, sent[i]);
    ASSERT_TRUE(inbox.WaitForCount(i + 1)) << i;
  }

  std::lock_guard lock(mutex);
  ASSERT_EQ(kept.size(), sent.size());
  // Reads from the current position to the end and uses the reader up, so each kept reader can be
  // checked once. For the part reader of {5, 6, 7} the rest is {6, 7}.
  const auto readRest = [](DataReader& reader) {
    Bytes rest(reader.UnconsumedBufferLength());
    reader.ReadBytes(rest);
    return rest;
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    Kept& k = kept[i];
    DataReader fromArgs = k.args->GetDataReader();
    EXPECT_EQ(readRest(fromArgs), sent[i]);
    EXPECT_EQ(readRest(*k.copiedReader), sent[i]);
    EXPECT_EQ(readRest(*k.movedReader), sent[i]);
    EXPECT_EQ(readRest(*k.partReader), sent[i].empty() ? Bytes{} : Bytes(sent[i].begin() + 1, sent[i].end()));
    EXPECT_EQ(k.args->RemoteAddress().DisplayName(), u"127.0.0.1");
    EXPECT_EQ(k.args->RemotePort(), peer.PortText());
    EXPECT_EQ(k.address, u"127.0.0.1");
  }
}

TEST_F(DatagramSocketReceive, AThrowingHandlerIsReportedAndDeliveryGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* reported;
  };
  const Case cases[] = {
      {"platform error", [] { throw PlatformError(platform::E_FAIL, "handler gave up"); }, "0x80004005 handler gave up"},
      {"standard exception", [] { throw std::runtime_error("Datagram is empty."); }, "Datagram is empty."},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that text reported in an earlier case cannot satisfy this
    // one.
    platform::DebugOutputCapture debug;
    UdpPeer peer;
    auto socket = Tunnel(peer);
    Inbox inbox;
    std::atomic<int> calls{0};
    socket->MessageReceived([&](const SocketPtr&, const DatagramSocketMessageReceivedEventArgs&) {
      // Throws on the first datagram only. The total of two calls then shows that a handler stays
      // registered after it has thrown.
      if (calls.fetch_add(1) == 0) c.raise();
    });
    socket->MessageReceived(inbox.Handler());  // registered after the thrower: still called
    peer.SendTo(kTunnelPort, {1});
    peer.SendTo(kTunnelPort, {2});
    ASSERT_TRUE(inbox.WaitForCount(2)) << c.name;
    EXPECT_EQ(inbox.Payloads(), (std::vector<Bytes>{{1}, {2}})) << c.name;
    EXPECT_EQ(calls.load(), 2) << c.name;
    EXPECT_THAT(debug.text(), testing::HasSubstr(c.reported)) << c.name;
    // Closed here and not left to TearDown: opened_ still refers to this socket, and the next case
    // could not bind 4550 while it is open.
    socket->Close();
  }
}

TEST_F(DatagramSocketHandlers, RemovedHandlerGetsNoLaterDatagram) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  Inbox removed;
  Inbox kept;
  const auto token = socket->MessageReceived(removed.Handler());
  socket->MessageReceived(kept.Handler());
  peer.SendTo(kTunnelPort, {1});
  ASSERT_TRUE(kept.WaitForCount(1));

  socket->MessageReceived(token);
  socket->MessageReceived(token);  // removing again, or an unknown token, changes nothing
  socket->MessageReceived(platform::net::EventToken{9999});
  peer.SendTo(kTunnelPort, {2});
  ASSERT_TRUE(kept.WaitForCount(2));
  // The removed handler was registered first, and handlers run in that order. Once the kept one
  // has the second datagram, a wrong call of the removed one would already have been recorded.
  EXPECT_EQ(removed.Payloads(), (std::vector<Bytes>{{1}}));
  EXPECT_EQ(kept.Payloads(), (std::vector<Bytes>{{1}, {2}}));
}

TEST_F(DatagramSocketHandlers, TheSocketGoesOnWhileNoHandlerIsRegistered) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  Inbox removed;
  // The inner call registers the handler and returns its token; the outer call is the overload
  // that takes a token and removes the handler again.
  socket->MessageReceived(socket->MessageReceived(removed.Handler()));
  peer.SendTo(kTunnelPort, {1});  // nobody is registered: dropped, or seen by `later` if still queued
  Inbox later;
  socket->MessageReceived(later.Handler());
  peer.SendTo(kTunnelPort, {2});
  // Waits for the payload and not for a count, since the first datagram may or may not reach this
  // inbox.
  ASSERT_TRUE(later.WaitForPayload({2}));
  EXPECT_TRUE(removed.Snapshot().empty());
}

TEST_F(DatagramSocketHandlers, RemovingWhileTheHandlerRunsDoesNotWaitForIt) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  Gate entered;
  Gate release;
  std::atomic<int> calls{0};
  const auto token = socket->MessageReceived([&](const SocketPtr&, const DatagramSocketMessageReceivedEventArgs&) {
    // Only the first call touches the gates. A second call, which would be the failure this test
    // looks for, then shows in the count instead of throwing from Open().
    if (calls.fetch_add(1) == 0) {
      entered.Open();
      release.Wait();
    }
  });
  Inbox inbox;
  socket->MessageReceived(inbox.Handler());
  peer.SendTo(kTunnelPort, {1});
  ASSERT_TRUE(entered.Wait());
  socket->MessageReceived(token);  // returns although the handler is still running
  release.Open();
  peer.SendTo(kTunnelPort, {2});
  // The first of the two is the datagram whose delivery was held up: it goes on to this inbox
  // after the blocked handler returns.
  ASSERT_TRUE(inbox.WaitForCount(2));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(DatagramSocketHandlers, AHandlerCanRemoveItself) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  std::atomic<int> calls{0};
  // The token exists only once registration has returned, but the handler needs it. The shared
  // future hands it over, and get() would wait if the handler ran before set_value.
  std::promise<platform::net::EventToken> registered;
  auto ownToken = registered.get_future().share();
  registered.set_value(
      socket->MessageReceived([&calls, ownToken](const SocketPtr& sender, const DatagramSocketMessageReceivedEventArgs&) {
        calls.fetch_add(1);
        sender->MessageReceived(ownToken.get());
      }));
  Inbox inbox;
  socket->MessageReceived(inbox.Handler());
  peer.SendTo(kTunnelPort, {1});
  peer.SendTo(kTunnelPort, {2});
  ASSERT_TRUE(inbox.WaitForCount(2));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(DatagramSocketClose, FromInsideAHandlerFreesThePortAndStopsDelivery) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  Gate closed;
  std::atomic<int> calls{0};
  socket->MessageReceived([&](const SocketPtr& sender, const DatagramSocketMessageReceivedEventArgs&) {
    calls.fetch_add(1);
    // This runs on the socket's own reader thread, so Close cannot wait for that thread to end.
    // The gate opens only afterwards, which puts the port check after the close.
    sender->Close();
    closed.Open();
  });
  Inbox afterClose;
  socket->MessageReceived(afterClose.Handler());  // not started once the socket is closed
  peer.SendTo(kTunnelPort, {1});
  ASSERT_TRUE(closed.Wait());
  EXPECT_TRUE(Port4550IsFree());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(afterClose.Snapshot().empty());
}

TEST_F(DatagramSocketClose, WhileAHandlerRunsFreesThePortWithoutWaiting) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  Gate entered;
  Gate release;
  Gate finished;
  socket->MessageReceived([&](const SocketPtr&, const DatagramSocketMessageReceivedEventArgs&) {
    entered.Open();
    release.Wait();
    finished.Open();
  });
  peer.SendTo(kTunnelPort, {1});
  ASSERT_TRUE(entered.Wait());
  socket->Close();
  EXPECT_TRUE(Port4550IsFree());
  release.Open();
  // The handler uses gates on this test's stack, so the test waits for its last step before they
  // go out of scope.
  ASSERT_TRUE(finished.Wait());
}

TEST_F(DatagramSocketClose, LastReferenceDroppedInsideAHandler) {
  UdpPeer peer;
  // The test and the handler share this one pointer, so a reset inside the handler empties it for
  // both. It also ends the cycle in which the socket owns the handler and the handler, through
  // holder, owns the socket.
  auto holder = std::make_shared<SocketPtr>(TunnelSocketTo(peer));
  const std::weak_ptr<DatagramSocket> alive = *holder;
  (*holder)->MessageReceived([holder](const SocketPtr&, const DatagramSocketMessageReceivedEventArgs&) {
    holder->reset();  // the reader thread now holds the only reference, until the handler returns
  });
  peer.SendTo(kTunnelPort, {1});
  ASSERT_TRUE(WaitUntilDestroyed(alive));
  EXPECT_TRUE(Port4550IsFree());
}

TEST_F(DatagramSocketSend, DataWriterStoreLeavesAsOneDatagram) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  DataWriter writer(socket->OutputStream());
  writer.WriteBytes(Bytes{7, 0, 0});
  writer.WriteBytes(Bytes{1, 2});
  // 3 + 2 bytes: both writes are collected and leave together in the one store.
  EXPECT_EQ(writer.StoreAsync().get(), 5u);
  writer.DetachStream();
  // Had the store been split, the second Receive below would return a leftover such as {1, 2} in
  // place of this marker.
  socket->SendBytes(Bytes{0xEE});  // marker: the next datagram after the stored one

  EXPECT_EQ(peer.Receive(), (Bytes{7, 0, 0, 1, 2}));
  EXPECT_EQ(peer.Receive(), (Bytes{0xEE}));
}

TEST_F(DatagramSocketSend, DatagramsComeFromTheBoundPort) {
  UdpPeer peer;
  auto socket = Tunnel(peer);
  Inbox echo;
  socket->MessageReceived(echo.Handler());
  socket->SendBytes(Bytes{1});
  ASSERT_EQ(peer.Receive(), (Bytes{1}));
  peer.SendTo(kTunnelPort, {2});  // reaches the socket only because it is bound to 4550
  ASSERT_TRUE(echo.WaitForCount(1));
}

TEST_F(DatagramSocketSend, RefusedEarlierDatagramsDoNotFailTheSender) {
  std::u16string closedPort;
  {
    UdpPeer gone;
    // Read while the peer still holds the port; its destructor closes the socket at the end of
    // this block.
    closedPort = gone.PortText();
  }  // nobody listens there now: each datagram draws an ICMP port unreachable
  platform::DebugOutputCapture debug;
  auto socket = Bound();
  Inbox inbox;
  socket->MessageReceived(inbox.Handler());
  socket->ConnectAsync(HostName(u"127.0.0.1"), closedPort).get();
  DataWriter writer(socket->OutputStream());
  // The system reports a refusal on a later call on the connected socket, not on the send that
  // caused it. Repeated sends by both routes give an earlier refusal the chance to surface in a
  // later one.
  for (std::uint8_t i = 0; i < 5; ++i) {
    EXPECT_NO_THROW(socket->SendBytes(Bytes{i}));
    writer.WriteBytes(Bytes{i, i});
    // Starts at zero so that a store that throws also fails the count check and does not compare
    // an unset value.
    std::uint32_t stored = 0;
    EXPECT_NO_THROW(stored = writer.StoreAsync().get());
    EXPECT_EQ(stored, 2u);
  }
  EXPECT_TRUE(inbox.Snapshot().empty());
}

}  // namespace
