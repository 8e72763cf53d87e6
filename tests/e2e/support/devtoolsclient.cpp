/*
 * Talks to the engine's remote-debugging endpoint on loopback in two steps. FindPageTarget polls
 * the HTTP target list until a page offers a WebSocket debugger URL, and TDevToolsClient opens
 * that socket and exchanges JSON messages over it. Every wait runs a local QEventLoop bounded by a
 * timer, so Qt keeps delivering events while the caller sees a synchronous call. This covers the
 * wait for the list, for the connection and for an answer. Call numbers each request from FNextId
 * and keeps only the reply with that id; Evaluate and WaitUntil build on Call, and JsString quotes
 * test data for the expressions they run.
 */
#include "devtoolsclient.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocket>
#include <optional>

namespace qorvil::e2e {

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Lets Qt deliver socket events for a while; the client's own way of pausing.
void PumpEvents(std::chrono::milliseconds Duration) {
    // A nested loop keeps delivering queued socket and timer events, which sleeping the thread
    // would hold back until the pause ends.
    QEventLoop loop;
    QTimer::singleShot(Duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// Clamped at zero because the result is handed to timers: a deadline passed 5s ago gives 0ms, not
// -5000ms.
std::chrono::milliseconds Remaining(TClock::time_point Deadline) {
    return std::max(
        0ms, std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()));
}

// One GET of the target list; nothing while the engine is not listening yet.
std::optional<QJsonArray> FetchTargetList(QNetworkAccessManager& Network, int Port) {
    // Each attempt is bounded to two seconds so one stalled request cannot take the caller's whole
    // limit. A refused connection or a body that is not a JSON array both yield nothing, which the
    // caller treats as "try again".
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(Port)));
    request.setTransferTimeout(2000);
    std::unique_ptr<QNetworkReply> reply(Network.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    if (reply->error() != QNetworkReply::NoError) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    if (!document.isArray()) return std::nullopt;
    return document.array();
}

// Returns the first target of type "page" with a non-empty debugger URL; every other target is
// skipped.
std::optional<QUrl> PageDebuggerUrl(const QJsonArray& Targets) {
    for (const QJsonValue& target : Targets) {
        const QJsonObject o = target.toObject();
        const QString url = o.value("webSocketDebuggerUrl").toString();
        if (o.value("type").toString() == "page" && !url.isEmpty()) return QUrl(url);
    }
    return std::nullopt;
}

// Uses exception.description and falls back to the top-level text when the description is empty or
// absent.
QString ExceptionText(const QJsonObject& Details) {
    const QString description =
        Details.value("exception").toObject().value("description").toString();
    return description.isEmpty() ? Details.value("text").toString() : description;
}

}  // namespace

QUrl FindPageTarget(int Port, std::chrono::milliseconds Limit,
                    const std::function<bool()>& KeepWaiting) {
    const auto deadline = TClock::now() + Limit;
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);  // the engine is on loopback, never behind a proxy
    for (;;) {
        // The deadline is checked only after trying, so at least one attempt is made even when
        // Limit is zero.
        if (const auto targets = FetchTargetList(network, Port)) {
            if (const auto url = PageDebuggerUrl(*targets)) return *url;
        }
        // KeepWaiting is asked only after a failed attempt, so a target that is already listed is
        // used even if the program is ending.
        if (TClock::now() >= deadline || !KeepWaiting()) {
            throw EDevToolsError("no page target on 127.0.0.1:" + std::to_string(Port));
        }
        PumpEvents(200ms);
    }
}

