// The peer in DTK: the control window as a DTK application would make it,
// for the benchmarks only. The same 450×450 window titled "Tovrik系统控制",
// the same texts, the same state query (started before the window, collected
// before it is shown) and the same version gate, with a DMainWindow, labels
// and two DPushButtons. The buttons do nothing: only start-up, idle and
// memory are compared.
//
// Started with XDG_CURRENT_DESKTOP=Deepin it runs as on a deepin desktop,
// with DTK's platform plugins; without it, on Qt's own.
#include "probe/release.h"
#include "probe/tovrik.h"

#include <DApplication>
#include <DLabel>
#include <DMainWindow>
#include <DPushButton>
#include <DTitlebar>

#include <QVBoxLayout>
#include <QWidget>

DWIDGET_USE_NAMESPACE

namespace {

QString statusText(const std::string& state) {
    if (state == "true")
        return QStringLiteral("状态：已关闭");
    if (state == "false")
        return QStringLiteral("状态：已开启");
    return QStringLiteral("状态：无法检测");
}

} // namespace

int main(int argc, char** argv) {
    // The query runs while the toolkit and the window are made, as the
    // program's does.
    PendingStatus query = startTovrikStatus();

    DApplication app(argc, argv);
    DMainWindow window;
    window.setWindowTitle(QStringLiteral("Tovrik系统控制"));
    window.titlebar()->setTitle(QStringLiteral("Tovrik系统控制"));
    window.resize(450, 450);

    auto* content = new QWidget(&window);
    auto* layout = new QVBoxLayout(content);
    auto* status = new DLabel(content);
    auto* version = new DLabel(
        QStringLiteral("系统版本: ") + QString::fromStdString(getSystemVersion()), content);
    auto* enable = new DPushButton(QStringLiteral("一键关闭Tovrik系统"), content);
    auto* disable = new DPushButton(QStringLiteral("一键开启Tovrik系统"), content);
    layout->addWidget(status);
    layout->addWidget(version);
    layout->addWidget(enable);
    layout->addWidget(disable);
    layout->addStretch();
    window.setCentralWidget(content);

    // Authentication before the window is shown; the first paint shows the
    // queried state.
    const StatusResult result = std::move(query).collect();
    status->setText(statusText(result.state));
    if (!isVersionAtLeast25()) {
        enable->setDisabled(true);
        disable->setDisabled(true);
    }
    window.show();
    return DApplication::exec();
}
