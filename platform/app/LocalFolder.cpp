/*
 * Resolves the app's data folder anew on each call and creates it before returning it. A
 * configured path wins; otherwise the environment, and last the user database, supplies a default.
 * The mutex covers just the configured path, so the file system work runs outside it.
 */
#include "platform/app/LocalFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/foundation/PlatformError.h"

namespace platform::app {
namespace {

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);  // HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)

std::mutex folderMutex;
std::filesystem::path configuredFolder;  // guarded by folderMutex; empty: the default

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are tested.
  // pw_dir points into buffer; the returned path copies the text before buffer is freed.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  throw PlatformError(E_FAIL, "Cannot find the home folder for the app's local folder.");
}

std::filesystem::path DefaultFolder() {
  // XDG: a relative XDG_DATA_HOME is invalid and is ignored.
  if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && *dataHome == '/') {
    return std::filesystem::path(dataHome) / "halvoro";
  }
  return HomeFolder() / ".local" / "share" / "halvoro";
}

}  // namespace

hstring StorageFolder::Path() const { return FromUtf8(path.string()); }

StorageFolder LocalFolder() {
  std::filesystem::path folder;
  {
    std::lock_guard lock(folderMutex);
    folder = configuredFolder;
  }
  if (folder.empty()) folder = DefaultFolder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder)) {
    // Creation may report no error although the path is no directory; without a code of its own,
    // the message below would end in a success text.
    if (!error) error = std::make_error_code(std::errc::not_a_directory);
    const bool denied = error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
                        error == std::errc::read_only_file_system;
    throw PlatformError(denied ? kAccessDenied : E_FAIL,
                        "Cannot create the app's local folder " + folder.string() + ": " + error.message());
  }
  return StorageFolder{folder};
}

void SetLocalFolderPath(const std::filesystem::path& path) {
  std::lock_guard lock(folderMutex);
  configuredFolder = path;
}

}  // namespace platform::app
