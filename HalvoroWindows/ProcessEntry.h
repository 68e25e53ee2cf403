#pragma once
// The app host's process entry: registers the host's runtime classes and the libraries' metadata
// providers, starts the application with a callback that creates the App, and logs what the app
// shows once launched. With `exitAfterLaunch` it ends right after the launch: 0 when the main page
// shows the root view bound to the application's host, else 1. Otherwise it runs until SIGINT or
// SIGTERM and returns 0. A start that fails (a package provider that cannot be activated, a page
// that cannot be made) is written to standard error and gives 1.
namespace HalvoroWindows {

int RunApp(bool exitAfterLaunch);

}  // namespace HalvoroWindows
