#pragma once
// The server's counters, listed once: the live set (relaxed atomics, raised by the threads of a
// shard of the server and its device readers), its snapshot (plain numbers, copied field by field from the live set) and the status
// output's names all come from the one list below.
#include <atomic>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace halvoro::server {

// X(name): one counter; its name is also its key in `halvoro-server status --json`.
#define HALVORO_SERVER_COUNTERS(X)                                                                       \
  X(registrations)                                                                                       \
  X(auth_ok)                                                                                             \
  X(auth_failed)                                                                                         \
  X(auth_replayed)             /* authentication requests whose nonce was already accepted */          \
  X(data_packets_in)           /* IP packets opened from clients */                                    \
  X(data_packets_out)          /* IP packets sealed to clients */                                      \
  X(data_failures)             /* data that did not open */                                            \
  X(echo_replies)                                                                                        \
  X(keepalives_sent)                                                                                     \
  X(keepalive_echoes_received)                                                                           \
  X(keepalive_echo_mismatches) /* echoes that differ from the keep-alive sent */                       \
  X(disconnects_received)                                                                                \
  X(disconnects_sent)                                                                                    \
  X(start_again_sent)          /* disconnect signals answering sealed data of no session */            \
  X(clear_text_ends_refused)   /* disconnects/registrations the live client outlived */                \
  X(direct_ignored)            /* datagrams the silent direct socket took */                           \
  X(dropped)                   /* invalid, unexpected or unauthenticated datagrams */                  \
  X(sessions_refused)          /* newcomers refused: session or per-source limit */                    \
  X(pending_evicted)           /* unauthenticated sessions evicted by newcomers */                     \
  X(reassembly_refused)        /* fragments dropped: the reassembly budget of all sessions was spent */ \
  X(data_duplicates)           /* sealed packets dropped: the same packet had arrived already */      \
  X(log_lines_suppressed)      /* event lines over the per-second limit, counted instead */            \
  X(forwarded_to_network)      /* forwarding: packets handed to the packet device */                   \
  X(forwarded_to_clients)      /* forwarding: packets from the device sealed to clients */             \
  X(forward_not_ipv4)                                                                                    \
  X(forward_truncated)                                                                                   \
  X(forward_malformed)                                                                                   \
  X(forward_foreign_address)   /* a client's source, or an ICMP error's quote, not its own */          \
  X(forward_refused)           /* to another client or a local address the operator did not open */    \
  X(forward_no_session)        /* to a pool address that no live session holds */                     \
  X(forward_device_refused)    /* the device did not take a packet */                                  \
  X(pool_exhausted)            /* authentications refused for want of a free address */

// A snapshot: plain numbers, read at leisure.
struct ServerCounters {
#define HALVORO_COUNTER_FIELD(name) std::uint64_t name = 0;
  HALVORO_SERVER_COUNTERS(HALVORO_COUNTER_FIELD)
#undef HALVORO_COUNTER_FIELD
};

// Adds every counter of `from` to `into` (the shards' sets make the server's).
inline void AddCounters(ServerCounters& into, const ServerCounters& from) noexcept {
#define HALVORO_COUNTER_ADD(name) into.name += from.name;
  HALVORO_SERVER_COUNTERS(HALVORO_COUNTER_ADD)
#undef HALVORO_COUNTER_ADD
}

// The live set: one per shard of the server, so the shards' threads do not share the cache lines
// they raise on every datagram; the server's counters are their sum.
class alignas(64) CounterSet {
 public:
  class Counter {
   public:
    void operator++(int) noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
    void operator+=(std::uint64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Load() const noexcept { return value_.load(std::memory_order_relaxed); }

   private:
    std::atomic<std::uint64_t> value_{0};
  };

#define HALVORO_COUNTER_FIELD(name) Counter name;
  HALVORO_SERVER_COUNTERS(HALVORO_COUNTER_FIELD)
#undef HALVORO_COUNTER_FIELD

  ServerCounters Snapshot() const noexcept {
    ServerCounters s;
#define HALVORO_COUNTER_COPY(name) s.name = name.Load();
    HALVORO_SERVER_COUNTERS(HALVORO_COUNTER_COPY)
#undef HALVORO_COUNTER_COPY
    return s;
  }
};

// {"registrations": n, ...}: every counter under its name.
nlohmann::json CountersJson(const ServerCounters& counters);

}  // namespace halvoro::server
