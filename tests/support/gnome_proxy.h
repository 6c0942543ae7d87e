// GNOME proxy settings as a company's user may have set them before the program runs.
#pragma once

namespace kestrava::test {

// Mode "manual" with corp.example:3128 for http and an ignore list of their own
// ("intranet.corp.example"), written to the default settings store and synced.
void set_users_own_gnome_proxy();

}  // namespace kestrava::test
