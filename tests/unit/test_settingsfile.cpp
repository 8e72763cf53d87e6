/*
 * Checks the settings-file reader and writer against real files in a temporary folder: how a
 * settings path is built from an executable path, how sections and keys are found, how strings,
 * integers and booleans are parsed, and how a save rewrites only the touched line while keeping
 * comments, line ends, a byte order mark, permissions and symbolic links. Each fixture test writes
 * raw bytes with WriteFile, builds a TSettingsFile over Path, calls its read or write methods, and
 * compares FileText or FolderEntries with the bytes expected. Failed saves are checked through the
 * exception message that MessageOf returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/settingsfile.h"
#include "common/exceptions.h"
#include "messageof.h"
#include "tempfolder.h"

namespace qorvil {
namespace {

namespace fs = std::filesystem;
using test::MessageOf;

// A folder of its own for each test, removed afterwards.
class SettingsFile : public testing::Test {
protected:
    // Path lies inside the test's own folder, so no test sees another's file; it stays only a
    // string until WriteFile or a save creates it.
    void SetUp() override { Path = (Folder / "qorvilscada.ini").string(); }

    // Binary mode writes the bytes exactly as given, so CR, CR LF and a byte order mark reach the
    // file unchanged; the temporary stream is closed at the end of the statement, before the next
    // step opens the file.
    void WriteFile(const std::string& Text) { std::ofstream(Path, std::ios::binary) << Text; }
    // Reads the whole file back byte for byte, so comparisons cover every line end and the byte
    // order mark.
    std::string FileText() const {
        std::ifstream in(Path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Lists every name in the folder, which shows whether a save left another file behind.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Temp must stay declared before Folder: members are initialised in declaration order, and
    // Folder is taken from Temp.
    test::TTempFolder Temp{"settings"};
    fs::path Folder = Temp.Path();
    std::string Path;
};

// Only the file name's extension is replaced or added: a dot in a folder name is left alone, a
// leading dot as in .hidden is not taken for an extension, and of app.tar.gz only .gz is replaced.
TEST(SettingsFilePath, ReplacesOrAppendsTheExtensionOfTheFileName) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/opt/q/qorvilscada", "/opt/q/qorvilscada.ini"},
        {"/opt/q/app.exe", "/opt/q/app.ini"},
        {"/opt/q/app.tar.gz", "/opt/q/app.tar.ini"},
        {"/opt/q.d/qorvilscada", "/opt/q.d/qorvilscada.ini"},
        {"/opt/q/.hidden", "/opt/q/.hidden.ini"},
        {"/opt/q/app.", "/opt/q/app.ini"},
        {"qorvilscada", "qorvilscada.ini"},
        {"./app.bin", "./app.ini"},
    };
    for (const auto& [exe, ini] : cases) {
        EXPECT_EQ(TSettingsFile::PathForExecutable(exe), ini) << exe;
    }
}

TEST_F(SettingsFile, MissingFileReadsDefaultsAndIsNotCreated) {
    const TSettingsFile settings(Path);
    EXPECT_EQ(settings.ReadString("SETUP", "HTML", "app.html"), "app.html");
    EXPECT_EQ(settings.ReadInteger("SETUP", "MODBUS_ID", 247), 247);
    EXPECT_TRUE(settings.ReadBool("SETUP", "DEV", true));
    // Reading alone never creates the file.
    EXPECT_FALSE(fs::exists(Path));
}

TEST_F(SettingsFile, UnreadableFileReadsDefaults) {
    // Opening a folder as the file fails, and that must read as a missing file rather than throw.
    fs::create_directory(Path);  // a folder where the file should be
    const TSettingsFile settings(Path);
    EXPECT_EQ(settings.ReadInteger("SETUP", "BAUD", 57600), 57600);
}

TEST_F(SettingsFile, NamesMatchWithoutCaseAndBlanksAreNotPartOfKeysOrValues) {
    // APP_CAPTIOn matches APP_CAPTION without case; blanks around key and value are dropped while
    // the double blank inside the value stays; the header [ SETUP ] is trimmed and joins the first
    // [setup], so COMPORT is found as COM3 and the COM9 of [OTHER] is not; top=1 lies before any
    // header and the line without = is skipped.
    WriteFile(
        "top=1\n"
        "; APP_CAPTION=commented out\n"
        "[setup]\n"
        "  APP_CAPTION  =  Plant  View  \n"
        "html=/tmp/x.html\n"
        "EMPTY=\n"
        "no equals sign\n"
        "[OTHER]\n"
        "COMPORT=COM9\n"
        "[ SETUP ]\n"
        "COMPORT=COM3\n"
        "HTML=second\n");
    const TSettingsFile settings(Path);
    EXPECT_EQ(settings.ReadString("SETUP", "APP_CAPTIOn", "x"), "Plant  View");
    EXPECT_EQ(settings.ReadString("Setup", "HTML", "x"), "/tmp/x.html") << "the first one wins";
    // A key with nothing after = exists and reads as empty text, not as the default.
    EXPECT_EQ(settings.ReadString("SETUP", "EMPTY", "x"), "");
    EXPECT_EQ(settings.ReadString("SETUP", "COMPORT", "x"), "COM3");
    EXPECT_EQ(settings.ReadString("SETUP", "top", "x"), "x") << "keys before any section";
    EXPECT_EQ(settings.ReadString("SETUP", "no equals sign", "x"), "x");
    EXPECT_EQ(settings.ReadString("MISSING", "COMPORT", "x"), "x");
}

// Each header in file order with its own lines only: two devices of one name stay apart, while
// a repeated [SETUP] still reads as one section.
TEST_F(SettingsFile, SectionsListEveryHeaderWithItsOwnKeys) {
    // top=1 comes before the first header and forms no section, so the four headers give exactly
    // four sections.
    WriteFile(
        "top=1\n"
        "[SETUP]\nHTML=a.html\n"
        "[DEVICE boiler]\nCOMDEV=TCP\n"
        "[setup]\nHTML=b.html\nDEV=1\n"
        "[device  BOILER]\nCOMDEV=RTU\nMODBUS_ID=3\n");
    const TSettingsFile settings(Path);
    const std::vector<TSettingsSection> sections = settings.Sections();
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[1].Name(), "DEVICE boiler");
    // MODBUS_ID belongs only to the second boiler header, so the first section does not see it
    // although the names match without case.
    EXPECT_EQ(sections[1].ReadString("MODBUS_ID", "none"), "none");
    EXPECT_EQ(sections[3].Name(), "device  BOILER");
    EXPECT_EQ(sections[3].ReadString("comdev", ""), "RTU");
    // Section merges every header of that name, matched without case: HTML comes from the first
    // [SETUP], DEV from the [setup] further down.
    const TSettingsSection setup = settings.Section("Setup");
    EXPECT_EQ(setup.Name(), "SETUP") << "as its first header spells it";
    EXPECT_EQ(setup.ReadString("HTML", ""), "a.html");
    EXPECT_TRUE(setup.ReadBool("DEV", false));
}

TEST_F(SettingsFile, IntegerKeysTakeOnlyDecimal32BitIntegers) {
    // Blanks around the number and a leading + are accepted; hex, a fraction, trailing text, an
    // empty value and 2147483648, one past the largest int32, give the default 99, while
    // -2147483648 is the smallest value that still fits.
    const std::vector<std::pair<std::string, int32_t>> cases{
        {"260", 260},       {" -12 ", -12},
        {"+7", 7},          {"abc", 99},
        {"12abc", 99},      {"", 99},
        {"1.5", 99},        {"0x10", 99},
        {"2147483648", 99}, {"-2147483648", -2147483647 - 1},
    };
    for (const auto& [text, value] : cases) {
        // Each case rewrites the file and reads it through a fresh TSettingsFile, so no case sees
        // the text of the one before.
        WriteFile("[SETUP]\nPOS_TOP=" + text + "\n");
        EXPECT_EQ(TSettingsFile(Path).ReadInteger("SETUP", "POS_TOP", 99), value) << text;
    }
}

TEST_F(SettingsFile, BooleanKeysAreTrueExactlyForALeading1) {
    struct TCase {
        const char* Line;
        bool Default;
        bool Value;
    };
    // Only the first character decides: DEV=10 and DEV=1abc are true, DEV=true and DEV=2 are false
    // whatever the default, and an empty value or a missing key gives the default.
    const std::vector<TCase> cases{
        {"DEV=1", false, true}, {"DEV=10", false, true},   {"DEV=1abc", false, true},
        {"DEV=0", true, false}, {"DEV=true", true, false}, {"DEV=2", true, false},
        {"DEV=", true, true},   {"DEV=", false, false},    {"OTHER=1", true, true},
    };
    for (const TCase& c : cases) {
        WriteFile(std::string("[SETUP]\n") + c.Line + "\n");
        EXPECT_EQ(TSettingsFile(Path).ReadBool("SETUP", "DEV", c.Default), c.Value)
            << c.Line << " default " << c.Default;
    }
}

TEST_F(SettingsFile, WritingKeepsEveryOtherLineInPlace) {
    WriteFile(
        "; written by hand\n"
        "[SETUP]\n"
        "html = page.html\n"
        "Pos_Top=1\n"
        "\n"
        "[OTHER]\n"
        "# a comment\n"
        "X=1\n");
    TSettingsFile settings(Path);
    // POS_TOP matches Pos_Top without case, so that line is rewritten in place and keeps its own
    // spelling; COMDEV is new to SETUP and goes after its last key line, before the blank line;
    // [NEW] with its key is appended at the end of the file.
    settings.WriteInteger("SETUP", "POS_TOP", 260);
    settings.WriteString("setup", "COMDEV", "TCP");
    settings.WriteString("NEW", "KEY", "v");
    EXPECT_EQ(FileText(),
              "; written by hand\n"
              "[SETUP]\n"
              "html = page.html\n"
              "Pos_Top=260\n"
              "COMDEV=TCP\n"
              "\n"
              "[OTHER]\n"
              "# a comment\n"
              "X=1\n"
              "[NEW]\n"
              "KEY=v\n");
    // Reads after the writes see the new values without reopening the file.
    EXPECT_EQ(settings.ReadInteger("SETUP", "POS_TOP", 0), 260);
    EXPECT_EQ(settings.ReadString("NEW", "KEY", ""), "v");
}

TEST_F(SettingsFile, WritingCreatesAMissingFileAndLeavesNoTemporaryFile) {
    TSettingsFile settings(Path);
    // The first write creates the file with its section; the second adds a line to it.
    settings.WriteString("SETUP", "COMDEV", "RTU");
    settings.WriteInteger("SETUP", "MODBUS_IP_PORT", 502);
    EXPECT_EQ(FileText(), "[SETUP]\nCOMDEV=RTU\nMODBUS_IP_PORT=502\n");
    // Only the settings file remains in the folder after both saves.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"qorvilscada.ini"});
    EXPECT_EQ(TSettingsFile(Path).ReadString("SETUP", "COMDEV", ""), "RTU");
}

TEST_F(SettingsFile, WritingKeepsLineEndsByteOrderMarkAndPermissions) {
    // The file starts with a UTF-8 byte order mark and uses CR LF; the read that follows shows the
    // header is still found behind the mark.
    WriteFile("\xEF\xBB\xBF[SETUP]\r\nHTML=a.html\r\n");
    ::chmod(Path.c_str(), 0640);
    TSettingsFile settings(Path);
    EXPECT_EQ(settings.ReadString("SETUP", "HTML", ""), "a.html");
    settings.WriteString("SETUP", "COMDEV", "TCP");
    // The new line ends in CR LF like the others, and the byte order mark stays first.
    EXPECT_EQ(FileText(), "\xEF\xBB\xBF[SETUP]\r\nHTML=a.html\r\nCOMDEV=TCP\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(Path.c_str(), &info), 0);
    // Masking with 07777 compares the permission, set-user, set-group and sticky bits but not the
    // file type bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Every line keeps the line end it was read with, however often the file is written: a CR that
// ends a line's text in a file of LF lines is not taken for part of a CR LF, and a file without
// a line break does not become one of CR LF lines. New lines end as most lines of the file do.
TEST_F(SettingsFile, EveryWriteKeepsTheLineEndsOfTheOtherLines) {
    struct TCase {
        const char* Name;
        const char* Before;
        const char* Key;
        const char* After;
    };
    // In the mostly CR LF case two of three lines end in CR LF and one in LF, so the added COMDEV
    // line gets CR LF; in the changed-line case COMDEV keeps its own LF although the file's other
    // lines end in CR LF.
    const std::vector<TCase> cases{
        {"a line of an LF file whose text ends in CR", "[SETUP]\nHTML=a.html\r\r\nDEV=1\n",
         "COMDEV", "[SETUP]\nHTML=a.html\r\r\nDEV=1\nCOMDEV=TCP\n"},
        {"the only line ends in two CRs", "[SETUP]\r\r", "COMDEV", "[SETUP]\r\r\nCOMDEV=TCP\n"},
        {"no line end after the last line", "[SETUP]\nHTML=a.html", "COMDEV",
         "[SETUP]\nHTML=a.html\nCOMDEV=TCP\n"},
        {"a changed line keeps its own line end", "[SETUP]\r\nCOMDEV=RTU\nDEV=0\r\n", "COMDEV",
         "[SETUP]\r\nCOMDEV=TCP\nDEV=0\r\n"},
        {"mostly CR LF", "[SETUP]\r\nHTML=a.html\nDEV=0\r\n", "COMDEV",
         "[SETUP]\r\nHTML=a.html\nDEV=0\r\nCOMDEV=TCP\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFile(c.Before);
        TSettingsFile settings(Path);
        settings.WriteString("SETUP", c.Key, "TCP");
        EXPECT_EQ(FileText(), c.After);
        // The same value written again must give the same bytes, so the line ends chosen on the
        // first save must be read back as they were written.
        settings.WriteString("SETUP", c.Key, "TCP");
        EXPECT_EQ(FileText(), c.After) << "written twice";
        EXPECT_EQ(TSettingsFile(Path).ReadString("SETUP", c.Key, ""), "TCP");
    }
}

// Names are stored without the blanks around them and looked up the same way, so that writing
// the same key again changes its line instead of adding a section.
TEST_F(SettingsFile, NamesWithBlanksAroundThemAreTheNamesWithout) {
    // Once from an empty file and once from one that already holds the section and key; both must
    // end as the same two lines.
    for (const char* before : {"", "[SETUP]\nCOMDEV=RTU\n"}) {
        SCOPED_TRACE(before);
        WriteFile(before);
        TSettingsFile settings(Path);
        settings.WriteString(" SETUP ", "\tCOMDEV ", "TCP");
        // The repeated write finds the trimmed names it stored and replaces the line instead of
        // adding a second [SETUP].
        settings.WriteString(" SETUP ", "\tCOMDEV ", "TCP");
        EXPECT_EQ(FileText(), "[SETUP]\nCOMDEV=TCP\n");
        EXPECT_EQ(settings.ReadString(" setup", "comdev\t", ""), "TCP");
    }
}

TEST_F(SettingsFile, WritingKeepsWhatOthersChangedSinceReading) {
    WriteFile("[SETUP]\nHTML=a.html\n");
    TSettingsFile settings(Path);
    // The file changes on disk after settings has read it.
    WriteFile("[SETUP]\nHTML=edited.html\n");
    // The save starts from the file as it is now, so the outside edit survives and the new key is
    // added to it.
    settings.WriteString("SETUP", "COMDEV", "TCP");
    EXPECT_EQ(FileText(), "[SETUP]\nHTML=edited.html\nCOMDEV=TCP\n");
    // The values read afterwards follow the file as it was read for the save.
    EXPECT_EQ(settings.ReadString("SETUP", "HTML", ""), "edited.html");
}

TEST_F(SettingsFile, WritingThroughASymbolicLinkReplacesItsTarget) {
    const std::string target = (Folder / "real.ini").string();
    std::ofstream(target) << "[SETUP]\nHTML=a.html\n";
    // Path becomes a link to real.ini.
    fs::create_symlink(target, Path);
    TSettingsFile(Path).WriteString("SETUP", "COMDEV", "TCP");
    // The save leaves the link as a link and changes the target's content, which FileText reads
    // through the link.
    EXPECT_TRUE(fs::is_symlink(Path));
    EXPECT_EQ(FileText(), "[SETUP]\nHTML=a.html\nCOMDEV=TCP\n");
}

TEST_F(SettingsFile, AFailedSaveNamesTheFileAndTheErrorAndChangesNothing) {
    // The folder gone does not exist, so the file cannot be created.
    const std::string missingFolder = (Folder / "gone" / "app.ini").string();
    TSettingsFile settings(missingFolder);
    EXPECT_EQ(MessageOf([&] { settings.WriteString("SETUP", "COMDEV", "TCP"); }),
              "Cannot save the settings file \"" + missingFolder + "\": No such file or directory");
    // A failed save leaves the values in memory as they were.
    EXPECT_EQ(settings.ReadString("SETUP", "COMDEV", "none"), "none");
}

TEST_F(SettingsFile, AFileThatCannotBeReadIsNotReplaced) {
    // A folder in place of the file cannot be read, so the save throws instead of replacing it.
    fs::create_directory(Path);
    TSettingsFile settings(Path);
    EXPECT_EQ(MessageOf([&] { settings.WriteString("SETUP", "COMDEV", "TCP"); }),
              "Cannot save the settings file \"" + Path + "\": Is a directory");
    EXPECT_TRUE(fs::is_directory(Path));
}

TEST_F(SettingsFile, TextThatCannotStayInItsLineIsRefused) {
    WriteFile("[SETUP]\nCOMDEV=RTU\n");
    TSettingsFile settings(Path);
    struct TCase {
        const char* Section;
        const char* Key;
        const char* Value;
        const char* Refused;
    };
    // Each text would break the line format if stored: a line break or CR in a value starts a new
    // line, = in a key splits it, a blank key is no key, a key starting with ; or [ would read as
    // a comment or a header, ] in a section name ends the header early, and an empty section name
    // is refused too.
    const std::vector<TCase> cases{
        {"SETUP", "COMDEV", "TCP\n[SETUP]", "TCP\n[SETUP]"},
        {"SETUP", "COMDEV", "a\rb", "a\rb"},
        {"SETUP", "A=B", "v", "A=B"},
        {"SETUP", " ", "v", " "},
        {"SETUP", ";X", "v", ";X"},
        {"SETUP", "[X]", "v", "[X]"},
        {"SET]UP", "K", "v", "SET]UP"},
        {"", "K", "v", ""},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(MessageOf([&] { settings.WriteString(c.Section, c.Key, c.Value); }),
                  std::string("The settings file cannot store the text \"") + c.Refused + "\"");
    }
    // None of the refused writes touched the file.
    EXPECT_EQ(FileText(), "[SETUP]\nCOMDEV=RTU\n");
}

}  // namespace
}  // namespace qorvil
