#pragma once
// The embedded browser as the main window sees it: the calls it makes and the events it handles.
// The window logic is written against this seam only, so it runs the same with the real engine
// (webenginebrowser.h) and with a scripted stand-in in the tests.

#include <QPoint>
#include <QString>
#include <QUrl>
#include <functional>
#include <string>
#include <vector>

#include "app/ownpages.h"
#include "app/pagemessage.h"

class QWidget;

namespace qorvil {

// A message from the page's extension: the native function's name and its string arguments,
// as UTF-8 text, and the address of the sub-frame's document that sent it (empty when the page in
// the main frame sent it).
// What the window answers when the browser asks to close.
enum class TCefCloseBrowserAction { cbaClose, cbaDelay, cbaCancel };

// The context menu the engine built, as the window may extend it.
class TContextMenuModel {
public:
    virtual ~TContextMenuModel() = default;
    virtual void AddSeparator() = 0;
    virtual void AddItem(int CommandId, const QString& Label) = 0;
};

class TBrowserAdapter {
public:
    // Handlers the window installs. The engine raises them on the thread that runs the window's
    // event loop; the window still hands window work on through posted messages, so the order
    // of the closing handshake never depends on the engine.
    struct TEvents {
        std::function<void()> AfterCreated;
        std::function<TCefCloseBrowserAction()> Close;
        std::function<void()> BeforeClose;
        std::function<void(TContextMenuModel& Model, QPoint Where)> BeforeContextMenu;
        // Answers whether the command was handled.
        std::function<bool(int CommandId, QPoint Where)> ContextMenuCommand;
        // Answers whether the message was handled.
        std::function<bool(const TProcessMessage& Message)> ProcessMessageReceived;
    };

    virtual ~TBrowserAdapter() = default;

    // Starts creating the browser inside Parent; answers whether creation started. AfterCreated
    // follows once the browser exists.
    virtual bool CreateBrowser(QWidget* Parent) = 0;
    virtual bool Initialized() const = 0;
    // The documents the page's extension is offered in from the next page load on.
    virtual void SetOwnPages(const TOwnPages& Pages) = 0;
    virtual void LoadURL(const QString& URL) = 0;
    // Shows a page of the program's own, given as its whole HTML text.
    virtual void LoadHTML(const QString& HTML) = 0;
    // The address of the page in the main frame; empty before the first.
    virtual QUrl PageURL() const = 0;
    // Runs Code in the page's main frame.
    virtual void ExecuteJavaScript(const QString& Code, const QString& ScriptURL,
                                   int StartLine) = 0;
    // Asks the browser to close: Close is raised, and BeforeClose once the browser is gone
    // (with cbaDelay: once the window has released the browser's parent).
    virtual void CloseBrowser(bool Force) = 0;
    virtual void ShowDevTools(QPoint Where) = 0;

    TEvents Events;
};

}  // namespace qorvil
