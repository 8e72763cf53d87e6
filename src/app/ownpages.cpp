/*
 * Decides whether a page address is one of the operator's pages: built-in qrc pages always are,
 * and file pages are when the file they resolve to is the named page itself or lies under the
 * page's resolved folder.
 */
#include "app/ownpages.h"

#include <QDir>
#include <QFileInfo>

namespace qorvil {

namespace {

constexpr const char* OperatorPagesScheme = "file";
constexpr const char* BuiltInPagesScheme = "qrc";

QString WithSlash(const QString& Folder) { return Folder.endsWith('/') ? Folder : Folder + '/'; }

}  // namespace

TOwnPages::TOwnPages(const QString& PageFile)
    : FNamedPage(QDir::cleanPath(PageFile)),
      FCanonicalPage(QFileInfo(PageFile).canonicalFilePath()) {
    const QString namedFolder = QFileInfo(FNamedPage).absolutePath();
    const QString canonicalFolder = QFileInfo(namedFolder).canonicalFilePath();
    // No folder counts when it cannot be resolved or resolves to the root; e.g. page
    // /pages/main.html gives folder /pages/.
    if (canonicalFolder.isEmpty() || canonicalFolder == "/") return;
    FNamedFolder = WithSlash(namedFolder);
    FCanonicalFolder = WithSlash(canonicalFolder);
}

bool TOwnPages::Contains(const QUrl& Page) const {
    if (Page.scheme() == BuiltInPagesScheme) return true;
    if (Page.scheme() != OperatorPagesScheme || !Page.host().isEmpty()) return false;
    const QString file = QFileInfo(Page.toLocalFile()).canonicalFilePath();
    if (file.isEmpty()) return false;
    return file == FCanonicalPage ||
           (!FCanonicalFolder.isEmpty() && file.startsWith(FCanonicalFolder));
}

}  // namespace qorvil
