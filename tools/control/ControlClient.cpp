/*
 * Makes one request over a Unix socket and turns each outcome into a ControlReply, without
 * throwing for a failed connection or malformed JSON. The reply starts as Failed, so an early
 * return only has to fill in `error`. Sending and reading share one deadline, counted from entry,
 * so time spent on the first is lost to the second.
 */
#include "tools/control/ControlClient.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "tools/control/LineSocket.h"

namespace halvoro::control {

namespace {
constexpr std::size_t kAnswerLimit = 1024 * 1024;
}

ControlReply CallControl(const std::filesystem::path& socket, const nlohmann::json& request,
                         std::chrono::milliseconds timeout) {
  ControlReply reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  detail::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) {
    reply.error = std::string("socket: ") + std::strerror(errno);
    return reply;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing NUL: with the 108 bytes of Linux, 107 characters are the
  // most.
  if (socket.native().size() >= sizeof address.sun_path) {
    reply.error = "the socket path is too long";
    return reply;
  }
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) {
      reply.kind = ControlReply::Kind::NoServer;
    } else {
      reply.error = "cannot connect to " + socket.string() + ": " + std::strerror(errno);
    }
    return reply;
  }
  if (!detail::WriteLine(fd.Get(), request.dump(), deadline)) {
    reply.error = "the request could not be sent";
    return reply;
  }
  std::string error;
  const auto line = detail::ReadLine(fd.Get(), kAnswerLimit, deadline, error);
  if (!line) {
    reply.error = error;
    return reply;
  }
  try {
    // Parsing comes before the kind is set, so a parse error leaves the reply as Failed.
    reply.answer = nlohmann::json::parse(*line);
    reply.kind = ControlReply::Kind::Answered;
  } catch (const nlohmann::json::parse_error& e) {
    reply.error = std::string("the answer is no JSON: ") + e.what();
  }
  return reply;
}

}  // namespace halvoro::control
