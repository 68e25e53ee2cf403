#pragma once
// The control socket of a running program: a Unix stream socket `<directory>/<name>.sock` (mode
// 0600, in a directory only its user may write) and one listener thread that answers each
// connection's single JSON request line with a single JSON answer line.
//
// Flow: listener thread: poll(listening socket, wake) -> accept -> peer check (SO_PEERCRED: the
// same user, or root) -> read one line (bounded in size and time) -> parse -> handler -> answer
// line -> close. A handler may instead hold the connection (ControlAnswer::hold): it then stays
// open until AnswerHeld, so a caller can wait for something that takes long (a stop) without
// keeping the listener from answering others.
//
// Binding: a socket of the same name that answers a connect belongs to a live program: refused
// (ControlSocketInUse). One that refuses the connect (ECONNREFUSED) is left over from a program
// that died: removed and replaced. Close (and the destructor) stop the thread and remove the
// socket file, if it is still the one bound here.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace halvoro::control {

struct ControlAnswer {
  nlohmann::json body;
  bool hold = false;  // keep the connection open, unanswered, until AnswerHeld
};

// Runs on the listener thread, one request at a time; must not block for long. An exception
// becomes the answer {"error": <message>}.
using ControlHandler = std::function<ControlAnswer(const nlohmann::json& request)>;

// Another live program already serves the name.
class ControlSocketInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ControlServer {
 public:
  // Prepares the directory, binds the socket and starts the listener. ControlSocketInUse for a
  // live socket of the name; std::runtime_error (or std::invalid_argument for a bad name) when
  // the directory is unsafe or the socket cannot be made.
  ControlServer(const std::filesystem::path& directory, const std::string& name, ControlHandler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Answers every held connection with `body` and closes them. Thread-safe.
  void AnswerHeld(const nlohmann::json& body);
  // Stops the listener, closes held connections unanswered and removes the socket file.
  // Idempotent.
  void Close();

 private:
  void Bind();
  void Listen();
  void Serve(int connection);

  const std::filesystem::path path_;
  const ControlHandler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  dev_t device_ = 0;  // identity of the socket file bound here
  ino_t inode_ = 0;
  std::atomic<bool> closed_{false};
  std::thread thread_;
  std::mutex heldMutex_;
  std::vector<int> held_;  // guarded by heldMutex_
};

}  // namespace halvoro::control
