#include "app/windowplace.h"

#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace qorvil {

namespace {

int64_t Area(const QRect& Rect) {
    return Rect.isEmpty() ? 0 : int64_t{Rect.width()} * Rect.height();
}

// How far the stretch [Start, End) lies from [OtherStart, OtherEnd): 0 when they meet or overlap.
int64_t Gap(int64_t Start, int64_t End, int64_t OtherStart, int64_t OtherEnd) {
    return std::max<int64_t>({0, OtherStart - End, Start - OtherEnd});
}

int64_t GapSquared(const QRect& A, const QRect& B) {
    const int64_t dx = Gap(A.x(), int64_t{A.x()} + A.width(), B.x(), int64_t{B.x()} + B.width());
    const int64_t dy = Gap(A.y(), int64_t{A.y()} + A.height(), B.y(), int64_t{B.y()} + B.height());
    return dx * dx + dy * dy;
}

// The screen that holds most of Wanted; when none holds any of it, the nearest.
const QRect& HostScreen(const QRect& Wanted, std::span<const QRect> Screens) {
    const QRect* host = &Screens.front();
    int64_t hostArea = Area(Wanted & *host);
    int64_t hostGap = GapSquared(Wanted, *host);
    for (const QRect& screen : Screens.subspan(1)) {
        const int64_t area = Area(Wanted & screen);
        const int64_t gap = GapSquared(Wanted, screen);
        if (area > hostArea || (area == 0 && hostArea == 0 && gap < hostGap)) {
            host = &screen;
            hostArea = area;
            hostGap = gap;
        }
    }
    return *host;
}

// Start of a stretch of Length within [Start, Start + Room), as near to Wanted as it can be.
int Within(int Wanted, int Length, int Start, int Room) {
    return std::clamp(Wanted, Start, Start + Room - Length);
}

}  // namespace

QRect FitOnScreens(const QRect& Wanted, std::span<const QRect> Screens) {
    if (Screens.empty()) return Wanted;
    QRegion offScreens(Wanted);
    for (const QRect& screen : Screens) offScreens -= screen;
    if (offScreens.isEmpty() && !Wanted.isEmpty()) return Wanted;
    const QRect& screen = HostScreen(Wanted, Screens);
    const QSize size = Wanted.size().boundedTo(screen.size());
    return {QPoint(Within(Wanted.x(), size.width(), screen.x(), screen.width()),
                   Within(Wanted.y(), size.height(), screen.y(), screen.height())),
            size};
}

void KeepOnScreens(QWidget& Window) {
    std::vector<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) {
        screens.push_back(screen->availableGeometry());
    }
    const QRect place = FitOnScreens(QRect(Window.pos(), Window.size()), screens);
    Window.move(place.topLeft());
    Window.resize(place.size());
}

}  // namespace qorvil
