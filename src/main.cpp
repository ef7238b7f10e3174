// tovrik-control: shows whether the deepin Tovrik system is on or off and
// switches it with one click. The window's story is the controller's; main
// makes what it runs on, in turn, and the scopes take it down in reverse.
#include "app/controller.h"
#include "app/i18n.h"
#include "sys/loop.h"
#include "sys/process.h"
#include "sys/signals.h"
#include "ui/ui.h"

#include <cstdio>
#include <cstring>

namespace {

// The window's whole life; `endingSignal` tells the signal that ended it.
int runControlWindow(int& endingSignal) {
    sys::EventLoop loop;
    ui::Application myApp(loop);
    if (!myApp.isReady()) {
        // No display: nothing is run, no authentication asked for.
        (void)std::fprintf(stderr, "tovrik-control: %s\n", myApp.error().c_str());
        return 1;
    }
    Controller controller(myApp);
    // Before any thread: from now on an ending signal is an event of the loop.
    sys::EndingSignals signals(loop, [&controller](int signal) { controller.endBySignal(signal); });
    switch (controller.start()) {
    case Controller::Start::AlreadyRunning:
        return 0;
    case Controller::Start::Failed:
        (void)std::fprintf(stderr, "tovrik-control: %s\n", controller.error().c_str());
        return 1;
    case Controller::Start::Running:
        break;
    }
    if (const int failure = loop.run(); failure != 0) {
        const char* why = ::strerrordesc_np(failure);
        (void)std::fprintf(stderr, "tovrik-control: cannot wait for events: %s\n",
                           why ? why : "unknown error");
        return 1;
    }
    endingSignal = controller.endingSignal();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything opens a file: a closed stdout or stderr would
    // otherwise be the next file opened.
    if (const int failure = sys::openClosedStandardStreams(); failure != 0) {
        const char* why = ::strerrordesc_np(failure);
        (void)std::fprintf(stderr,
                           "tovrik-control: cannot open /dev/null for a closed standard "
                           "stream: %s\n",
                           why ? why : "unknown error");
        return 1;
    }
    // Before anything else, and before any thread: signals, and the
    // environment that the accessibility bridge reads later.
    sys::setUpProcess(ui::kLaterEnvironment);
    i18n::setUpTranslations();
    if (auto text = getCommandLineText({argv, static_cast<std::size_t>(argc)})) {
        (void)std::fputs(text->c_str(), stdout);
        // A help text that did not reach its reader is a failure.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    int endingSignal = 0;
    const int status = runControlWindow(endingSignal);
    // Ended by a signal: once everything is down, the program ends by it as
    // it would have at once. So does one that came while the set-up held it
    // blocked and no loop read it (a start that ended early).
    if (endingSignal == 0)
        endingSignal = sys::pendingEndingSignal();
    if (endingSignal != 0)
        sys::endBySignal(endingSignal);
    return status;
}
