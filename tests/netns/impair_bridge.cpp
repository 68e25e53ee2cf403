// impair_bridge: a bad link between two network interfaces, for the namespace tests on kernels
// without netem. It runs in a middle namespace that holds one end of each of two veth pairs and
// passes every Ethernet frame from one to the other, impaired per direction.
//
//   impair_bridge IF_A IF_B [--ab SPEC] [--ba SPEC] [--blackout START+LENGTH] [--seed N] [--queue N]
//
//   SPEC: comma-separated loss=P, dup=P, reorder=P (percent, fractions allowed), delay=MS
//         (whole milliseconds); --ab impairs the frames read on IF_A and sent on IF_B, --ba the
//         other way. Unset values are 0: a direction without SPEC passes frames unchanged.
//   --blackout START+LENGTH: no frame passes either way from START to START+LENGTH seconds after
//         the start (fractions allowed). SIGUSR1 toggles a blackout of its own at any time.
//   --seed N: the random choices repeat for the same N and the same frames (default: from the time).
//   --queue N: at most N frames wait per direction (delayed or held back); more are dropped
//         and counted (default 4096).
//
// Flow, one thread: poll both sockets -> read every waiting frame of the ready one -> blackout?
// drop -> loss? drop -> queue it due now + delay (a duplicate right behind it) -> a frame chosen
// for reordering is held back until the next frame of its direction has been queued, then goes
// right behind it (or after 50 ms when none comes) -> send what is due on the other interface.
//
// The sockets are AF_PACKET (SOCK_RAW, ETH_P_ALL) bound to one interface each, with
// PACKET_IGNORE_OUTGOING so a socket never reads what it sent itself, and PACKET_VNET_HDR so a
// frame whose checksum the sender left to the device (veth passes such frames on unfinished)
// keeps that state when it is sent again instead of arriving with a wrong checksum.
//
// Prints "impair_bridge: forwarding IF_A <-> IF_B" once both sockets are bound, and one line of
// counts per direction when it ends (SIGTERM or SIGINT: exit 0). Exit 2: bad arguments; 1: a
// socket could not be set up. Root (CAP_NET_RAW) only.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The header PACKET_VNET_HDR puts before each frame (struct virtio_net_hdr: flags, GSO type,
// header length, GSO size, checksum start and offset). <linux/virtio_net.h> is not C++-clean.
constexpr std::size_t kVnetHeaderBytes = 10;
using namespace std::chrono_literals;

std::atomic<bool> stopRequested{false};
std::atomic<bool> blackoutToggled{false};  // flipped by SIGUSR1

void OnStop(int) { stopRequested.store(true); }
void OnToggle(int) { blackoutToggled.store(!blackoutToggled.load()); }

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr,
               "impair_bridge: %s\nusage: impair_bridge IF_A IF_B [--ab SPEC] [--ba SPEC] [--blackout START+LENGTH] "
               "[--seed N] [--queue N]\n  SPEC: loss=P,dup=P,reorder=P,delay=MS\n",
               problem.c_str());
  std::exit(2);
}

double Decimal(const std::string& text, const std::string& what, double low, double high) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(value >= low && value <= high)) {
    Usage(what + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) + ", not \"" + text +
          "\"");
  }
  return value;
}

struct Impairment {
  double lossPercent = 0;
  double duplicatePercent = 0;
  double reorderPercent = 0;
  std::chrono::milliseconds delay{0};
};

