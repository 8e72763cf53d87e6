#include "app/webenginebrowser.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFile>
#include <QLayout>
#include <QMenu>
#include <QMimeData>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "app/pagescript.h"

namespace qorvil {

namespace {

// The longest argument list a page message has.
constexpr qsizetype MaxMessageArguments = 4;  // read_history

// The program's own pages come from its resources.
constexpr const char* OwnPagesScheme = "qrc";
constexpr const char* ExtensionScriptName = "myextension";

QString ReadResource(const QString& Path) {
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly)) qFatal("missing resource %s", qPrintable(Path));
    return QString::fromUtf8(file.readAll());
}

// The extension and the web channel's client library in one function scope: only
// `myextension` becomes a global of the page. It runs in every frame; the script itself decides
// where the extension is offered (see myextension.js), from the operator's page and folder it is
// given as `ownPages`.
QWebEngineScript ExtensionScript(const TOwnPages& Pages) {
    const std::string ownPages =
        "const ownPages = {page: " + JSStringLiteral(Pages.NamedPage().toStdString()) +
        ", folder: " + JSStringLiteral(Pages.NamedFolder().toStdString()) + "};\n";
    QWebEngineScript script;
    script.setName(ExtensionScriptName);
    script.setSourceCode("(function () {\n" + QString::fromStdString(ownPages) +
                         ReadResource(":/qtwebchannel/qwebchannel.js") + "\n" +
                         ReadResource(":/qorvil/myextension.js") + "\n})();");
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    return script;
}

// The engine's own context menu, as the window extends it.
class TMenuModel final : public TContextMenuModel {
public:
    TMenuModel(QMenu& Menu, TBrowserAdapter& Browser, QPoint Where)
        : FMenu(Menu), FBrowser(Browser), FWhere(Where) {}

    void AddSeparator() override { FMenu.addSeparator(); }

    void AddItem(int CommandId, const QString& Label) override {
        QAction* action = FMenu.addAction(Label);
        TBrowserAdapter* browser = &FBrowser;
        const QPoint where = FWhere;
        QObject::connect(action, &QAction::triggered, [browser, CommandId, where] {
            if (browser->Events.ContextMenuCommand) {
                browser->Events.ContextMenuCommand(CommandId, where);
            }
        });
    }

private:
    QMenu& FMenu;
    TBrowserAdapter& FBrowser;
    QPoint FWhere;
};

// Keeps what other programs drop off the page: the engine would show a dropped file in place of
// the operator's page. Drags inside the program (the page's own) pass.
class TDropGuard final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* Event) override {
        const QEvent::Type type = Event->type();
        if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) {
            return false;
        }
        auto* drop = static_cast<QDropEvent*>(Event);
        if (drop->source() != nullptr || !drop->mimeData()->hasUrls()) return false;
        drop->ignore();
        return true;
    }
};

class TBrowserView final : public QWebEngineView {
public:
    TBrowserView(TBrowserAdapter& Browser, QWidget* Parent)
        : QWebEngineView(Parent), FBrowser(Browser), FDropGuard(new TDropGuard(this)) {
        installEventFilter(FDropGuard);
    }

protected:
    // The engine's drawing surface is a child widget made when the page first renders; drags
    // reach it before the view.
    void childEvent(QChildEvent* Event) override {
        if (Event->added() && Event->child()->isWidgetType()) {
            Event->child()->installEventFilter(FDropGuard);
        }
        QWebEngineView::childEvent(Event);
    }

    void contextMenuEvent(QContextMenuEvent* Event) override {
        QMenu* menu = createStandardContextMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        TMenuModel model(*menu, FBrowser, Event->pos());
        if (FBrowser.Events.BeforeContextMenu)
            FBrowser.Events.BeforeContextMenu(model, Event->pos());
        menu->popup(Event->globalPos());
    }

private:
    TBrowserAdapter& FBrowser;
    TDropGuard* FDropGuard;
};

// The one object the page reaches over the web channel: it offers nothing but the message call.
class TPageMessagePort final : public QObject {
    Q_OBJECT

public:
    explicit TPageMessagePort(TWebEngineBrowser& Browser) : QObject(&Browser), FBrowser(Browser) {}

    Q_INVOKABLE void processMessage(const QString& Name, const QVariantList& Arguments,
                                    const QString& FrameURL) {
        FBrowser.PageMessage(Name, Arguments, FrameURL);
    }

private:
    TWebEngineBrowser& FBrowser;
};

}  // namespace

TWebEngineBrowser::TWebEngineBrowser()
    : FChannel(new QWebChannel(this)), FMessagePort(new TPageMessagePort(*this)) {
    FChannel->registerObject("qorvilBridge", FMessagePort);
}

