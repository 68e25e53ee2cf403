#pragma once
// The app's local folder: where the app keeps its own files. By default
// "$XDG_DATA_HOME/halvoro", or "~/.local/share/halvoro" when XDG_DATA_HOME is unset or not an
// absolute path; SetLocalFolderPath chooses another folder. The folder is created (with its
// parents) whenever it is asked for; failing that raises a PlatformError.
#include <filesystem>

#include "platform/foundation/Text.h"

namespace platform::app {

struct StorageFolder {
  std::filesystem::path path;
  hstring Path() const;
};

StorageFolder LocalFolder();
// Overrides the folder; an empty path restores the default. Thread-safe.
void SetLocalFolderPath(const std::filesystem::path& path);

}  // namespace platform::app
