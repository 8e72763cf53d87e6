#include "app/comportlist.h"

#include <QSerialPortInfo>

#include "scada/ports/serialport.h"

namespace qorvil {

// A port is offered by its short name where the serial port takes that name for the same
// device, by its full path otherwise (rfcomm0, a device in a subfolder of /dev).
void LoadSerialPorts(std::vector<std::string>& List) {
    List.clear();
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts()) {
        const std::string name = port.portName().toStdString();
        const std::string location = port.systemLocation().toStdString();
        List.push_back(SerialPortDevicePath(name) == location ? name : location);
    }
}

}  // namespace qorvil
