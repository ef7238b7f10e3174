// Release probe: the distribution's version text and the version gate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kReleaseFile = "/etc/os-release";

// The VERSION_ID value of the release file with every '"' stripped from both
// ends, "Unknown" when no line carries the key, or
// "getSystemVersion Unknown error" when the file cannot be opened, is no
// regular file, or fails to read before the key.
std::string getSystemVersion(const std::string& releaseFile = kReleaseFile);

// The leading run of ASCII digits of a version text read as a signed 64-bit
// decimal; 0 when there is none or it does not fit.
std::int64_t majorVersion(std::string_view versionText);

// Reads the release file afresh and tells whether its major version is 25 or
// more.
bool isVersionAtLeast25(const std::string& releaseFile = kReleaseFile);
