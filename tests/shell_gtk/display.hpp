#pragma once
// A private X server (Xvfb) for the tests of the GTK backend, and the environment the web view
// needs: a temporary home, with the XDG folders below it (its data folder holds the profile).
#include <filesystem>
#include <string>

namespace ondrel::shell::gtk::test {

// The display of the X server the test environment started (":N").
const std::string& display_name();
// The temporary home; XDG_DATA_HOME is its folder "data".
const std::filesystem::path& data_home();

}  // namespace ondrel::shell::gtk::test
