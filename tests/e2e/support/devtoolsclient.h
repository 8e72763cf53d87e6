#pragma once
// A small client of the browser engine's remote-debugging protocol: it finds the program's page
// among the debugging targets and runs expressions in that page. It drives and observes the page
// from outside, exactly as an operator's browser would see it; nothing in the program is hooked.
//
// Calls are synchronous: each one runs a local Qt event loop until its answer arrives, so the
// process needs a QCoreApplication (no display).

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

class QWebSocket;

namespace qorvil::e2e {

// An expression raised an exception in the page, or the protocol failed.
class EDevToolsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TDevToolsClient {
public:
    // Waits until the engine listening on 127.0.0.1:Port lists a page target, then connects to it.
    // KeepWaiting is asked between attempts: false ends the wait at once (the program has died).
    TDevToolsClient(
        int Port, std::chrono::milliseconds Limit,
        const std::function<bool()>& KeepWaiting = [] { return true; });
    ~TDevToolsClient();
    TDevToolsClient(const TDevToolsClient&) = delete;
    TDevToolsClient& operator=(const TDevToolsClient&) = delete;

    // Runs Expression in the page (awaiting a promise it yields) and returns its value;
    // undefined comes back as QJsonValue::Undefined. Throws EDevToolsError on an exception in the
    // page or when no answer comes within Limit.
    QJsonValue Evaluate(const QString& Expression,
                        std::chrono::milliseconds Limit = std::chrono::seconds(30));

    // Evaluates Expression every few milliseconds until it is truthy; an exception counts as not
    // yet (the page may be between documents). False when Limit passes first.
    bool WaitUntil(const QString& Expression, std::chrono::milliseconds Limit);

private:
    QJsonObject Call(const QString& Method, const QJsonObject& Params,
                     std::chrono::milliseconds Limit);

    std::unique_ptr<QWebSocket> FSocket;
    int FNextId = 1;
};

// Fetches http://127.0.0.1:Port/json/list until it names a page target with a debugger URL.
QUrl FindPageTarget(int Port, std::chrono::milliseconds Limit,
                    const std::function<bool()>& KeepWaiting);

// Quotes Text as a JavaScript string literal (for building expressions from test data).
QString JsString(const QString& Text);

}  // namespace qorvil::e2e