TDevToolsClient::TDevToolsClient(int Port, std::chrono::milliseconds Limit,
                                 const std::function<bool()>& KeepWaiting)
    : FSocket(std::make_unique<QWebSocket>()) {
    // The deadline is taken before the target search, so the handshake only gets what is left of
    // Limit: with Limit 60s and the target found after 12s, 48s remain.
    const auto deadline = TClock::now() + Limit;
    const QUrl url = FindPageTarget(Port, Limit, KeepWaiting);
    FSocket->setProxy(QNetworkProxy::NoProxy);
    QEventLoop loop;
    QObject::connect(FSocket.get(), &QWebSocket::connected, &loop, &QEventLoop::quit);
    // Quitting on disconnected ends the wait as soon as the handshake is refused, instead of
    // idling until the timer fires.
    QObject::connect(FSocket.get(), &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(Remaining(deadline), &loop, &QEventLoop::quit);
    FSocket->open(url);
    loop.exec();
    // Connect, disconnect and timeout all end the loop alike, so only the socket state tells which
    // happened.
    if (FSocket->state() != QAbstractSocket::ConnectedState) {
        throw EDevToolsError("cannot connect to " + url.toString().toStdString() + ": " +
                             FSocket->errorString().toStdString());
    }
}

TDevToolsClient::~TDevToolsClient() { FSocket->close(); }

QJsonObject TDevToolsClient::Call(const QString& Method, const QJsonObject& Params,
                                  std::chrono::milliseconds Limit) {
    // Ids start at 1 and only grow, so no two calls of one client share an id.
    const int id = FNextId++;
    std::optional<QJsonObject> answer;
    QEventLoop loop;
    // Events the engine sends on its own (no id) and late answers of abandoned calls are dropped.
    // The connections end with the loop.
    QObject::connect(FSocket.get(), &QWebSocket::textMessageReceived, &loop,
                     [&](const QString& Message) {
                         const QJsonObject o = QJsonDocument::fromJson(Message.toUtf8()).object();
                         // toInt(-1) turns a missing id into -1, which no call ever uses.
                         if (o.value("id").toInt(-1) != id) return;
                         answer = o;
                         loop.quit();
                     });
    QObject::connect(FSocket.get(), &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    // A matching answer, a disconnect and the timer all quit the same loop; answer stays empty
    // unless the lambda ran.
    QTimer::singleShot(Limit, &loop, &QEventLoop::quit);
    const QJsonObject request{{"id", id}, {"method", Method}, {"params", Params}};
    // The handlers are connected before sending, so an answer that arrives at once is not missed.
    FSocket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    loop.exec();
    // A missing answer is told apart by socket state: still connected means Limit passed,
    // otherwise the socket dropped.
    if (!answer) {
        throw EDevToolsError(Method.toStdString() + ": no answer (" +
                             (FSocket->state() == QAbstractSocket::ConnectedState
                                  ? std::string("timed out")
                                  : "connection lost") +
                             ")");
    }
    // A failed call carries an error object instead of a result, and its message becomes the
    // exception text.
    if (answer->contains("error")) {
        throw EDevToolsError(
            Method.toStdString() + ": " +
            answer->value("error").toObject().value("message").toString().toStdString());
    }
    return answer->value("result").toObject();
}

QJsonValue TDevToolsClient::Evaluate(const QString& Expression, std::chrono::milliseconds Limit) {
    // returnByValue asks for the value itself as JSON rather than a remote object reference.
    // awaitPromise makes the engine settle a promise before answering, so Limit covers the promise
    // too.
    const QJsonObject result =
        Call("Runtime.evaluate",
             {{"expression", Expression}, {"returnByValue", true}, {"awaitPromise", true}}, Limit);
    // An exception in the page still arrives as a successful call; only exceptionDetails tells the
    // two apart.
    if (result.contains("exceptionDetails")) {
        throw EDevToolsError(
            Expression.toStdString() + " raised " +
            ExceptionText(result.value("exceptionDetails").toObject()).toStdString());
    }
    const QJsonObject value = result.value("result").toObject();
    if (value.value("type").toString() == "undefined") return QJsonValue(QJsonValue::Undefined);
    return value.value("value");
}

bool TDevToolsClient::WaitUntil(const QString& Expression, std::chrono::milliseconds Limit) {
    const auto deadline = TClock::now() + Limit;
    // Wrapping in !!( ) coerces any result to a boolean inside the page, so a non-empty array
    // counts as true and the reply is always a plain boolean.
    const QString truthy = "!!(" + Expression + ")";
    for (;;) {
        try {
            // Each evaluation gets at least one second even when less remains, so with 200ms left
            // it still allows 1000ms; the deadline is checked only after the attempt.
            if (Evaluate(truthy, std::max(1000ms, Remaining(deadline))).toBool()) return true;
        } catch (const EDevToolsError&) {
            // Not there yet: the page may still be loading, or the expression's names not defined.
        }
        if (TClock::now() >= deadline) return false;
        PumpEvents(40ms);
    }
}

QString JsString(const QString& Text) {
    // A JSON string is a valid JavaScript string literal.
    const QByteArray array = QJsonDocument(QJsonArray{Text}).toJson(QJsonDocument::Compact);
    // Serializing a one-element array gives ["..."], and mid drops the brackets. For example, a"b
    // becomes ["a\"b"] and then "a\"b".
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

}  // namespace qorvil::e2e