TWebEngineBrowser::~TWebEngineBrowser() { delete FDevTools; }

bool TWebEngineBrowser::CreateBrowser(QWidget* Parent) {
    if (FView != nullptr || Parent == nullptr) return false;
    FView = new TBrowserView(*this, Parent);
    if (Parent->layout() == nullptr) Parent->setLayout(new QVBoxLayout);
    Parent->layout()->addWidget(FView);
    QWebEnginePage* page = FView->page();
    page->setWebChannel(FChannel, QWebEngineScript::MainWorld);
    InstallExtension();
    connect(FView, &QObject::destroyed, this, [this] { ViewDestroyed(); });
    RaiseLater([this] {
        if (Events.AfterCreated) Events.AfterCreated();
    });
    return true;
}

void TWebEngineBrowser::SetOwnPages(const TOwnPages& Pages) {
    FOwnPages = Pages;
    if (FView != nullptr) InstallExtension();
}

void TWebEngineBrowser::InstallExtension() {
    QWebEngineScriptCollection& scripts = FView->page()->scripts();
    for (const QWebEngineScript& old : scripts.find(ExtensionScriptName)) scripts.remove(old);
    scripts.insert(ExtensionScript(FOwnPages));
}

void TWebEngineBrowser::LoadURL(const QString& URL) {
    if (FView != nullptr) FView->setUrl(QUrl(URL));
}

void TWebEngineBrowser::LoadHTML(const QString& HTML) {
    if (FView != nullptr) FView->setHtml(HTML, QUrl(QString(OwnPagesScheme) + ":/qorvil/"));
}

QUrl TWebEngineBrowser::PageURL() const { return FView != nullptr ? FView->page()->url() : QUrl(); }

// The engine runs page scripts as the page's own; the script URL and start line only name the
// script in the page's diagnostics, which this engine does not take.
void TWebEngineBrowser::ExecuteJavaScript(const QString& Code, const QString&, int) {
    if (FView != nullptr) FView->page()->runJavaScript(Code, QWebEngineScript::MainWorld);
}

void TWebEngineBrowser::CloseBrowser(bool) {
    if (FView == nullptr || FClosing) return;
    FClosing = true;
    RaiseLater([this] { AskToClose(); });
}

// cbaDelay leaves the browser to the window, which releases its parent (and with it the view);
// BeforeClose follows once the view is gone.
void TWebEngineBrowser::AskToClose() {
    const TCefCloseBrowserAction action =
        Events.Close ? Events.Close() : TCefCloseBrowserAction::cbaClose;
    switch (action) {
        case TCefCloseBrowserAction::cbaClose:
            delete FView;
            break;
        case TCefCloseBrowserAction::cbaCancel:
            FClosing = false;
            break;
        case TCefCloseBrowserAction::cbaDelay:
            break;
    }
}

void TWebEngineBrowser::ViewDestroyed() {
    delete FDevTools;
    if (!FClosing) return;
    RaiseLater([this] {
        if (Events.BeforeClose) Events.BeforeClose();
    });
}

// Developer tools in a window of their own, at Where in the browser.
void TWebEngineBrowser::ShowDevTools(QPoint Where) {
    if (FView == nullptr) return;
    if (FDevTools == nullptr) {
        FDevTools = new QWebEngineView;
        FDevTools->setAttribute(Qt::WA_DeleteOnClose);
        FDevTools->setWindowTitle("DevTools");
        FDevTools->resize(800, 600);
        FView->page()->setDevToolsPage(FDevTools->page());
    }
    FDevTools->move(FView->mapToGlobal(Where));
    FDevTools->show();
    FDevTools->raise();
}

// Only what the extension sends is taken: a known shape of string entries. Anything else came
// from a page script that went around the extension, and is dropped. Whether the page may drive
// the device at all is the window's to decide.
void TWebEngineBrowser::PageMessage(const QString& Name, const QVariantList& Arguments,
                                    const QString& FrameURL) {
    if (Arguments.size() > MaxMessageArguments) return;
    TProcessMessage message{Name.toStdString(), {}, FrameURL.toStdString()};
    for (const QVariant& argument : Arguments) {
        if (argument.typeId() != QMetaType::QString) return;
        message.Arguments.push_back(argument.toString().toStdString());
    }
    if (Events.ProcessMessageReceived) Events.ProcessMessageReceived(message);
}

void TWebEngineBrowser::RaiseLater(const std::function<void()>& Event) {
    QMetaObject::invokeMethod(this, Event, Qt::QueuedConnection);
}

}  // namespace qorvil

#include "webenginebrowser.moc"
