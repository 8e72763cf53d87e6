#pragma once
// SIGTERM and SIGINT ask a window to close exactly as its title bar does, so a terminal's Ctrl+C
// or a service stop goes through the window's own closing (and its settings are written).

#include <QObject>

class QSocketNotifier;
class QWidget;

namespace qorvil {

class TCloseOnSignals final : public QObject {
    Q_OBJECT

public:
    // One instance at a time; the signals keep their previous handling after it is gone.
    explicit TCloseOnSignals(QWidget& Window);
    ~TCloseOnSignals() override;

private:
    QWidget& FWindow;
    QSocketNotifier* FNotifier = nullptr;
};

}  // namespace qorvil
