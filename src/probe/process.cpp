#include "probe/process.h"
ProcessResult runProcess(const std::string&, const std::vector<std::string>&, const WaitHook&) {
    return {"", "not implemented"};
}
