// An independent Modbus device for the tests, built on libmodbus: holding registers, input
// registers, coils and discrete inputs, addresses 0 .. size - 1 of each, served over TCP on
// 127.0.0.1 (a port the system picks) or over RTU on a serial line (one end of a pty pair).
//
// The test drives it through standard input and output, one line each way:
//   started:            "READY <port>" (TCP; 0 for RTU)
//   "set <area> <address> <value>"  -> "OK"     area: co, di, hr, ir
//   "get <area> <address>"          -> "<value>"
//   "maxread <registers> <bits>"    -> "OK"     reads of more registers (functions 3, 4) or
//                                               more coils or inputs (1, 2) than these are
//                                               refused with exception 3, illegal data value
//   "gap <area> <first> <last>"     -> "OK"     reads of the area reaching into first .. last
//                                               are refused with exception 2, illegal data
//                                               address, as by a device without those addresses
//   "requests [<unit>]"             -> "<number of requests received so far>" (for that unit)
//   "largest <unit>"                -> "<registers> <bits>"  the largest quantity a read of
//                                               registers (functions 3, 4) and of coils or
//                                               inputs (1, 2) for that unit asked for since the
//                                               last such question
//   "silent <0|1>"                  -> "OK"     1: requests are taken and never answered
//   "gateway <unit> <code>"         -> "OK"     requests for the unit are answered with that
//                                               exception, as by a gateway whose unit behind
//                                               it does not answer (10, 11); 0: served again
//   "quit" or end of input          -> the device ends
//
// Usage: qorvil_modbus_device tcp [--size N] [--port P]   (P 0 or none: the system picks one)
//        qorvil_modbus_device rtu <device path> [--station S] [--baud B] [--size N]

#include <modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct TOptions {
    bool Tcp = true;
    std::string Device;
    int Station = 1;
    int Baud = 19200;
    int Size = 1000;
    int Port = 0;  // TCP: 0 lets the system pick one
};

TOptions ParseOptions(int argc, char** argv) {
    TOptions o;
    if (argc < 2) throw std::runtime_error("usage: tcp|rtu <device> [options]");
    o.Tcp = std::string(argv[1]) == "tcp";
    int i = 2;
    if (!o.Tcp) {
        if (argc < 3) throw std::runtime_error("rtu needs a device path");
        o.Device = argv[2];
        i = 3;
    }
    for (; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--station") o.Station = value;
        if (name == "--baud") o.Baud = value;
        if (name == "--size") o.Size = value;
        if (name == "--port") o.Port = value;
    }
    return o;
}

using TContext = std::unique_ptr<modbus_t, void (*)(modbus_t*)>;
using TMapping = std::unique_ptr<modbus_mapping_t, void (*)(modbus_mapping_t*)>;

void FreeContext(modbus_t* ctx) {
    modbus_close(ctx);
    modbus_free(ctx);
}

// What the device refuses beyond what libmodbus refuses itself.
struct TRefusals {
    int MaxRegisters = 125;
    int MaxBits = 2000;
    struct TGap {
        std::string Area;
        int First;
        int Last;
    };
    std::vector<TGap> Gaps;

    // The exception code for a read request (function, address, quantity), or 0 to serve it.
    int ExceptionFor(int Function, int Address, int Quantity) const {
        static const char* const areas[] = {"co", "di", "hr", "ir"};
        if (Function < 1 || Function > 4) return 0;
        const int limit = Function <= 2 ? MaxBits : MaxRegisters;
        if (Quantity > limit) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        for (const TGap& gap : Gaps) {
            if (gap.Area == areas[Function - 1] && Address <= gap.Last &&
                Address + Quantity - 1 >= gap.First) {
                return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
            }
        }
        return 0;
    }
};

// The largest quantities the reads of one unit asked for.
struct TLargestReads {
    int Registers = 0;
    int Bits = 0;

    void Note(int Function, int Quantity) {
        if (Function == 1 || Function == 2) Bits = std::max(Bits, Quantity);
        if (Function == 3 || Function == 4) Registers = std::max(Registers, Quantity);
    }
};

