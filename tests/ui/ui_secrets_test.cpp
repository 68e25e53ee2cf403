// Where the page's password stays in memory. A set / replace / run cycle through the page's HTTP
// API (the real library, the module and the in-process reference server), with the process's
// own memory scanned after each step for the UTF-8 and UTF-16 forms of both passwords. Every
// count must be exactly what docs/decisions.md ("The page's password in memory") names:
//   the replaced password: no copy anywhere once it is replaced;
//   the current one, before a run: the page's copy (UTF-8) and the module's (UTF-16), beside the
//   reference server's own (measured before the page saw the password);
//   after the page and the module are gone: no copy of the replaced one, and not the page's.
// The passwords are random and exist only in a vault mapping that the scan leaves out; the form
// is sent from there and wiped, so the test's own copies are never counted. Only counts are
// printed. Under AddressSanitizer the quarantine keeps every freed block as it was, so a buffer
// that was freed unwiped would be counted there too.
#include <sodium.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app/LocalFolder.h"
#include "server/ReferenceServer.h"
#include "tests/ui/HttpTestClient.h"
#include "tests/ui/MemoryScan.h"
#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/ui/UiServer.h"
#include "tools/halvoro/ui/UiTunnel.h"

namespace halvoro::ui::secrets_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kStateWait = 30s;
constexpr std::size_t kHexDigits = 28;  // on each side of the one non-ASCII character
// A freed block's first bytes are the allocator's own (glibc keeps up to four list pointers
// there, 32 bytes), so a freed copy that begins a block keeps only what follows: the scan counts
// the password's bytes from this offset on, which every copy holds, freed or not.
constexpr std::size_t kAllocatorHead = 32;

// One password in both forms, inside the vault: 28 random hex digits, "é", 28 more (the
// non-ASCII character makes the UTF-8 and UTF-16 forms differ in length as well as in width).
struct Password {
  std::span<unsigned char> utf8;
  std::span<unsigned char> utf16;  // little-endian code units
};

Password MakePassword(memscan::Vault& vault) {
  unsigned char random[kHexDigits / 2];
  randombytes_buf(random, sizeof random);
  Password password{vault.Take(2 * kHexDigits + 2), vault.Take(2 * (2 * kHexDigits + 1))};
  static const char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  std::size_t unit = 0;
  const auto ascii = [&](char c) {
    password.utf8[at++] = static_cast<unsigned char>(c);
    password.utf16[unit++] = static_cast<unsigned char>(c);
    password.utf16[unit++] = 0;
  };
  for (std::size_t i = 0; i < kHexDigits; ++i) ascii(kHex[(random[i / 2] >> ((i % 2) * 4)) & 0xF]);
  password.utf8[at++] = 0xC3;  // U+00E9
  password.utf8[at++] = 0xA9;
  password.utf16[unit++] = 0xE9;
  password.utf16[unit++] = 0x00;
  randombytes_buf(random, sizeof random);
  for (std::size_t i = 0; i < kHexDigits; ++i) ascii(kHex[(random[i / 2] >> ((i % 2) * 4)) & 0xF]);
  sodium_memzero(random, sizeof random);
  return password;
}

std::string_view Text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Counts {
  std::size_t oldUtf8, oldUtf16, currentUtf8, currentUtf16;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "replaced password: " << c.oldUtf8 << " UTF-8, " << c.oldUtf16 << " UTF-16; current password: "
             << c.currentUtf8 << " UTF-8, " << c.currentUtf16 << " UTF-16";
}

// The exact counts of the steps before any run (all in the page and the module). `closed`: the
// step closes the page (the page and the module are destroyed) instead of sending a form.
struct Step {
  const char* name;
  int sent;  // 1: the first password, 2: the second, 0: an empty password field
  bool closed;
  Counts expected;  // beside the reference server's own copies
};

