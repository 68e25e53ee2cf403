/*
 * Reads the end of the start-up log by seeking close to its end, so a long log is not read whole.
 */
#include "tools/halvoro/ui/StartupLog.h"

#include <fstream>

#include "platform/app/LocalFolder.h"

namespace halvoro::ui {
namespace {

constexpr char kStartupLogFileName[] = "HVVPNServiceLog.txt";  // the background task's own file name

}  // namespace

std::string StartupLogTail(std::size_t maxBytes) {
  std::ifstream file(platform::app::LocalFolder().path / kStartupLogFileName, std::ios::binary);
  if (!file) return {};
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // Also covers a failed tellg, which gives -1.
  if (size <= 0) return {};
  const std::streamoff start = size > static_cast<std::streamoff>(maxBytes) ? size - static_cast<std::streamoff>(maxBytes) : 0;
  file.seekg(start);
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // Drops the zero filler if fewer bytes came than were measured.
  tail.resize(static_cast<std::size_t>(file.gcount()));
  if (start > 0) {
    const std::size_t lineStart = tail.find('\n');
    // For a 100-byte log and maxBytes 40, reading starts at byte 60, and the text through the
    // first newline is dropped.
    tail.erase(0, lineStart == std::string::npos ? tail.size() : lineStart + 1);
  }
  return tail;
}

}  // namespace halvoro::ui
