#pragma once
// Settings files: the options of a command read from a file given with `--config FILE`.
//
// The format is CLI11's TOML: one `key = value` line per option, the key being the option's long
// name without its dashes (`password-file = "/etc/halvoro/home.password"`, `port = 4551`,
// `direct = true`), `#` starts a comment. The file is one flat list: sections are refused, as are
// keys that name no option of the command. Options given on the command line win over the file.
//
// The password itself never stands in a settings file: a key "password" or "HALVORO_PASSWORD"
// (any case, '-' or '_') is refused; `password-file` names the file that holds it.
#include <CLI/CLI.hpp>

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace halvoro::settings {

// CLI11's TOML reader plus the checks above. Each refusal is a CLI::ConfigError whose message
// names the key (never its value).
class SettingsFileFormat : public CLI::ConfigTOML {
 public:
  // `command`: the command whose options the keys must name; it owns this format and outlives it.
  explicit SettingsFileFormat(const CLI::App& command);
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override;

 private:
  const CLI::App& command_;
};

// True for the keys that would hold the password itself.
bool IsPasswordKey(const std::string& key);

// Gives `command` the option `--config FILE`, read with SettingsFileFormat. CLI11 reads the main
// app's file during the parse (before the checks between options); a subcommand's file is read
// by CommandWithSettingsFile::ReadSettingsFile after the parse.
CLI::Option* AddSettingsFileOption(CLI::App& command);

// A subcommand that reads its own settings file: CLI11 reads only the main app's by itself.
class CommandWithSettingsFile : public CLI::App {
 public:
  CommandWithSettingsFile(std::string description, std::string name);

  // Reads the file given with --config, if one was; options already given keep their values.
  // Throws CLI::ParseError (missing file, refused key, a value an option's check refuses).
  void ReadSettingsFile();
};

// One warning line, prefixed with `program`, when the settings file at `path` names a password
// file and can be read by its group or by others; nothing otherwise (also when it cannot be read).
std::optional<std::string> SettingsFileWarning(const std::string& program, const std::string& path);

}  // namespace halvoro::settings