// What the test can ask of the device besides its registers.
struct TBehaviour {
    TRefusals Refusals;
    long Requests = 0;    // requests received, answered or not
    bool Silent = false;  // requests are taken off the line and never answered
    std::map<int, TLargestReads> LargestReads;  // by unit
    std::map<int, long> RequestsOf;             // by unit
    std::map<int, int> GatewayExceptions;       // by unit
};

// Answers one command line; false when the device is to end.
bool HandleCommand(const std::string& Line, modbus_mapping_t& Map, TBehaviour& Behaviour) {
    std::istringstream in(Line);
    std::string verb, area;
    in >> verb;
    if (verb == "quit") return false;
    if (verb == "requests") {
        int unit = -1;
        in >> unit;
        std::cout << (unit < 0 ? Behaviour.Requests : Behaviour.RequestsOf[unit]) << std::endl;
        return true;
    }
    if (verb == "gateway") {
        int unit = 0;
        int code = 0;
        in >> unit >> code;
        Behaviour.GatewayExceptions[unit] = code;
        std::cout << "OK" << std::endl;
        return true;
    }
    if (verb == "largest") {
        int unit = 0;
        in >> unit;
        const TLargestReads largest = std::exchange(Behaviour.LargestReads[unit], {});
        std::cout << largest.Registers << " " << largest.Bits << std::endl;
        return true;
    }
    if (verb == "silent") {
        int silent = 0;
        in >> silent;
        Behaviour.Silent = silent != 0;
        std::cout << "OK" << std::endl;
        return true;
    }
    if (verb == "maxread") {
        in >> Behaviour.Refusals.MaxRegisters >> Behaviour.Refusals.MaxBits;
        std::cout << "OK" << std::endl;
        return true;
    }
    int address = 0;
    in >> area >> address;
    if (verb == "gap") {
        int last = address;
        in >> last;
        Behaviour.Refusals.Gaps.push_back({area, address, last});
        std::cout << "OK" << std::endl;
        return true;
    }
    const bool bits = area == "co" || area == "di";
    uint8_t* bitTable = area == "co" ? Map.tab_bits : Map.tab_input_bits;
    uint16_t* wordTable = area == "hr" ? Map.tab_registers : Map.tab_input_registers;
    const int size = area == "co"   ? Map.nb_bits
                     : area == "di" ? Map.nb_input_bits
                     : area == "hr" ? Map.nb_registers
                                    : Map.nb_input_registers;
    if (address < 0 || address >= size) {
        std::cout << "ERROR address" << std::endl;
        return true;
    }
    if (verb == "set") {
        long value = 0;
        in >> value;
        if (bits) {
            bitTable[address] = value != 0 ? 1 : 0;
        } else {
            wordTable[address] = static_cast<uint16_t>(value);
        }
        std::cout << "OK" << std::endl;
    } else if (verb == "get") {
        std::cout << (bits ? bitTable[address] : wordTable[address]) << std::endl;
    } else {
        std::cout << "ERROR command" << std::endl;
    }
    return true;
}

