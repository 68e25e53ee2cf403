#pragma once
// What `halvoro up` writes, and how. Its own lines are status lines (standard output), warnings
// and errors (standard error), written with the functions below. Everything else that reaches the
// console comes from the plug-in and the platform: their informational lines (the protocol's
// "Received datagram of size 55", "Received Keep Alive" ...) are shown only when verbose (-v or
// HALVORO_DEBUG=1), their error lines always.
//
// When a stream is the journal's (systemd sets JOURNAL_STREAM to its device and inode), each line
// starts with its priority as sd-daemon(3) describes: "<6>" status, "<4>" warning, "<3>" error,
// "<7>" the protocol's lines.
//
// Without RouteOutput (tests, the other commands) the functions write as
// platform::WriteOutLine / WriteErrLine do, so a ConsoleCapture still sees them.
#include <optional>
#include <string>
#include <string_view>

namespace halvoro {

void WriteStatusLine(std::string_view line);
void WriteWarningLine(std::string_view line);
void WriteErrorLine(std::string_view line);

// Where a line comes from and what it is.
enum class LineOrigin {
  Status,        // WriteStatusLine
  Warning,       // WriteWarningLine
  Error,         // WriteErrorLine
  OtherOut,      // anything else on standard output: the plug-in's and platform's trace of events
  OtherError,    // anything else on standard error: their failures
};

struct OutputPolicy {
  bool verbose = false;         // show OtherOut
  bool journalOut = false;      // standard output is the journal's stream
  bool journalError = false;    // standard error is the journal's stream
};

// The text to write for `line` (without its line end), or nothing when it is not shown.
std::optional<std::string> RoutedLine(const OutputPolicy& policy, LineOrigin origin, std::string_view line);

// Whether descriptor `fd` is the stream that `journalStream` ("DEVICE:INODE", systemd's
// JOURNAL_STREAM) names; false for an empty or malformed value.
bool IsJournalStream(int fd, const char* journalStream);

// HALVORO_DEBUG=1, as the debug output reads it.
bool DebugRequested();

// The policy for this process: `verbose` (-v) or HALVORO_DEBUG=1, and JOURNAL_STREAM.
OutputPolicy OutputPolicyFromEnvironment(bool verbose);

// From now on every line on std::cout and std::cerr passes RoutedLine with `policy`, for the rest
// of the process (threads of the plug-in may still write while it exits). Call it once, after the
// command line has been parsed (help texts are written plainly), before other threads write.
void RouteOutput(const OutputPolicy& policy);
// Turns the policy's `verbose` on once routed (a settings file may ask for it after the parse).
void ShowOtherLines();

}  // namespace halvoro
