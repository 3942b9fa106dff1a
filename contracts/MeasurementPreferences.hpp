#pragma once
// Preferences one client writes and another reads, declared once so that both sides use the same key.

namespace preferences {

// In the app's standard user defaults: whether the app switched analytics collection on (1) or off (2); absent
// when it never did. The core writes it from the app's configuration, the measurement client reads it at start.
inline constexpr const char* kMeasurementEnabledStateKey = "/razoza/measurement/measurement_enabled_state";

} // namespace preferences
