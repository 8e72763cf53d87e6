#pragma once
// The device selection dialog: Modbus TCP (host and port) or Modbus RTU (a serial port), and the
// Modbus station address. The main window presets it, shows it modally and applies the result.

#include <QDialog>
#include <string>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace qorvil {

class TSelectComDevice : public QDialog {
    Q_OBJECT

public:
    explicit TSelectComDevice(QWidget* Parent = nullptr);

    // "TCP" when Modbus TCP is checked, otherwise "RTU" (never "???").
    std::string GetComDev() const;
    // "TCP" checks Modbus TCP; any other text, "???" included, checks Modbus RTU.
    void SetComDev(const std::string& CD);
    std::string GetComPort() const;
    // The name need not be in the list.
    void SetComPort(const std::string& CP);
    std::string GetIPAddr() const;
    void SetIPAddr(const std::string& IP);
    int32_t GetIPPort() const;
    // Brought into 0 .. 65535.
    void SetIPPort(int32_t P);
    int32_t GetModbusID() const;
    // Brought into 1 .. 255.
    void SetModbusID(int32_t ID);

    // Refills the port list; the serial controls are enabled only when there is a port.
    void LoadComPortList();

private:
    QRadioButton* rbModbusTCP;
    QRadioButton* rbModbusRTU;
    QGroupBox* GroupBox1;
    QGroupBox* GroupBox2;
    QLabel* Label1;
    QComboBox* cbComport;
    QLabel* Label2;
    QLineEdit* edIPAddr;
    QLabel* Label3;
    QPushButton* btOk;
    QPushButton* btCancel;
    QLabel* Label4;
    QSpinBox* seIPPort;
    QSpinBox* seModbusID;
};

}  // namespace qorvil