class UiSecretsTest : public testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/halvoro-ui-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    platform::app::SetLocalFolderPath(folder_);
    ASSERT_GE(sodium_init(), 0);
    first_ = MakePassword(vault_);
    second_ = MakePassword(vault_);

    // The reference server knows the second password only; its copies are its own.
    server::ServerConfig config;
    config.port = 0;
    config.directPort = 0;
    config.keepAliveInterval = 1s;
    config.password.assign(Text(second_.utf8));
    reference_ = std::make_unique<server::ReferenceServer>(std::move(config));
    reference_->Start();

    session_ = std::make_unique<ClientSession>();
    tunnel_ = std::make_unique<UiTunnel>(*session_, TrafficSource{});
    token_ = NewAccessToken();
    ui_ = std::make_unique<UiServer>(*tunnel_, ListenAddress{"127.0.0.1", 0}, token_);
    port_ = ui_->Start();
  }

  void TearDown() override {
    ClosePage();
    if (reference_) reference_->Stop();
    platform::app::SetLocalFolderPath({});
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void ClosePage() {
    if (tunnel_) tunnel_->Shutdown(15s);
    ui_.reset();
    tunnel_.reset();
    session_.reset();
  }

  Counts Scan() {
    const auto tail = [](std::span<const unsigned char> bytes) { return bytes.subspan(kAllocatorHead); };
    const auto result = memscan::CountCopies(
        {tail(first_.utf8), tail(first_.utf16), tail(second_.utf8), tail(second_.utf16)}, vault_);
    EXPECT_GT(result.bytesScanned, 0u);
    return Counts{result.counts[0], result.counts[1], result.counts[2], result.counts[3]};
  }

  // POSTs the form with `password` (empty: keep the stored one). The body is written into the
  // vault and sent from there, then wiped: the test leaves no copy of its own.
  int SendForm(std::span<const unsigned char> password) {
    const std::string before = "{\"hostname\":\"127.0.0.1\",\"port\":\"" + std::to_string(reference_->Port()) +
                               "\",\"macAddress\":\"02:00:5E:10:00:01\",\"password\":\"";
    const std::string after = "\",\"route\":\"10.26.0.0\",\"routeSubnet\":\"255.255.255.0\",\"direct\":false}";
    const std::size_t size = before.size() + password.size() + after.size();
    if (body_.size() < size) body_ = vault_.Take(4096);
    std::memcpy(body_.data(), before.data(), before.size());
    if (!password.empty()) std::memcpy(body_.data() + before.size(), password.data(), password.size());
    std::memcpy(body_.data() + before.size() + password.size(), after.data(), after.size());

    const int fd = httptest::ConnectLoopback(port_);
    if (fd < 0) return -1;
    const std::string head = "POST /api/params HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nAuthorization: Bearer " + token_ +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
                             "\r\nConnection: close\r\n\r\n";
    int status = -1;
    if (httptest::SendAll(fd, head) && ::send(fd, body_.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
      status = httptest::ReadAnswer(fd).status;
    }
    ::close(fd);
    sodium_memzero(body_.data(), body_.size());
    return status;
  }

  // The reference server's copies before the page saw any password.
  Counts ServerCopies();
  // Each step, then a scan whose counts must be the step's exactly.
  void RunSteps(std::span<const Step> steps, const Counts& server);

  httptest::HttpAnswer Post(const std::string& path) {
    return httptest::Request(port_, "POST", path, {{"Authorization", "Bearer " + token_}});
  }

  // Asks for the state until `match` holds (or kStateWait passed).
  bool WaitForState(const std::function<bool(const json&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + kStateWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto answer = httptest::Request(port_, "GET", "/api/state", {{"Authorization", "Bearer " + token_}});
      if (answer.status == 200 && match(json::parse(answer.body))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  memscan::Vault vault_{8 << 20};
  Password first_, second_;
  std::span<unsigned char> body_;
  std::filesystem::path folder_;
  std::unique_ptr<server::ReferenceServer> reference_;
  std::unique_ptr<ClientSession> session_;
  std::unique_ptr<UiTunnel> tunnel_;
  std::string token_;
  std::unique_ptr<UiServer> ui_;
  std::uint16_t port_ = 0;
};

// The page's stored password (UTF-8) and the module's settings (UTF-16), one each; no copy of a
// password once it is replaced, and none of the page's or the module's once the page is closed.
const Step kSteps[] = {
    {"set the first password", 1, false, {1, 1, 0, 0}},
    {"replace it with the second", 2, false, {0, 0, 1, 1}},
    {"send the form again with the field empty", 0, false, {0, 0, 1, 1}},
};
const Step kClose = {"close the page", 0, true, {0, 0, 0, 0}};

void UiSecretsTest::RunSteps(std::span<const Step> steps, const Counts& server) {
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.closed) {
      ClosePage();
    } else {
      const std::span<const unsigned char> password =
          step.sent == 1 ? std::span<const unsigned char>(first_.utf8)
                         : step.sent == 2 ? std::span<const unsigned char>(second_.utf8) : std::span<const unsigned char>();
      ASSERT_EQ(SendForm(password), 200);
    }
    const Counts found = Scan();
    std::cout << "[ counts   ] after \"" << step.name << "\": " << found << std::endl;
    EXPECT_EQ(found.oldUtf8, step.expected.oldUtf8);
    EXPECT_EQ(found.oldUtf16, step.expected.oldUtf16);
    EXPECT_EQ(found.currentUtf8, server.currentUtf8 + step.expected.currentUtf8);
    EXPECT_EQ(found.currentUtf16, server.currentUtf16 + step.expected.currentUtf16);
  }
}

Counts UiSecretsTest::ServerCopies() {
  // Lazily bound symbols would leave vector registers (pieces of the request body) on thread
  // stacks: see tests/ui/CMakeLists.txt, which sets this for every run through CTest.
  EXPECT_NE(std::getenv("LD_BIND_NOW"), nullptr) << "run with LD_BIND_NOW=1, as CTest does";
  const Counts atStart = Scan();
  std::cout << "[ counts   ] at start (the reference server's own): " << atStart << std::endl;
  EXPECT_EQ(atStart.oldUtf8 + atStart.oldUtf16, 0u) << "nothing holds the first password yet";
  return atStart;
}

TEST_F(UiSecretsTest, ReplacedAndClosedPasswordsLeaveNoCopy) {
  const Counts server = ServerCopies();
  RunSteps(kSteps, server);
  RunSteps({&kClose, 1}, server);
}

TEST_F(UiSecretsTest, ARunLeavesNoCopyOfTheReplacedPassword) {
  const Counts server = ServerCopies();
  RunSteps(kSteps, server);

  // A whole run with the second password: connect, then disconnect.
  ASSERT_EQ(Post("/api/start").status, 200);
  ASSERT_TRUE(WaitForState([](const json& s) { return s["status"] == "Connected"; }));
  ASSERT_EQ(Post("/api/stop").status, 200);
  ASSERT_TRUE(WaitForState([](const json& s) { return s["status"] == "Disconnected" && !s["busy"].get<bool>(); }));
  const Counts afterRun = Scan();
  std::cout << "[ counts   ] after the run: " << afterRun << std::endl;
  EXPECT_EQ(afterRun.oldUtf8, 0u);
  EXPECT_EQ(afterRun.oldUtf16, 0u);
  // The run adds the platform's copies (docs/decisions.md names them): the profile that the
  // profile store keeps (UTF-16) at least, beside the page's and the module's. Some of the others
  // are freed without a wipe by the platform's XML and profile code, so their number depends on
  // what the allocator has reused since: only the least is certain.
  EXPECT_GE(afterRun.currentUtf8, server.currentUtf8 + 1);
  EXPECT_GE(afterRun.currentUtf16, server.currentUtf16 + 2);

  ClosePage();
  const Counts afterClose = Scan();
  std::cout << "[ counts   ] after the page closed: " << afterClose << std::endl;
  EXPECT_EQ(afterClose.oldUtf8, 0u);
  EXPECT_EQ(afterClose.oldUtf16, 0u);
  EXPECT_GE(afterClose.currentUtf16, server.currentUtf16 + 1) << "the profile store keeps its profile";
}

}  // namespace
}  // namespace halvoro::ui::secrets_test