// The command lines arriving on standard input. select() speaks of the descriptor, not of what a
// buffered stream has already taken from it, so the bytes are read here and every complete line
// is answered as soon as it is in: two lines arriving together are both answered at once.
class TCommandLines {
public:
    // Takes what has arrived; false at the end of input.
    bool ReadAvailable() {
        char chunk[512];
        ssize_t n = 0;
        do {
            n = read(STDIN_FILENO, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        FPending.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // The next complete line without its newline; false when none is complete yet.
    bool Next(std::string& Line) {
        const size_t end = FPending.find('\n');
        if (end == std::string::npos) return false;
        Line.assign(FPending, 0, end);
        FPending.erase(0, end + 1);
        return true;
    }

private:
    std::string FPending;
};

int BoundPort(int Socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The next whole request on a serial line. libmodbus drops the request that follows one it
// ignored for another station, so on a line shared with other stations the frames are taken off
// the line here and only the device's own go to libmodbus to be answered. A request's length
// follows from its function (1 to 6: 8 bytes; 15 and 16: 9 and the byte count); 0 for a request
// of another station or one whose rest did not come within a character gap's generous limit.
int ReceiveRtuRequest(int Line, int Station, uint8_t* Request) {
    const auto readExactly = [&](int Offset, int Count) {
        while (Count > 0) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(Line, &readable);
            timeval limit{0, 200000};
            if (select(Line + 1, &readable, nullptr, nullptr, &limit) <= 0) return false;
            const ssize_t n = read(Line, Request + Offset, static_cast<size_t>(Count));
            if (n <= 0) return false;
            Offset += static_cast<int>(n);
            Count -= static_cast<int>(n);
        }
        return true;
    };
    if (!readExactly(0, 7)) return 0;
    const int function = Request[1];
    const int length = function == 15 || function == 16 ? 9 + Request[6] : 8;
    if (!readExactly(7, length - 7)) return 0;
    return Request[0] == Station ? length : 0;
}

// Serves requests and commands until "quit" or the end of standard input.
int Serve(const TOptions& O) {
    TContext ctx(O.Tcp ? modbus_new_tcp("127.0.0.1", O.Port)
                       : modbus_new_rtu(O.Device.c_str(), O.Baud, 'N', 8, 1),
                 FreeContext);
    if (!ctx) throw std::runtime_error("cannot create the context");
    TMapping map(modbus_mapping_new(O.Size, O.Size, O.Size, O.Size), modbus_mapping_free);
    int listener = -1;
    int peer = -1;
    if (O.Tcp) {
        listener = modbus_tcp_listen(ctx.get(), 1);
        if (listener < 0) throw std::runtime_error(modbus_strerror(errno));
        std::cout << "READY " << BoundPort(listener) << std::endl;
    } else {
        modbus_set_slave(ctx.get(), O.Station);
        if (modbus_connect(ctx.get()) != 0) throw std::runtime_error(modbus_strerror(errno));
        peer = modbus_get_socket(ctx.get());
        std::cout << "READY 0" << std::endl;
    }

    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    const int header = modbus_get_header_length(ctx.get());
    TBehaviour behaviour;
    TCommandLines commands;
    std::string line;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        int top = STDIN_FILENO;
        const int wire = peer >= 0 ? peer : listener;
        FD_SET(wire, &readable);
        top = std::max(top, wire);
        if (select(top + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (FD_ISSET(STDIN_FILENO, &readable)) {
            if (!commands.ReadAvailable()) return 0;
            while (commands.Next(line)) {
                if (!HandleCommand(line, *map, behaviour)) return 0;
            }
        }
        if (!FD_ISSET(wire, &readable)) continue;
        if (peer < 0) {
            peer = modbus_tcp_accept(ctx.get(), &listener);
            continue;
        }
        const int length =
            O.Tcp ? modbus_receive(ctx.get(), query) : ReceiveRtuRequest(peer, O.Station, query);
        if (length > 0) {
            ++behaviour.Requests;
            const int unit = query[header - 1];
            ++behaviour.RequestsOf[unit];
            const bool read = length > header + 4;
            const int function = query[header];
            const int address = read ? query[header + 1] << 8 | query[header + 2] : 0;
            const int quantity = read ? query[header + 3] << 8 | query[header + 4] : 0;
            if (read) behaviour.LargestReads[unit].Note(function, quantity);
            if (behaviour.Silent) continue;  // taken off the line, never answered
            if (const int code = behaviour.GatewayExceptions[unit]; code != 0) {
                modbus_reply_exception(ctx.get(), query, static_cast<unsigned>(code));
                continue;
            }
            const int exception =
                read ? behaviour.Refusals.ExceptionFor(function, address, quantity) : 0;
            if (exception != 0) {
                modbus_reply_exception(ctx.get(), query, static_cast<unsigned>(exception));
            } else {
                modbus_reply(ctx.get(), query, length, map.get());
            }
        } else if (length < 0 && O.Tcp) {
            // The client went away: wait for the next one.
            close(peer);
            peer = -1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Serve(ParseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "qorvil_modbus_device: " << e.what() << std::endl;
        return 2;
    }
}
