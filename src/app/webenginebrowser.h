#pragma once
// The embedded browser on Qt WebEngine. The page's extension is a script injected into the main
// world when each document is created; its messages reach the program over a web channel, in
// the order the page made them. Every event is raised on the thread of the window's event loop.

#include <QObject>
#include <QPointer>
#include <QWebEngineView>

#include "app/browser.h"

class QWebChannel;

namespace qorvil {

class TWebEngineBrowser final : public QObject, public TBrowserAdapter {
    Q_OBJECT

public:
    TWebEngineBrowser();
    ~TWebEngineBrowser() override;

    bool CreateBrowser(QWidget* Parent) override;
    bool Initialized() const override { return FView != nullptr; }
    void SetOwnPages(const TOwnPages& Pages) override;
    void LoadURL(const QString& URL) override;
    void LoadHTML(const QString& HTML) override;
    QUrl PageURL() const override;
    void ExecuteJavaScript(const QString& Code, const QString& ScriptURL, int StartLine) override;
    void CloseBrowser(bool Force) override;
    void ShowDevTools(QPoint Where) override;

    // A message of the page's extension, as the web channel delivers it.
    void PageMessage(const QString& Name, const QVariantList& Arguments, const QString& FrameURL);

private:
    void InstallExtension();
    void AskToClose();
    void ViewDestroyed();
    void RaiseLater(const std::function<void()>& Event);

    QWebChannel* FChannel;
    QObject* FMessagePort;
    QPointer<QWebEngineView> FView;
    QPointer<QWebEngineView> FDevTools;
    bool FClosing = false;
    TOwnPages FOwnPages;
};

}  // namespace qorvil
