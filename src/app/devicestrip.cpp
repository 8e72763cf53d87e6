/*
 * Keeps one link indicator per named device in a row of labels and repaints them from the stored
 * states. SetDevices rebuilds the labels and resets every link to NONE, SetLink changes one state,
 * and both end in Show, which rewrites every text, tooltip and colour from FDevices, so the labels
 * never drift from the states.
 */
#include "app/devicestrip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>

namespace qorvil {

namespace {

constexpr int FieldWidth = 44;
constexpr QRgb LinkUpColour = 0x00FF00;
constexpr QRgb LinkDownColour = 0x808080;

QLabel* MakeField(QWidget* Parent, QLayout* Layout) {
    auto* field = new QLabel(Parent);
    field->setFixedWidth(FieldWidth);
    field->setAlignment(Qt::AlignCenter);
    field->setAutoFillBackground(true);
    field->setTextFormat(Qt::PlainText);
    Layout->addWidget(field);
    return field;
}

}  // namespace

TDeviceStrip::TDeviceStrip(QWidget* Parent) : QWidget(Parent) {
    setObjectName("paDevices");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(1);
    // The strip stays hidden until SetDevices is given at least one name.
    hide();
}

void TDeviceStrip::SetDevices(const std::vector<std::string>& Names) {
    for (QLabel* field : FFields) delete field;
    FFields.clear();
    delete FRest;
    FRest = nullptr;
    FDevices.clear();
    for (const std::string& name : Names) FDevices.push_back({name, TLinkState::NONE});
    // With exactly eight devices all eight get a field; with nine or more only MaxFields - 1
    // (seven) do, leaving room for the summary field.
    const size_t shown = FDevices.size() <= MaxFields ? FDevices.size() : MaxFields - 1;
    for (size_t i = 0; i < shown; ++i) {
        QLabel* field = MakeField(this, layout());
        field->setObjectName(QString::fromStdString("paDevice_" + FDevices[i].Name));
        FFields.push_back(field);
    }
    if (shown < FDevices.size()) {
        FRest = MakeField(this, layout());
        FRest->setObjectName("paDevicesRest");
        FRest->setFixedWidth(2 * FieldWidth);
    }
    setVisible(!FDevices.empty());
    Show();
}

void TDeviceStrip::SetLink(size_t Device, TLinkState State) {
    if (Device >= FDevices.size()) return;
    FDevices[Device].Link = State;
    Show();
}

void TDeviceStrip::Show() {
    QString list;
    size_t restDown = 0;
    for (size_t i = 0; i < FDevices.size(); ++i) {
        const TDevice& device = FDevices[i];
        const QString name = QString::fromStdString(device.Name);
        const bool up = device.Link == TLinkState::UP;
        list += (list.isEmpty() ? "" : "\n") + name + ": " + LinkStateText(device.Link);
        if (i < FFields.size()) {
            QLabel& field = *FFields[i];
            // The name is elided to 40 pixels, inside the 44-pixel field; a long name ends in an
            // ellipsis while the tooltip keeps it whole.
            field.setText(field.fontMetrics().elidedText(name, Qt::ElideRight, FieldWidth - 4));
            field.setToolTip(name + ": " + LinkStateText(device.Link));
            Paint(field, up);
        } else if (!up) {
            ++restDown;
        }
    }
    if (FRest != nullptr) {
        // With ten devices and seven fields the rest is 3; restDown counts those three whose link
        // is not UP (NONE included), so the summary turns green only when all of them are up.
        const size_t rest = FDevices.size() - FFields.size();
        FRest->setText(QString("+%1 (%2 down)").arg(rest).arg(restDown));
        FRest->setToolTip(list);
        Paint(*FRest, restDown == 0);
    }
    setToolTip(list);
}

void TDeviceStrip::Paint(QLabel& Field, bool Up) {
    QPalette palette = Field.palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(Up ? LinkUpColour : LinkDownColour));
    Field.setPalette(palette);
}

}  // namespace qorvil
