#pragma once
// Informational lines go to standard output, failures to standard error; each line is ended and
// flushed. While a ConsoleCapture is alive the lines are collected instead (tests). Thread-safe.
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

void WriteOutLine(std::string_view line);
void WriteErrLine(std::string_view line);

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string out() const;  // captured standard-output lines, each ended with '\n'
  std::string err() const;  // captured standard-error lines, each ended with '\n'
  void clear();

 private:
  friend void WriteOutLine(std::string_view);
  friend void WriteErrLine(std::string_view);
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
};

}  // namespace platform
