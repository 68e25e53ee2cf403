// Flow: WriteStatusLine (and the others) marks the calling thread's next line with its origin ->
// platform::WriteOutLine writes it to std::cout under the console's lock -> the LineBuffer that
// RouteOutput put behind std::cout collects it up to its line end -> RoutedLine decides whether
// it is shown and with which priority -> the original stream buffer gets it, flushed.
#include "tools/halvoro/ClientOutput.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <streambuf>

#include "platform/foundation/Console.h"

namespace halvoro {
namespace {

// The origin of the line being written on this thread by one of the functions below; Other* for
// every line nobody marked.
thread_local const LineOrigin* markedOrigin = nullptr;
std::atomic<bool> showOtherLines{false};

class MarkedLine {
 public:
  explicit MarkedLine(const LineOrigin& origin) : previous_(markedOrigin) { markedOrigin = &origin; }
  ~MarkedLine() { markedOrigin = previous_; }
  MarkedLine(const MarkedLine&) = delete;
  MarkedLine& operator=(const MarkedLine&) = delete;

 private:
  const LineOrigin* previous_;
};

constexpr LineOrigin kStatus = LineOrigin::Status;
constexpr LineOrigin kWarning = LineOrigin::Warning;
constexpr LineOrigin kError = LineOrigin::Error;

}  // namespace


void WriteStatusLine(std::string_view line) {
  MarkedLine mark(kStatus);
  platform::WriteOutLine(line);
}

void WriteWarningLine(std::string_view line) {
  MarkedLine mark(kWarning);
  platform::WriteErrLine(line);
}

void WriteErrorLine(std::string_view line) {
  MarkedLine mark(kError);
  platform::WriteErrLine(line);
}

std::optional<std::string> RoutedLine(const OutputPolicy& policy, LineOrigin origin, std::string_view line) {
  const char* priority = nullptr;
  bool journal = policy.journalError;
  switch (origin) {
    case LineOrigin::Status:
      priority = "<6>";
      journal = policy.journalOut;
      break;
    case LineOrigin::Warning:
      priority = "<4>";
      break;
    case LineOrigin::Error:
    case LineOrigin::OtherError:
      priority = "<3>";
      break;
    case LineOrigin::OtherOut:
      if (!policy.verbose) return std::nullopt;
      priority = "<7>";
      journal = policy.journalOut;
      break;
  }
  return journal ? priority + std::string(line) : std::string(line);
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  char* end = nullptr;
  const unsigned long long device = std::strtoull(journalStream, &end, 10);
  if (end == journalStream || *end != ':') return false;
  const char* inodeText = end + 1;
  const unsigned long long inode = std::strtoull(inodeText, &end, 10);
  if (end == inodeText || *end != '\0') return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}

bool DebugRequested() {
  const char* value = std::getenv("HALVORO_DEBUG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

namespace {

// Collects characters up to each line end, then hands the line to RoutedLine and what it returns
// to the stream's original buffer. Its own lock: the console's lock covers platform::Write*Line,
// not a direct write to std::cout.
class LineBuffer : public std::streambuf {
 public:
  LineBuffer(std::streambuf* target, OutputPolicy policy, LineOrigin unmarked)
      : target_(target), policy_(policy), unmarked_(unmarked) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    Put(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::lock_guard lock(mutex_);
    for (std::streamsize i = 0; i < count; ++i) Put(text[i]);
    return count;
  }
  int sync() override { return target_->pubsync(); }

 private:
  void Put(char c) {
    if (c != '\n') {
      line_.push_back(c);
      return;
    }
    const LineOrigin origin = markedOrigin != nullptr ? *markedOrigin : unmarked_;
    OutputPolicy policy = policy_;
    policy.verbose = policy.verbose || showOtherLines.load();
    if (auto text = RoutedLine(policy, origin, line_)) {
      text->push_back('\n');
      target_->sputn(text->data(), static_cast<std::streamsize>(text->size()));
      target_->pubsync();
    }
    line_.clear();
  }

  std::streambuf* const target_;
  const OutputPolicy policy_;
  const LineOrigin unmarked_;
  std::mutex mutex_;
  std::string line_;  // guarded by mutex_
};

std::atomic<bool> routed{false};

}  // namespace

void RouteOutput(const OutputPolicy& policy) {
  if (routed.exchange(true)) throw std::logic_error("the output is routed already");
  // Never destroyed: a thread may still write while the process exits.
  std::cout.rdbuf(new LineBuffer(std::cout.rdbuf(), policy, LineOrigin::OtherOut));
  std::cerr.rdbuf(new LineBuffer(std::cerr.rdbuf(), policy, LineOrigin::OtherError));
}

void ShowOtherLines() { showOtherLines.store(true); }

OutputPolicy OutputPolicyFromEnvironment(bool verbose) {
  const char* journal = std::getenv("JOURNAL_STREAM");
  return OutputPolicy{verbose || DebugRequested(), IsJournalStream(1, journal), IsJournalStream(2, journal)};
}

}  // namespace halvoro
