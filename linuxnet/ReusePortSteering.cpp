#include "linuxnet/ReusePortSteering.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace halvoro::linuxnet {

void SteerByClient(int fd, std::size_t shards) {
  // The kernel runs the program with the packet's data at the UDP payload; SKF_NET_OFF reaches
  // back to the IPv4 header. A = source address; X = A; A = source port; A ^= X; A %= shards.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_NET_OFF + 12)),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<__u32>(SKF_NET_OFF + 20)),
      BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<__u32>(shards)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) {
    throw std::system_error(errno, std::generic_category(), "steering the reuse-port sockets (SO_ATTACH_REUSEPORT_CBPF)");
  }
}

}  // namespace halvoro::linuxnet