Impairment ParseSpec(const std::string& spec) {
  Impairment out;
  std::size_t start = 0;
  while (start <= spec.size()) {
    const std::size_t comma = spec.find(',', start);
    const std::string item = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos) Usage("\"" + item + "\" is no KEY=VALUE");
    const std::string key = item.substr(0, equals);
    const std::string value = item.substr(equals + 1);
    if (key == "loss") {
      out.lossPercent = Decimal(value, key, 0, 100);
    } else if (key == "dup") {
      out.duplicatePercent = Decimal(value, key, 0, 100);
    } else if (key == "reorder") {
      out.reorderPercent = Decimal(value, key, 0, 100);
    } else if (key == "delay") {
      out.delay = std::chrono::milliseconds(static_cast<long>(Decimal(value, key, 0, 60000)));
    } else {
      Usage("unknown impairment \"" + key + "\" (loss, dup, reorder, delay)");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// One frame as the socket reads it: the virtio header, then the Ethernet frame.
using Frame = std::vector<std::uint8_t>;

struct Queued {
  Clock::time_point due;
  Frame frame;
};

struct Counts {
  std::uint64_t read = 0, sent = 0, lost = 0, duplicated = 0, reordered = 0, blackedOut = 0, overflow = 0,
                sendFailed = 0;
};

// One direction of the link: its impairment, the frames on their way and what happened to them.
class Direction {
 public:
  Direction(std::string name, const Impairment& impairment, std::size_t queueLimit, std::uint64_t seed)
      : name_(std::move(name)), impairment_(impairment), queueLimit_(queueLimit), random_(seed) {}

  // A frame read from this direction's source.
  void Take(Frame frame, Clock::time_point now, bool blackout) {
    ++counts_.read;
    if (blackout) {
      ++counts_.blackedOut;
      return;
    }
    if (Chance(impairment_.lossPercent)) {
      ++counts_.lost;
      return;
    }
    const bool duplicate = Chance(impairment_.duplicatePercent);
    // Only one frame is held back at a time; it waits for the next one.
    if (!held_ && Chance(impairment_.reorderPercent)) {
      ++counts_.reordered;
      if (duplicate) ++counts_.duplicated;
      held_ = Queued{now + kLongestHold, std::move(frame)};
      heldDuplicate_ = duplicate;
      return;
    }
    const Clock::time_point due = now + impairment_.delay;
    if (duplicate) {
      ++counts_.duplicated;
      Push(due, frame);
    }
    Push(due, std::move(frame));
    if (held_) ReleaseHeld(due);
  }

  // Sends what is due on `socket`; returns when the next frame is due (or nothing waits).
  std::optional<Clock::time_point> SendDue(int socket, Clock::time_point now) {
    if (held_ && held_->due <= now) ReleaseHeld(now + impairment_.delay);
    while (!queue_.empty() && queue_.front().due <= now) {
      const Frame& frame = queue_.front().frame;
      if (::send(socket, frame.data(), frame.size(), MSG_DONTWAIT) == static_cast<ssize_t>(frame.size())) {
        ++counts_.sent;
      } else {
        ++counts_.sendFailed;
      }
      queue_.pop_front();
    }
    std::optional<Clock::time_point> next;
    if (!queue_.empty()) next = queue_.front().due;
    if (held_ && (!next || held_->due < *next)) next = held_->due;
    return next;
  }

  void Report() const {
    std::printf(
        "impair_bridge: %s: read %llu, sent %llu, lost %llu, duplicated %llu, reordered %llu, blacked out %llu, "
        "queue full %llu, send failed %llu\n",
        name_.c_str(), static_cast<unsigned long long>(counts_.read), static_cast<unsigned long long>(counts_.sent),
        static_cast<unsigned long long>(counts_.lost), static_cast<unsigned long long>(counts_.duplicated),
        static_cast<unsigned long long>(counts_.reordered), static_cast<unsigned long long>(counts_.blackedOut),
        static_cast<unsigned long long>(counts_.overflow), static_cast<unsigned long long>(counts_.sendFailed));
  }

 private:
  // A held frame with no successor goes out after this long (plus the delay).
  static constexpr std::chrono::milliseconds kLongestHold{50};

  bool Chance(double percent) {
    if (percent <= 0) return false;
    return std::uniform_real_distribution<double>(0, 100)(random_) < percent;
  }

  // The queue stays in order of due time: the delay is the same for every frame, and a held
  // frame goes behind the last one queued.
  void Push(Clock::time_point due, Frame frame) {
    if (!queue_.empty() && queue_.back().due > due) due = queue_.back().due;
    if (queue_.size() >= queueLimit_) {
      ++counts_.overflow;
      return;
    }
    queue_.push_back({due, std::move(frame)});
  }

  void ReleaseHeld(Clock::time_point due) {
    Queued held = std::move(*held_);
    held_.reset();
    if (heldDuplicate_) Push(due, held.frame);
    Push(due, std::move(held.frame));
  }

  std::string name_;
  Impairment impairment_;
  std::size_t queueLimit_;
  std::mt19937_64 random_;
  std::deque<Queued> queue_;
  std::optional<Queued> held_;  // its `due`: when it goes even without a successor
  bool heldDuplicate_ = false;
  Counts counts_;
};

int OpenPacketSocket(const std::string& interfaceName) {
  const unsigned index = if_nametoindex(interfaceName.c_str());
  if (index == 0) {
    std::fprintf(stderr, "impair_bridge: no interface %s: %s\n", interfaceName.c_str(), std::strerror(errno));
    return -1;
  }
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) {
    std::fprintf(stderr, "impair_bridge: packet socket: %s\n", std::strerror(errno));
    return -1;
  }
  const int one = 1;
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = static_cast<int>(index);
  promiscuous.mr_type = PACKET_MR_PROMISC;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  const int bufferBytes = 4 << 20;
  if (::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "impair_bridge: setting up the socket on %s: %s\n", interfaceName.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Usage("two interfaces are needed");
  const std::string nameA = argv[1];
  const std::string nameB = argv[2];
  Impairment ab;
  Impairment ba;
  std::optional<std::pair<double, double>> blackout;
  std::uint64_t seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  std::size_t queueLimit = 4096;
  for (int i = 3; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Usage(flag + " needs a value");
    const std::string value = argv[i + 1];
    if (flag == "--ab") {
      ab = ParseSpec(value);
    } else if (flag == "--ba") {
      ba = ParseSpec(value);
    } else if (flag == "--blackout") {
      const std::size_t plus = value.find('+');
      if (plus == std::string::npos) Usage("--blackout takes START+LENGTH (seconds), not \"" + value + "\"");
      blackout.emplace(Decimal(value.substr(0, plus), "the blackout's start", 0, 1e6),
                       Decimal(value.substr(plus + 1), "the blackout's length", 0, 1e6));
    } else if (flag == "--seed") {
      seed = static_cast<std::uint64_t>(Decimal(value, "--seed", 0, 1e15));
    } else if (flag == "--queue") {
      queueLimit = static_cast<std::size_t>(Decimal(value, "--queue", 1, 1e6));
    } else {
      Usage("unknown option " + flag);
    }
  }

  struct sigaction stop{};
  stop.sa_handler = OnStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  struct sigaction toggle{};
  toggle.sa_handler = OnToggle;
  sigaction(SIGUSR1, &toggle, nullptr);

  const int fdA = OpenPacketSocket(nameA);
  const int fdB = fdA < 0 ? -1 : OpenPacketSocket(nameB);
  if (fdA < 0 || fdB < 0) return 1;
  // Each direction draws from its own generator, so one direction's traffic does not change the
  // other's choices.
  Direction fromA(nameA + " -> " + nameB, ab, queueLimit, seed);
  Direction fromB(nameB + " -> " + nameA, ba, queueLimit, seed ^ 0x9e3779b97f4a7c15ULL);
  std::printf("impair_bridge: forwarding %s <-> %s\n", nameA.c_str(), nameB.c_str());
  std::fflush(stdout);

  const Clock::time_point started = Clock::now();
  const auto inBlackout = [&](Clock::time_point now) {
    if (blackoutToggled.load()) return true;
    if (!blackout) return false;
    const double seconds = std::chrono::duration<double>(now - started).count();
    return seconds >= blackout->first && seconds < blackout->first + blackout->second;
  };

  // virtio header + the largest frame a packet socket hands over (an offloaded super-frame).
  std::vector<std::uint8_t> buffer(kVnetHeaderBytes + 65536);
  pollfd fds[2] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
  Direction* directions[2] = {&fromA, &fromB};
  const int targets[2] = {fdB, fdA};
  int exitCode = 0;
  std::optional<Clock::time_point> next;
  while (!stopRequested.load()) {
    // Sleep until the next frame is due, at most 100 ms (stop requests are seen within that).
    int timeoutMs = 100;
    if (next) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeoutMs = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, 100)));
    }
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "impair_bridge: poll: %s\n", std::strerror(errno));
      exitCode = 1;
      break;
    }
    for (int side = 0; side < 2 && ready > 0; ++side) {
      if ((fds[side].revents & POLLIN) == 0) continue;
      // Bounded per wake-up, so one busy direction cannot starve the other's sends.
      for (int frames = 0; frames < 256; ++frames) {
        const ssize_t got = ::recv(fds[side].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) break;
        const Clock::time_point now = Clock::now();
        directions[side]->Take(Frame(buffer.begin(), buffer.begin() + got), now, inBlackout(now));
      }
    }
    const Clock::time_point now = Clock::now();
    next.reset();
    for (int side = 0; side < 2; ++side) {
      if (auto due = directions[side]->SendDue(targets[side], now); due && (!next || *due < *next)) next = due;
    }
  }
  fromA.Report();
  fromB.Report();
  ::close(fdA);
  ::close(fdB);
  return exitCode;
}
