#pragma once
// The named devices in the status strip: each its name on a link indicator (green while its link
// is up), small enough for eight at the window's default width. Beyond eight the first seven show
// and one more field sums up the rest (how many, how many not up); the strip's tooltip lists every
// device with its link.

#include <QWidget>
#include <string>
#include <vector>

#include "app/pagebridge.h"

class QLabel;

namespace qorvil {

class TDeviceStrip final : public QWidget {
public:
    static constexpr int MaxFields = 8;

    explicit TDeviceStrip(QWidget* Parent);

    // The devices in the order they are shown, their links NONE.
    void SetDevices(const std::vector<std::string>& Names);
    void SetLink(size_t Device, TLinkState State);

private:
    struct TDevice {
        std::string Name;
        TLinkState Link = TLinkState::NONE;
    };
    void Show();
    static void Paint(QLabel& Field, bool Up);

    std::vector<TDevice> FDevices;
    std::vector<QLabel*> FFields;
    QLabel* FRest = nullptr;
};

}  // namespace qorvil
