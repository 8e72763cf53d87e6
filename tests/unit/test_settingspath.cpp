/*
 * Checks where the program looks for its settings file, given its executable path and the user's
 * configuration and home folders. Each case lays out a bin folder with the executable, optionally
 * a share/qorvilscada folder that makes the program count as installed, and optionally a settings
 * file beside the executable, then compares SettingsFilePath with the path expected.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/settingspath.h"
#include "tempfolder.h"

namespace qorvil {
namespace {

namespace fs = std::filesystem;

// A prefix of its own for each case, holding a program's folders as the case lays them out. The
// folders are writable, as /usr/bin is for root.
class SettingsPath : public testing::Test {
protected:
    // Every case starts with Prefix/bin/qorvilscada present; only the share folder and the file
    // beside the program vary.
    void SetUp() override {
        fs::create_directories(Prefix / "bin");
        std::ofstream(Executable()) << "program";
    }

    fs::path Executable() const { return Prefix / "bin" / "qorvilscada"; }
    fs::path BesideProgram() const { return Prefix / "bin" / "qorvilscada.ini"; }
    // A share/qorvilscada folder beside bin is what makes the layout count as installed here.
    void Install() const { fs::create_directories(Prefix / "share" / "qorvilscada"); }

    test::TTempFolder Temp{"settingspath"};
    fs::path Prefix = Temp.Path();
};

TEST_F(SettingsPath, WhereTheProgramKeepsItsSettings) {
    // The configuration folder comes first and the home folder second, as the XDG test below
    // passes them too.
    const TUserFolders user{"/cfg", "/home/op"};
    const fs::path inConfig = "/cfg/qorvilscada/qorvilscada.ini";
    const struct {
        const char* Layout;
        bool Installed;
        bool FileBeside;
        fs::path Expected;  // empty: beside the program
    } cases[] = {
        {"installed, nothing beside it", true, false, inConfig},
        {"installed, a file beside it", true, true, {}},
        {"a copy in a folder of its own", false, false, {}},
        {"a copy with its file", false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Layout);
        // All cases share one prefix, so the previous case's layout is cleared first.
        fs::remove_all(Prefix / "share");
        fs::remove(BesideProgram());
        if (c.Installed) Install();
        if (c.FileBeside) std::ofstream(BesideProgram()) << "[SETUP]\n";
        // Only an installed program with no file beside it uses the configuration folder; an
        // existing file beside the program always wins.
        EXPECT_EQ(SettingsFilePath(Executable(), user),
                  c.Expected.empty() ? BesideProgram() : c.Expected);
    }
}

TEST_F(SettingsPath, TheConfigurationFolderFollowsXdgConfigHomeWhenItIsAbsolute) {
    Install();
    const struct {
        const char* ConfigHome;
        fs::path Expected;
    } cases[] = {
        {"/cfg", "/cfg/qorvilscada/qorvilscada.ini"},
        {"", "/home/op/.config/qorvilscada/qorvilscada.ini"},
        {"relative", "/home/op/.config/qorvilscada/qorvilscada.ini"},
    };
    for (const auto& c : cases) {
        // An empty or relative XDG_CONFIG_HOME is not used; the path falls back to .config under
        // the home folder.
        EXPECT_EQ(SettingsFilePath(Executable(), {c.ConfigHome, "/home/op"}), c.Expected)
            << '"' << c.ConfigHome << '"';
    }
}

}  // namespace
}  // namespace qorvil
