// qorvil_pagecheck PORT SECONDS CONDITION...
// qorvil_pagecheck --free-port
//
// Looks at the page a running program shows, through the engine's remote debugging on
// 127.0.0.1:PORT (QTWEBENGINE_REMOTE_DEBUGGING), as the end-to-end tests do: waits until each
// CONDITION, a JavaScript expression, is true in the page, in the order given, all within
// SECONDS. Prints each condition as it holds, then the page's address and visible text; exits 0
// when all held, 1 when one did not (naming it), 2 on wrong arguments. scripts/check-package uses
// it on the program installed from the Debian package. With --free-port it prints a port on
// 127.0.0.1 that was free a moment ago, for the engine to listen on.

#include <QCoreApplication>
#include <QString>
#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "devtoolsclient.h"
#include "programundertest.h"

namespace {

using namespace qorvil::e2e;
using TClock = std::chrono::steady_clock;

std::chrono::milliseconds Remaining(TClock::time_point Deadline) {
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()));
}

void PrintPage(TDevToolsClient& Page) {
    try {
        std::cout << "page: " << Page.Evaluate("location.href").toString().toStdString() << '\n'
                  << Page.Evaluate("document.body ? document.body.innerText : ''")
                         .toString()
                         .toStdString()
                  << std::endl;
    } catch (const EDevToolsError& E) {
        std::cout << "the page cannot be read: " << E.what() << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--free-port") {
        std::cout << FreeLoopbackPort() << std::endl;
        return 0;
    }
    QCoreApplication application(argc, argv);
    int port = 0;
    int seconds = 0;
    try {
        if (argc < 4) throw std::invalid_argument("too few arguments");
        port = std::stoi(argv[1]);
        seconds = std::stoi(argv[2]);
    } catch (const std::exception&) {
        std::cerr << "usage: qorvil_pagecheck PORT SECONDS CONDITION... | --free-port" << std::endl;
        return 2;
    }
    const auto deadline = TClock::now() + std::chrono::seconds(seconds);
    const auto started = TClock::now();
    try {
        TDevToolsClient page(port, Remaining(deadline));
        for (int i = 3; i < argc; ++i) {
            if (!page.WaitUntil(QString::fromUtf8(argv[i]), Remaining(deadline))) {
                std::cout << "NOT TRUE within " << seconds << " s: " << argv[i] << std::endl;
                PrintPage(page);
                return 1;
            }
            const auto after =
                std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - started);
            std::cout << "true after " << after.count() / 1000.0 << " s: " << argv[i] << std::endl;
        }
        PrintPage(page);
        return 0;
    } catch (const EDevToolsError& E) {
        std::cout << "no page: " << E.what() << std::endl;
        return 1;
    }
}
