#pragma once
// UI objects belong to the main thread. A call from elsewhere is fatal under the test backend and wherever
// PORTAL_MAIN_THREAD_CHECKER=fatal is set (every test program sets it, for itself and the programs it starts),
// so such a fault cannot hide; elsewhere a [device] warning in the running app, as the platform's checker
// reports it.
//
// What any thread may call, as on the device: background tasks, the notification centre, user defaults, the
// file manager, the keychain, reachability, the URL loading system, dispatch and the runtime. Everything else
// under uikit and webkit (views, controllers, windows, the application's state, delegate and badge, URL
// opening, notification registration) is for the main thread only, and the calls that change it check it.

namespace plat {

void requireMainThread(const char* api);

} // namespace plat
