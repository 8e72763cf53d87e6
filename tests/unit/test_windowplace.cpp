/*
 * Checks FitOnScreens against a table of cases, each a wanted window rectangle, a list of screen
 * areas and the rectangle expected back. The cases expect a window that fits to stay where it is,
 * and one partly off to be moved inside the screen it overlaps most. One larger than that screen
 * should be shrunk to it. With no screens the rectangle should come back unchanged.
 */
#include <gtest/gtest.h>

#include <QRect>
#include <ostream>
#include <vector>

#include "app/windowplace.h"

// Found by the test framework beside QRect, for failure messages.
void PrintTo(const QRect& R, std::ostream* Out) {
    *Out << R.x() << ',' << R.y() << ' ' << R.width() << 'x' << R.height();
}

namespace qorvil {
namespace {

TEST(WindowPlace, KeptWhereItFitsOtherwiseMovedAndShrunkOntoTheScreenHoldingMostOfIt) {
    const QRect screen1280(0, 0, 1280, 1024);
    const QRect wide(0, 0, 1920, 1080);
    // Screens directly right and left of the 1920-wide one, for the cases with two monitors.
    const QRect rightOfWide(1920, 0, 1280, 1024);
    const QRect leftOfWide(-1280, 0, 1280, 1024);
    // As an example, the third case puts x 807 plus width 554 at 1361, which is 81 past 1280, so
    // the window is expected at x 726.
    const struct {
        const char* Case;
        std::vector<QRect> Screens;
        QRect Wanted;
        QRect Expected;
    } cases[] = {
        {"fits", {screen1280}, {100, 100, 554, 622}, {100, 100, 554, 622}},
        {"touches every edge", {screen1280}, {0, 0, 1280, 1024}, {0, 0, 1280, 1024}},
        {"the design place, a third off the right",
         {screen1280},
         {807, 260, 554, 622},
         {726, 260, 554, 622}},
        {"off the bottom and the left", {screen1280}, {-100, 900, 554, 622}, {0, 402, 554, 622}},
        {"larger than the screen", {screen1280}, {-50, -50, 2000, 1200}, {0, 0, 1280, 1024}},
        {"higher than the screen only", {screen1280}, {300, 10, 554, 1500}, {300, 0, 554, 1024}},
        {"below a panel at the top", {{0, 30, 1280, 994}}, {100, 0, 554, 622}, {100, 30, 554, 622}},
        {"across two screens side by side",
         {wide, rightOfWide},
         {1700, 100, 554, 622},
         {1700, 100, 554, 622}},
        {"mostly on the second screen, off its bottom",
         {wide, rightOfWide},
         {1800, 600, 554, 622},
         {1920, 402, 554, 622}},
        {"wholly off, nearest the second screen",
         {wide, rightOfWide},
         {3500, 100, 554, 622},
         {2646, 100, 554, 622}},
        {"wholly off, nearest the first screen",
         {wide, rightOfWide},
         {100, -900, 554, 622},
         {100, 0, 554, 622}},
        {"on a screen left of the primary",
         {wide, leftOfWide},
         {-1500, 100, 554, 622},
         {-1280, 100, 554, 622}},
        {"on a monitor that is gone", {wide}, {-1500, 100, 554, 622}, {0, 100, 554, 622}},
        {"no screens", {}, {5000, 5000, 554, 622}, {5000, 5000, 554, 622}},
    };
    for (const auto& c : cases) {
        // Streaming the case name names the failing row, and EXPECT_EQ lets the remaining cases
        // still run.
        EXPECT_EQ(FitOnScreens(c.Wanted, c.Screens), c.Expected) << c.Case;
    }
}

}  // namespace
}  // namespace qorvil
