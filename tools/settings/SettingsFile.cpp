/*
 * Parses a settings file with CLI11's TOML reader and checks each item against the command's own
 * options before any of them is handed back to be applied. AddSettingsFileOption installs that
 * checking format on a command, and ReadSettingsFile runs CLI11's processing steps for a
 * subcommand. SettingsFileWarning stands apart: it parses the file again with the plain reader and
 * looks only for the password file key.
 */
#include "tools/settings/SettingsFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace halvoro::settings {
namespace {

constexpr const char* kPasswordFileKey = "password-file";

std::string NormalisedKey(const std::string& key) {
  std::string out;
  // Maps "Halvoro-Password" to "halvoro_password", so one comparison covers each spelling. The
  // cast to unsigned char is needed because std::tolower is undefined for negative char values.
  for (const char c : key) out.push_back(c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace

bool IsPasswordKey(const std::string& key) {
  const std::string name = NormalisedKey(key);
  return name == "password" || name == "halvoro_password";
}

// Only the reference is kept and options are looked up when a file is parsed, so options added to
// the command after this format are known too.
SettingsFileFormat::SettingsFileFormat(const CLI::App& command) : command_(command) {}

std::vector<CLI::ConfigItem> SettingsFileFormat::from_config(std::istream& input) const {
  std::vector<CLI::ConfigItem> items = CLI::ConfigTOML::from_config(input);
  for (const CLI::ConfigItem& item : items) {
    // Comes before the other checks so that a password key gets the advice to use a file of its
    // own, even inside a section, rather than a message about sections or unknown keys.
    if (IsPasswordKey(item.name)) {
      throw CLI::ConfigError("the settings file cannot hold the password (key \"" + item.name +
                             "\"): keep it in a file of its own and name that file with " + kPasswordFileKey +
                             " = \"FILE\"");
    }
    if (!item.parents.empty()) {
      throw CLI::ConfigError("the settings file has no sections: [" + item.parents.front() + "] is not used");
    }
    // The key "port" is looked up as "--port". The help options are found this way as well, but
    // are reported as unknown keys.
    const CLI::Option* option = command_.get_option_no_throw("--" + item.name);
    const bool isHelp = option != nullptr && (option == command_.get_help_ptr() || option == command_.get_help_all_ptr());
    if (option == nullptr || isHelp) {
      throw CLI::ConfigError("unknown key \"" + item.name + "\" in the settings file");
    }
    // Refuses options that exist but are marked as not configurable, as CLI11 does for the
    // --config option itself.
    if (!option->get_configurable()) {
      throw CLI::ConfigError("\"" + item.name + "\" cannot be set in the settings file");
    }
  }
  return items;
}

CLI::Option* AddSettingsFileOption(CLI::App& command) {
  command.config_formatter(std::make_shared<SettingsFileFormat>(command));
  command.allow_config_extras(CLI::config_extras_mode::error);
  CLI::Option* option = command.set_config("--config", "",
                            "Read options from FILE (TOML: one key = value line per option, keys are the long option "
                            "names without dashes); options on the command line win");
  option->type_name("FILE");
  return option;
}

CommandWithSettingsFile::CommandWithSettingsFile(std::string description, std::string name)
    : CLI::App(std::move(description), std::move(name)) {}

void CommandWithSettingsFile::ReadSettingsFile() {
  // As CLI11 does for the main app: the file, then the callbacks of the options it set (flags
  // among them), then the checks between options.
  _process_config_file();
  _process_callbacks();
  _process_requirements();
}

std::optional<std::string> SettingsFileWarning(const std::string& program, const std::string& path) {
  struct stat info {};
  // Mode 0640 has the group read bit and goes on to the check of the content; mode 0600 has
  // neither bit and ends here without a warning.
  if (::stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::vector<CLI::ConfigItem> items;
  try {
    // The plain reader needs no command and refuses no keys, so a key that SettingsFileFormat
    // would reject does not hide the warning.
    items = CLI::ConfigTOML().from_config(file);
  } catch (const CLI::Error&) {
    return std::nullopt;
  }
  const bool namesPasswordFile = std::any_of(items.begin(), items.end(), [](const CLI::ConfigItem& item) {
    // Only the exact top-level key counts; the same key inside a section has parents and is passed
    // over.
    return item.parents.empty() && item.name == kPasswordFileKey;
  });
  if (!namesPasswordFile) return std::nullopt;
  return program + ": warning: the settings file " + path +
         " names a password file and can be read by other users (chmod 600 " + path + ")";
}

}  // namespace halvoro::settings
