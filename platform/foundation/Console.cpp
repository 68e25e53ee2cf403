/*
 * Sends each line to the capture constructed last, while it lives, or else to the standard
 * streams. Writers hold consoleMutex for the whole line, so their lines do not mix. A capture's
 * own mutex is taken after consoleMutex when both are needed.
 */
#include "platform/foundation/Console.h"

#include <iostream>

namespace platform {
namespace {
std::mutex& consoleMutex = *new std::mutex;  // never destroyed: threads may write while the process exits
ConsoleCapture* activeCapture = nullptr;  // guarded by consoleMutex
}  // namespace

ConsoleCapture::ConsoleCapture() {
  std::lock_guard lock(consoleMutex);
  activeCapture = this;
}

ConsoleCapture::~ConsoleCapture() {
  std::lock_guard lock(consoleMutex);
  // A newer capture may have taken over, and it must stay active.
  if (activeCapture == this) activeCapture = nullptr;
}

std::string ConsoleCapture::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ConsoleCapture::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

void ConsoleCapture::clear() {
  std::lock_guard lock(mutex_);
  out_.clear();
  err_.clear();
}

void WriteOutLine(std::string_view line) {
  std::lock_guard lock(consoleMutex);
  if (activeCapture != nullptr) {
    // The outer lock keeps the capture from being destroyed mid-append; this one guards against
    // out() and clear(), which skip consoleMutex.
    std::lock_guard inner(activeCapture->mutex_);
    activeCapture->out_.append(line).push_back('\n');
    return;
  }
  std::cout << line << std::endl;
}

void WriteErrLine(std::string_view line) {
  std::lock_guard lock(consoleMutex);
  if (activeCapture != nullptr) {
    std::lock_guard inner(activeCapture->mutex_);
    activeCapture->err_.append(line).push_back('\n');
    return;
  }
  std::cerr << line << std::endl;
}

}  // namespace platform
