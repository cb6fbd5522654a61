#pragma once
// A private X server (Xvfb) for the tests of the GTK backend, and the environment the web view
// needs (a temporary data home for its profile).
#include <filesystem>
#include <string>

namespace ondrel::shell::gtk::test {

// The display of the X server the test environment started (":N").
const std::string& display_name();
// The temporary folder that XDG_DATA_HOME points at.
const std::filesystem::path& data_home();

}  // namespace ondrel::shell::gtk::test
