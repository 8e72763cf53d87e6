#include "app/webenginebrowser.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QLayout>
#include <QMenu>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "common/debugout.h"

namespace qorvil {

namespace {

// The longest argument list a page message has.
constexpr qsizetype MaxMessageArguments = 2;

// The operator's pages are files; the program's own come from its resources.
constexpr const char* OperatorPagesScheme = "file";
constexpr const char* OwnPagesScheme = "qrc";

QString ReadResource(const QString& Path) {
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly)) qFatal("missing resource %s", qPrintable(Path));
    return QString::fromUtf8(file.readAll());
}

// The extension and the web channel's client library in one function scope: only
// `myextension` becomes a global of the page. It runs in every frame; the script itself decides
// where the extension is offered (see myextension.js).
QWebEngineScript ExtensionScript() {
    QWebEngineScript script;
    script.setName("myextension");
    script.setSourceCode("(function () {\n" + ReadResource(":/qtwebchannel/qwebchannel.js") + "\n" +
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

class TBrowserView final : public QWebEngineView {
public:
    TBrowserView(TBrowserAdapter& Browser, QWidget* Parent)
        : QWebEngineView(Parent), FBrowser(Browser) {}

protected:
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
};

// The one object the page reaches over the web channel: it offers nothing but the message call.
class TPageMessagePort final : public QObject {
    Q_OBJECT

public:
    explicit TPageMessagePort(TWebEngineBrowser& Browser) : QObject(&Browser), FBrowser(Browser) {}

    Q_INVOKABLE void processMessage(const QString& Name, const QVariantList& Arguments) {
        FBrowser.PageMessage(Name, Arguments);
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
    page->scripts().insert(ExtensionScript());
    connect(FView, &QObject::destroyed, this, [this] { ViewDestroyed(); });
    RaiseLater([this] {
        if (Events.AfterCreated) Events.AfterCreated();
    });
    return true;
}

void TWebEngineBrowser::LoadURL(const QString& URL) {
    if (FView != nullptr) FView->setUrl(QUrl(URL));
}

void TWebEngineBrowser::LoadHTML(const QString& HTML) {
    if (FView != nullptr) FView->setHtml(HTML, QUrl(QString(OwnPagesScheme) + ":/qorvil/"));
}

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
// from a page script that went around the extension, and is dropped.
//
// Only the operator's own pages drive the device. A web page or the engine's error page after a
// link is followed can reach the channel's transport without the extension, so the page shown
// is checked for every message; the first refused message of each page is reported.
void TWebEngineBrowser::PageMessage(const QString& Name, const QVariantList& Arguments) {
    if (!ShowsOwnPage()) {
        const QUrl page = FView != nullptr ? FView->page()->url() : QUrl();
        if (page != FRefusedPage) {
            FRefusedPage = page;
            OutputDebugString("Page message \"" + Name.toStdString() + "\" from " +
                              page.toDisplayString().toStdString() +
                              " ignored: only the operator's own pages may drive the device");
        }
        return;
    }
    if (Arguments.size() > MaxMessageArguments) return;
    TProcessMessage message{Name.toStdString(), {}};
    for (const QVariant& argument : Arguments) {
        if (argument.typeId() != QMetaType::QString) return;
        message.Arguments.push_back(argument.toString().toStdString());
    }
    if (Events.ProcessMessageReceived) Events.ProcessMessageReceived(message);
}

bool TWebEngineBrowser::ShowsOwnPage() const {
    if (FView == nullptr) return false;
    const QString scheme = FView->page()->url().scheme();
    return scheme == OperatorPagesScheme || scheme == OwnPagesScheme;
}

void TWebEngineBrowser::RaiseLater(const std::function<void()>& Event) {
    QMetaObject::invokeMethod(this, Event, Qt::QueuedConnection);
}

}  // namespace qorvil

#include "webenginebrowser.moc"
