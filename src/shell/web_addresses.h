// The maker's Web address and the online help document on it.
#pragma once

namespace tarnovelle::shell {

inline constexpr const char* kMakerAddress = "http://www.example.com";
inline constexpr const char* kHelpAddress = "http://www.example.com/tarnovelle/help.htm";

}  // namespace tarnovelle::shell
