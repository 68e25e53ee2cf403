// Networking pieces that need no bound port: host names, readers, writers and the errors a socket
// raises before it is bound or connected. Socket traffic is tested in tests/platform_net.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/PlatformError.h"
#include "platform/net/DataReader.h"
#include "platform/net/DataWriter.h"
#include "platform/net/DatagramSocket.h"
#include "platform/net/DatagramSocketMessageReceivedEventArgs.h"
#include "platform/net/HostName.h"

namespace {

using platform::E_BOUNDS;
using platform::E_HOST_NOT_FOUND;
using platform::E_ILLEGAL_METHOD_CALL;
using platform::E_INVALIDARG;
using platform::HRESULT;
using platform::IAsyncOperation;
using platform::PlatformError;
using platform::net::DataReader;
using platform::net::DatagramSocket;
using platform::net::DatagramSocketMessageReceivedEventArgs;
using platform::net::DataWriter;
using platform::net::HostName;
using platform::net::IOutputStream;
using Bytes = std::vector<std::uint8_t>;

// Runs f, which must throw a PlatformError, and returns it.
template <class F>
PlatformError CatchPlatformError(F&& f) {
  // Other exception types are not caught: they leave the helper and fail the test on their own.
  try {
    f();
  } catch (const PlatformError& e) {
    return e;
  }
  // ADD_FAILURE does not stop the test. The S_OK result that follows matches none of the error
  // codes the callers compare with, so their checks fail as well.
  ADD_FAILURE() << "no PlatformError was thrown";
  return PlatformError(platform::S_OK, std::string_view{});
}

TEST(HostName, KeepsTheTextAsGiven) {
  // The mixed case in "Server-1" would show up any lower-casing of the name.
  for (const std::u16string text : {u"127.0.0.1", u"vpn.example.com", u"Server-1"}) {
    const HostName host(text);
    EXPECT_EQ(host.RawName(), text);
    EXPECT_EQ(host.DisplayName(), text);
  }
}

TEST(HostName, EmptyTextIsRejectedAtConstruction) {
  // The constructor itself must raise; no lookup or socket call is involved.
  const PlatformError e = CatchPlatformError([] { HostName host(u""); });
  EXPECT_EQ(e.code(), E_INVALIDARG);
  EXPECT_THAT(e.messageUtf8(), testing::HasSubstr("host name is empty"));
}

TEST(DataReader, ReadsFromTheFrontUntilEmpty) {
  DataReader reader(std::make_shared<const Bytes>(Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(reader.UnconsumedBufferLength(), 5u);
  Bytes first(2);
  reader.ReadBytes(first);
  EXPECT_EQ(first, (Bytes{1, 2}));
  EXPECT_EQ(reader.UnconsumedBufferLength(), 3u);

  // Three bytes are left, so a request for four must fail as a whole instead of handing over the
  // three there are.
  Bytes tooMany(4);
  EXPECT_EQ(CatchPlatformError([&] { reader.ReadBytes(tooMany); }).code(), E_BOUNDS);
  EXPECT_EQ(reader.UnconsumedBufferLength(), 3u) << "a failed read consumes nothing";

  Bytes rest(3);
  reader.ReadBytes(rest);
  EXPECT_EQ(rest, (Bytes{3, 4, 5}));
  EXPECT_EQ(reader.UnconsumedBufferLength(), 0u);
  // Reading with an empty span asks for zero of zero bytes, so the bounds check must not trip on
  // the exhausted reader.
  reader.ReadBytes({});  // reading nothing from an empty reader is fine
}

TEST(DataReader, CopiesReadIndependently) {
  DataReader a(std::make_shared<const Bytes>(Bytes{7, 8}));
  // The copy is taken before anything is read. Reading one of the two bytes through a must leave
  // two in b: the position belongs to the reader, not to the shared buffer.
  DataReader b = a;
  Bytes one(1);
  a.ReadBytes(one);
  EXPECT_EQ(a.UnconsumedBufferLength(), 1u);
  EXPECT_EQ(b.UnconsumedBufferLength(), 2u);
}

TEST(DataReader, NullBytesReadAsEmpty) {
  // A null buffer acts as one of length zero: a zero-byte read succeeds, a one-byte read raises
  // E_BOUNDS.
  DataReader reader(nullptr);
  EXPECT_EQ(reader.UnconsumedBufferLength(), 0u);
  reader.ReadBytes({});
  Bytes one(1);
  EXPECT_EQ(CatchPlatformError([&] { reader.ReadBytes(one); }).code(), E_BOUNDS);
}

// Everything a reader has left, read in one call.
Bytes ReadRest(DataReader& reader) {
  // Sizing the result by what is left makes the read fit exactly, so it stays in bounds. The
  // reader is empty afterwards, and a second call returns no bytes.
  Bytes rest(reader.UnconsumedBufferLength());
  reader.ReadBytes(rest);
  return rest;
}

// Arguments over storage the caller changes afterwards, the way the socket's reader thread reuses
// its receive batch: what was copied or moved out of them must still read the original bytes.
TEST(DatagramSocketMessageReceivedEventArgs, WhatIsKeptOwnsItsBytesOnceTheViewedStorageChanges) {
  using Kept = std::function<Bytes()>;  // reads, later, what one way of keeping kept
  struct Case {
    const char* name;
    // Takes the arguments by non-const reference so that a row can move out of them. The function
    // it returns runs only after the viewed storage is overwritten.
    std::function<Kept(DatagramSocketMessageReceivedEventArgs&)> keep;
    std::size_t skipped;  // bytes read before the reader was kept
  };
  // Taking the arguments by value lets the caller choose between copying and moving. The inner
  // lambda then takes its own copy while the storage still holds the original bytes.
  const auto readAllOf = [](DatagramSocketMessageReceivedEventArgs args) {
    return [args] {
      DataReader reader = args.GetDataReader();
      return ReadRest(reader);
    };
  };
  // Reading advances the reader, but a lambda's captures are const; the shared pointer gives
  // access to a reader that can change. Copies of the function share that position, so the bytes
  // can be read once.
  const auto readRestOf = [](std::shared_ptr<DataReader> reader) { return [reader] { return ReadRest(*reader); }; };
  const Case cases[] = {
      {"arguments copied", [&](const auto& args) { return readAllOf(args); }, 0},
      {"arguments moved", [&](auto& args) { return readAllOf(std::move(args)); }, 0},
      {"arguments copy-assigned",
       [&](const auto& args) {
         // The target starts with another sender and no bytes, so whatever is read later can only
         // have come from the assignment.
         DatagramSocketMessageReceivedEventArgs kept(HostName(u"10.0.0.1"), u"1", nullptr);
         kept = args;
         return readAllOf(kept);
       },
       0},
      {"reader copied",
       [&](const auto& args) {
         // The source is const, so the reader below is built by copying.
         const DataReader reader = args.GetDataReader();
         return readRestOf(std::make_shared<DataReader>(reader));
       },
       0},
      {"reader moved",
       [&](const auto& args) {
         DataReader reader = args.GetDataReader();
         return readRestOf(std::make_shared<DataReader>(std::move(reader)));
       },
       0},
      {"reader copy-assigned and move-assigned",
       [&](const auto& args) {
         const DataReader copied = args.GetDataReader();
         DataReader moved = args.GetDataReader();
         // Both targets start as empty readers; the assignments must bring in the bytes and the
         // position.
         auto kept = std::make_shared<DataReader>(nullptr);
         *kept = copied;
         auto keptByMove = std::make_shared<DataReader>(nullptr);
         *keptByMove = std::move(moved);
         return Kept([kept, keptByMove] {
           const Bytes a = ReadRest(*kept);
           const Bytes b = ReadRest(*keptByMove);
           // The loop below compares only a with the original, so this check is what covers the
           // move-assigned reader.
           EXPECT_EQ(a, b);
           return a;
         });
       },
       0},
      {"reader partly read, then copied",
       [&](const auto& args) {
         // Two bytes are consumed before the copy, which must carry the position along: {3, 4, 5,
         // 6} remain, hence the 2 in this row.
         DataReader reader = args.GetDataReader();
         Bytes first(2);
         reader.ReadBytes(first);
         return readRestOf(std::make_shared<DataReader>(reader));
       },
       2},
  };
  const auto address = std::make_shared<const HostName>(u"127.0.0.1");
  for (const auto& c : cases) {
    // Each case needs fresh storage, since the one before ended with its bytes overwritten.
    Bytes storage{1, 2, 3, 4, 5, 6};
    const Bytes original = storage;
    Kept kept;
    {
      // The arguments only view storage, and they are destroyed at the end of this scope. What was
      // kept can therefore rely neither on them nor on the storage.
      auto args = DatagramSocketMessageReceivedEventArgs::Viewing(address, u"4550", storage, true);
      kept = c.keep(args);
    }
    std::fill(storage.begin(), storage.end(), 0xEE);  // the next datagram lands here
    // With skipped at 2 the expected bytes are {3, 4, 5, 6}, with 0 all six. 0xEE is none of them,
    // so anything still viewing the storage fails here.
    EXPECT_EQ(kept(), Bytes(original.begin() + static_cast<std::ptrdiff_t>(c.skipped), original.end())) << c.name;
  }
}

TEST(DatagramSocketMessageReceivedEventArgs, CopiesKeepTheSenderAndTheBurstFlag) {
  const auto address = std::make_shared<const HostName>(u"192.168.100.200");
  const Bytes storage{7};
  const auto args = DatagramSocketMessageReceivedEventArgs::Viewing(address, u"65535", storage, true);
  const DatagramSocketMessageReceivedEventArgs copy = args;
  // The comparison is with a separately built HostName, so equality must go by the name and not by
  // the object.
  EXPECT_EQ(copy.RemoteAddress(), HostName(u"192.168.100.200"));
  EXPECT_EQ(copy.RemotePort(), u"65535");
  EXPECT_TRUE(copy.MoreFollow());
  EXPECT_EQ(args.RemoteAddress(), copy.RemoteAddress());
}

TEST(DatagramSocketMessageReceivedEventArgs, EveryReaderStartsAtTheFront) {
  const Bytes storage{1, 2, 3};
  // The same three bytes are offered as a view of storage and as an owned buffer, since both must
  // hand out readers in the same way.
  const auto viewing =
      DatagramSocketMessageReceivedEventArgs::Viewing(std::make_shared<const HostName>(u"h"), u"1", storage, false);
  const DatagramSocketMessageReceivedEventArgs owning(HostName(u"h"), u"1", std::make_shared<const Bytes>(storage));
  for (const auto* args : {&viewing, &owning}) {
    DataReader first = args->GetDataReader();
    Bytes one(1);
    first.ReadBytes(one);
    // The first reader has already consumed a byte. If the two shared a position, this one would
    // start at 2 instead of 1.
    DataReader second = args->GetDataReader();
    EXPECT_EQ(ReadRest(second), storage);
    EXPECT_EQ(ReadRest(first), (Bytes{2, 3}));
  }
}

// An output stream that records every write.
struct RecordingStream : IOutputStream {
  // One entry for each WriteAsync call, so a test sees where one write ends and the next begins,
  // not just the bytes.
  std::vector<Bytes> writes;
  IAsyncOperation<std::uint32_t> WriteAsync(Bytes bytes) override {
    writes.push_back(bytes);
    // Reports the full length as written, which gives the stores below their results of 3 and 1.
    return IAsyncOperation<std::uint32_t>::FromValue(static_cast<std::uint32_t>(bytes.size()));
  }
};

TEST(DataWriter, EachStoreIsOneWriteOfEverythingBuffered) {
  auto stream = std::make_shared<RecordingStream>();
  DataWriter writer(stream);
  writer.WriteBytes(Bytes{1, 2});
  // An empty write adds nothing and does not split the store: {1, 2} and {3} still go out together
  // as {1, 2, 3}.
  writer.WriteBytes(Bytes{});
  writer.WriteBytes(Bytes{3});
  EXPECT_EQ(writer.StoreAsync().get(), 3u);
  writer.WriteBytes(Bytes{4});
  EXPECT_EQ(writer.StoreAsync().get(), 1u);
  EXPECT_EQ(writer.StoreAsync().get(), 0u) << "nothing buffered: nothing written";
  EXPECT_EQ(stream->writes, (std::vector<Bytes>{{1, 2, 3}, {4}}));
}

TEST(DataWriter, DetachStreamHandsBackTheStreamAndStopsStoring) {
  auto stream = std::make_shared<RecordingStream>();
  DataWriter writer(stream);
  EXPECT_EQ(writer.DetachStream(), stream);
  // Buffering still works without a stream; it is the store that raises.
  writer.WriteBytes(Bytes{1});
  // Calling get() inside the lambda catches the error whether StoreAsync raises it directly or the
  // operation delivers it.
  const PlatformError e = CatchPlatformError([&] { writer.StoreAsync().get(); });
  EXPECT_EQ(e.code(), E_ILLEGAL_METHOD_CALL);
  EXPECT_TRUE(stream->writes.empty());
}

TEST(DatagramSocket, RejectsServiceNamesThatAreNoPortNumber) {
  // Covers letters, a digit string broken by a letter, a sign, the first value above 65535, too
  // many digits, and blanks on either side, which must not be trimmed.
  const std::u16string names[] = {u"http", u"45a0", u"-1", u"65536", u"123456", u" 4550", u"4550 "};
  for (const auto& name : names) {
    // A new socket for each name keeps an earlier failure from influencing the next result.
    auto socket = DatagramSocket::Create();
    EXPECT_EQ(CatchPlatformError([&] { socket->BindServiceNameAsync(name).get(); }).code(), E_INVALIDARG)
        << platform::ToUtf8(name);
    EXPECT_EQ(CatchPlatformError([&] { socket->ConnectAsync(HostName(u"127.0.0.1"), name).get(); }).code(),
              E_INVALIDARG)
        << platform::ToUtf8(name);
  }
  auto socket = DatagramSocket::Create();
  // "0" is a well-formed number, so this case needs the connect to check the value and not just
  // the syntax.
  EXPECT_EQ(CatchPlatformError([&] { socket->ConnectAsync(HostName(u"127.0.0.1"), u"0").get(); }).code(),
            E_INVALIDARG)
      << "port 0 is no peer";
}

TEST(DatagramSocket, UnresolvableHostFailsTheConnectWithTheName) {
  auto socket = DatagramSocket::Create();
  // The top-level domain "invalid" is reserved and never resolves, so the lookup fails on any
  // network.
  const PlatformError e =
      CatchPlatformError([&] { socket->ConnectAsync(HostName(u"no-such-host.invalid"), u"4550").get(); });
  EXPECT_EQ(e.code(), E_HOST_NOT_FOUND);
  EXPECT_THAT(e.messageUtf8(), testing::HasSubstr("No such host is known."));
  EXPECT_THAT(e.messageUtf8(), testing::HasSubstr("no-such-host.invalid"));
  EXPECT_EQ(CatchPlatformError([&] { socket->Information().RemoteAddress(); }).code(), E_ILLEGAL_METHOD_CALL)
      << "a failed connect leaves the socket unconnected";
}

TEST(DatagramSocket, SendingNeedsAConnectedOpenSocket) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*prepare)(DatagramSocket&);
  };
  // Binding gives the socket a local port but no peer, so it counts as unconnected for sending,
  // just like a fresh one.
  const Case cases[] = {
      {"fresh", [](DatagramSocket&) {}},
      {"bound only", [](DatagramSocket& s) { s.BindServiceNameAsync(u"").get(); }},
      {"closed", [](DatagramSocket& s) { s.Close(); }},
  };
  const Bytes datagram{1, 2, 3};
  for (const auto& c : cases) {
    auto socket = DatagramSocket::Create();
    c.prepare(*socket);
    EXPECT_EQ(CatchPlatformError([&] { socket->SendBytes(datagram); }).code(), E_ILLEGAL_METHOD_CALL) << c.name;
    // The output stream can be fetched in all three states; the error comes when the writer
    // stores. Both routes, direct and through the writer, must report the same code.
    DataWriter writer(socket->OutputStream());
    writer.WriteBytes(datagram);
    EXPECT_EQ(CatchPlatformError([&] { writer.StoreAsync().get(); }).code(), E_ILLEGAL_METHOD_CALL) << c.name;
  }
}

TEST(DatagramSocket, ClosedSocketRefusesBindAndConnect) {
  auto socket = DatagramSocket::Create();
  socket->Close();
  socket->Close();  // idempotent
  // The same empty name binds an open socket in the test above, so the error comes from the closed
  // state and not from the argument.
  EXPECT_EQ(CatchPlatformError([&] { socket->BindServiceNameAsync(u"").get(); }).code(), E_ILLEGAL_METHOD_CALL);
  EXPECT_EQ(CatchPlatformError([&] { socket->ConnectAsync(HostName(u"127.0.0.1"), u"9").get(); }).code(),
            E_ILLEGAL_METHOD_CALL);
}

TEST(DatagramSocket, InformationBeforeBindOrConnect) {
  auto socket = DatagramSocket::Create();
  const auto info = socket->Information();
  // Unset ports read as empty text, while the unset address raises: HostName refuses empty text,
  // so no empty address could be returned.
  EXPECT_EQ(info.LocalPort(), u"");
  EXPECT_EQ(info.RemotePort(), u"");
  EXPECT_EQ(CatchPlatformError([&] { info.RemoteAddress(); }).code(), E_ILLEGAL_METHOD_CALL);
}

}  // namespace
