// The sentences the tools answer with when a permission is missing.
#pragma once

namespace helper::sentences {

inline constexpr const char* accessibility =
    "Ostrel Computer doesn't have Accessibility permission yet. Grant it in System Settings \u203a Privacy & "
    "Security \u203a Accessibility.";
inline constexpr const char* screen_recording =
    "Ostrel Computer doesn't have Screen Recording permission yet. Grant it in System Settings \u203a Privacy & "
    "Security \u203a Screen & System Audio Recording.";
inline constexpr const char* titles_hidden = "\nTitles show once Ostrel Computer has Screen Recording permission.";

}  // namespace helper::sentences
