/*
 * Builds the device selection dialog in code. The Modbus TCP and Modbus RTU radio buttons sit
 * above two group boxes, with the Modbus ID spin box and Ok/Cancel below, all in one grid. Ok and
 * Cancel end the modal run through accept and reject. The getters and setters read and preset the
 * widgets directly, so each value is whatever the widget holds at the call. LoadComPortList
 * refills the serial port choices and enables the RTU controls only when a port was found.
 */
#include "app/selectcomdev.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <vector>

#include "app/comportlist.h"

namespace qorvil {

namespace {

// Sets the Qt object name and hands back the same pointer, so each widget is created, named and
// stored in one statement.
template <class W>
W* Named(W* Widget, const char* Name) {
    Widget->setObjectName(QString::fromUtf8(Name));
    return Widget;
}

}  // namespace

TSelectComDevice::TSelectComDevice(QWidget* Parent) : QDialog(Parent) {
    setObjectName("SelectComDevice");
    setWindowTitle("Select Communication Device");
    setFont(QFont("Tahoma"));
    // Fixed size: the layouts below place the widgets but cannot resize the dialog.
    setFixedSize(548, 277);

    // The two radio buttons share this dialog as parent, so checking one clears the other.
    rbModbusTCP = Named(new QRadioButton("Modbus TCP", this), "rbModbusTCP");
    rbModbusRTU = Named(new QRadioButton("Modbus RTU", this), "rbModbusRTU");
    GroupBox1 = Named(new QGroupBox("Modbus RTU", this), "GroupBox1");
    GroupBox2 = Named(new QGroupBox("Modbus TCP", this), "GroupBox2");
    Label1 = Named(new QLabel("Select COM port", GroupBox1), "Label1");
    cbComport = Named(new QComboBox(GroupBox1), "cbComport");
    // Editable, so a port name missing from the list can be typed, and GetComPort returns it.
    cbComport->setEditable(true);
    Label2 = Named(new QLabel("IP Address", GroupBox2), "Label2");
    edIPAddr = Named(new QLineEdit(GroupBox2), "edIPAddr");
    Label3 = Named(new QLabel("Port", GroupBox2), "Label3");
    btOk = Named(new QPushButton("Ok", this), "btOk");
    // As the default button, Ok is triggered by Enter in the dialog.
    btOk->setDefault(true);
    btCancel = Named(new QPushButton("Cancel", this), "btCancel");
    Label4 = Named(new QLabel("Modbus ID", this), "Label4");
    seIPPort = Named(new QSpinBox(GroupBox2), "seIPPort");
    // This range is also the clamp for SetIPPort, since QSpinBox::setValue brings any value into
    // range.
    seIPPort->setRange(0, 65535);
    seModbusID = Named(new QSpinBox(this), "seModbusID");
    // Stations 1 to 247 on a serial line, unit ids up to 255 on Modbus TCP: the main window
    // refuses a station the chosen device does not take, and says so.
    seModbusID->setRange(1, 255);
    seModbusID->setValue(1);

    // A layout constructed with a widget is installed on it, so each group box lays out its own
    // children.
    auto* tcp = new QGridLayout(GroupBox2);
    tcp->addWidget(Label2, 0, 0);
    tcp->addWidget(edIPAddr, 0, 1);
    tcp->addWidget(Label3, 1, 0);
    tcp->addWidget(seIPPort, 1, 1);
    tcp->setRowStretch(2, 1);
    auto* rtu = new QVBoxLayout(GroupBox1);
    rtu->addWidget(Label1);
    rtu->addWidget(cbComport);
    rtu->addStretch(1);

    auto* grid = new QGridLayout(this);
    grid->addWidget(rbModbusTCP, 0, 0);
    grid->addWidget(rbModbusRTU, 0, 1);
    grid->addWidget(GroupBox2, 1, 0);
    grid->addWidget(GroupBox1, 1, 1);
    // Created without a parent; addLayout hands it to the grid.
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(Label4);
    bottom->addWidget(seModbusID);
    bottom->addStretch(1);
    bottom->addWidget(btOk);
    bottom->addWidget(btCancel);
    grid->addLayout(bottom, 2, 0, 1, 2);

    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::string TSelectComDevice::GetComDev() const { return rbModbusTCP->isChecked() ? "TCP" : "RTU"; }

// Only the exact text "TCP" chooses TCP, and case matters.
void TSelectComDevice::SetComDev(const std::string& CD) {
    (CD == "TCP" ? rbModbusTCP : rbModbusRTU)->setChecked(true);
}

std::string TSelectComDevice::GetComPort() const { return cbComport->currentText().toStdString(); }

void TSelectComDevice::SetComPort(const std::string& CP) {
    cbComport->setEditText(QString::fromStdString(CP));
}

std::string TSelectComDevice::GetIPAddr() const { return edIPAddr->text().toStdString(); }

void TSelectComDevice::SetIPAddr(const std::string& IP) {
    edIPAddr->setText(QString::fromStdString(IP));
}

int32_t TSelectComDevice::GetIPPort() const { return seIPPort->value(); }

void TSelectComDevice::SetIPPort(int32_t P) { seIPPort->setValue(P); }

int32_t TSelectComDevice::GetModbusID() const { return seModbusID->value(); }

void TSelectComDevice::SetModbusID(int32_t ID) { seModbusID->setValue(ID); }

void TSelectComDevice::LoadComPortList() {
    std::vector<std::string> ports;
    LoadSerialPorts(ports);
    // clear() also empties the edit text, so the typed or preset name is saved here and put back
    // afterwards.
    const QString text = cbComport->currentText();
    cbComport->clear();
    for (const std::string& port : ports) cbComport->addItem(QString::fromStdString(port));
    cbComport->setEditText(text);
    const bool any = !ports.empty();
    // Disabling does not change which radio button is checked, so GetComDev can still answer "RTU"
    // when no port is present.
    for (QWidget* control : {static_cast<QWidget*>(rbModbusRTU), static_cast<QWidget*>(GroupBox1),
                             static_cast<QWidget*>(Label1), static_cast<QWidget*>(cbComport)}) {
        control->setEnabled(any);
    }
}

}  // namespace qorvil
