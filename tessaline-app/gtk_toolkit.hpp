#pragma once
// The tray's toolkit on a Linux desktop: GTK 3 for the menu and the warning,
// an AppIndicator (a StatusNotifierItem on the session bus) for the icon.

#include "error.hpp"
#include "tray/toolkit.hpp"

#include <memory>

namespace tessaline::tray {

// "cannot show the tray icon: ..." when there is no display to show it on.
[[nodiscard]] Result<std::unique_ptr<TrayToolkit>> make_gtk_toolkit();

}  // namespace tessaline::tray
