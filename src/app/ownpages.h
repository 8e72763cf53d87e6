#pragma once
// Which pages are the operator's own: the page the settings name, the file: pages in its folder
// or below, and the program's built-in pages. Only these drive the device and are told its
// values; a link or a frame to any other page, a file in another folder included, gets nothing.

#include <QString>
#include <QUrl>

namespace qorvil {

class TOwnPages {
public:
    // The program's built-in pages only.
    TOwnPages() = default;
    // PageFile, an absolute path, and its folder. When that folder is the file system's root,
    // only the page itself: every file on the machine would be "beside" it otherwise.
    explicit TOwnPages(const QString& PageFile);

    // Whether Page is one of them. A file: address counts by the file it leads to, symbolic
    // links resolved: a link inside the folder that leads out of it leads to a foreign page, and
    // a file that does not exist is no page of the operator's.
    bool Contains(const QUrl& Page) const;

    // The page and its folder as they are named (the engine shows the addresses it was given,
    // symbolic links unresolved), for the page's extension, which cannot resolve links itself:
    // the page's path, and the folder's path ending in "/" (empty when only the page counts).
    const QString& NamedPage() const { return FNamedPage; }
    const QString& NamedFolder() const { return FNamedFolder; }

private:
    QString FNamedPage;
    QString FNamedFolder;
    QString FCanonicalPage;
    QString FCanonicalFolder;  // ending in "/"; empty when only the page counts
};

}  // namespace qorvil
