#include "probe/tovrik.h"
std::string parseTovrikReport(std::string_view) { return "Unknown"; }
StatusResult getTovrikStatus(const WaitHook&, const std::string&) { return {"获取失败", "stub"}; }
std::string joinCommandChain(const std::vector<std::string>&) { return ""; }
CommandResult runCommand(const std::vector<std::string>&, const WaitHook&, const std::string&) {
    return {"Unknown", false};
}
