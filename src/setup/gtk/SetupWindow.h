#pragma once
// The setup window over GTK 3: a thin view of SetupPresenter. It builds the
// menu, the four step cards and the client rows, renders the presenter's
// state after every button and every 1.5-second refresh, and ends the app
// when the window closes, the Quit item is chosen or SIGTERM/SIGINT arrives.

#include <ostream>

#include "setup/SetupPresenter.h"

namespace kestrane::setup {

inline constexpr std::string_view kNoDisplayMessage =
    "[ERROR] The setup window needs a graphical display; use --self-test or --test-configure-home <dir>.";

// Initialises GTK (gtk_init_check), starts the broker through the presenter,
// shows the window and runs the main loop on the calling (main) thread until
// the app quits; then terminates the broker. Answers the exit status: 0, or 1
// with kNoDisplayMessage on `err` when no display can be opened.
[[nodiscard]] int runSetupWindow(SetupPresenter& presenter, int* argc, char*** argv, std::ostream& err);

}  // namespace kestrane::setup
