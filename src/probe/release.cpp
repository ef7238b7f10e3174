#include "probe/release.h"
std::string getSystemVersion(const std::string&) { return "Unknown"; }
std::int64_t majorVersion(std::string_view) { return 0; }
bool isVersionAtLeast25(const std::string&) { return false; }
