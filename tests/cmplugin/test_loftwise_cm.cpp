// The plug-in as a host drives it: its bundle opened through the plug-in
// model, the module loaded in-process, its menu read back from the command
// records, and its commands run against real FTP servers and recorders.
#include "platform/Alias.h"
#include "platform/BackgroundWork.h"
#include "platform/ContextualMenu.h"
#include "tests/cmplugin/MenuSettings.h"
#include "tests/support/FtpServers.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace testing_support;

// Readable failures.
void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

#define kLogPath (qEnvironmentVariable("XDG_STATE_HOME") + "/Logs/LoftwiseCM.log")

CFUUIDRef Factory() {
    return CFUUIDGetConstantUUIDWithBytes(nullptr, 0xB2, 0x89, 0x32, 0x30, 0xA5, 0xF2, 0x16, 0xD8,
                                          0xAF, 0x17, 0x56, 0x03, 0x93, 0xC2, 0x5B, 0x84);
}

// A command list in the host's --list form: depth-first, two spaces per
// submenu level, identifier ('>' for a submenu), attributes, title.
QStringList Lines(const AEDescList& list, const QString& indent = {}) {
    QStringList lines;
    long count = 0;
    AECountItems(&list, &count);
    for (long i = 1; i <= count; ++i) {
        AEDesc record, submenu, name;
        AEKeyword keyword;
        AEGetNthDesc(&list, i, typeWildCard, &keyword, &record);
        SInt32 id = 0, attributes = 0;
        Size size = 0;
        AEGetParamPtr(&record, keyContextualMenuCommandID, typeSInt32, nullptr, &id, 4, &size);
        AEGetParamPtr(&record, keyContextualMenuAttributes, typeSInt32, nullptr, &attributes, 4,
                      &size);
        AEGetParamDesc(&record, keyContextualMenuName, typeWildCard, &name);
        QByteArray bytes(AEGetDescDataSize(&name), '\0');
        AEGetDescData(&name, bytes.data(), bytes.size());
        const QString title =
            name.descriptorType == typeUnicodeText
                ? QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()),
                                     bytes.size() / 2)
                : "TEXT:" + QString::fromLatin1(bytes);
        const bool isSubmenu =
            AEGetParamDesc(&record, keyContextualMenuSubmenu, typeAEList, &submenu) == noErr;
        lines << indent + (isSubmenu ? ">" : QString::number(id)) + "\t" +
                     QString::number(attributes) + "\t" + title;
        if (isSubmenu) lines << Lines(submenu, indent + "  ");
        for (AEDesc* d : {&record, &submenu, &name})
            AEDisposeDesc(d);
    }
    return lines;
}

QString NewFile(const QString& name, const QByteArray& bytes) {
    const QString path = MakeTempDir("sel") + "/" + name;
    WriteFile(path, bytes);
    return path;
}

enum class Kind { File, Alias, Folder, App, Text };
struct Selected {
    Kind kind;
    QString name;
};

// A selection as the host makes it; the paths of its file-system items.
AEDescList Context(const std::vector<Selected>& items, bool asList, QStringList* paths) {
    AEDescList list;
    AECreateList(nullptr, 0, false, &list);
    for (const Selected& s : items) {
        QString path =
            s.kind == Kind::Text ? QString() : NewFile(s.name, "content of " + s.name.toUtf8());
        if (s.kind == Kind::Folder || s.kind == Kind::App) {
            QFile::remove(path);
            WriteFile(path + (s.kind == Kind::App ? "/Contents/Info.plist" : "/inside.txt"), "x");
        }
        if (paths && !path.isEmpty()) *paths << path;
        FSRef ref;
        FSPathMakeRef(path.toUtf8().constData(), &ref, nullptr);
        QByteArray alias;
        if (s.kind == Kind::Text)
            AEPutPtr(&list, 0, typeChar, s.name.toLatin1().constData(), s.name.size());
        else if (s.kind == Kind::Alias && FSNewAlias(nullptr, &ref, &alias) == noErr)
            AEPutPtr(&list, 0, typeAlias, alias.constData(), alias.size());
        else
            AEPutPtr(&list, 0, typeFSRef, &ref, sizeof ref);
    }
    if (asList) return list;
    AEDesc lone;
    AEGetNthDesc(&list, 1, typeWildCard, nullptr, &lone);
    AEDisposeDesc(&list);
    return lone;
}

class PlugIn : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* key : {"MenuItems", "ShowPreferences", "ShowHelp", "ShowGroupNames",
                                "OpenConsoleLog", "DisplayDirectoryListing"})
            Set(key, std::nullopt);
        Set("OpenConsoleLog", PlistValue::boolean(false));
        QFile::remove(kLogPath);
        ASSERT_TRUE(CFPlugInCreate(nullptr, LOFTWISE_BUNDLES_DIR "/LoftwiseCM.plugin"));
        void* made = CFPlugInInstanceCreate(nullptr, Factory(), kContextualMenuTypeID);
        ASSERT_TRUE(made) << plat::LastPlugInLoadError().toStdString();
        const CFUUIDBytes iid = CFUUIDGetUUIDBytes(kContextualMenuInterfaceID);
        (*static_cast<IUnknownVTbl**>(made))->QueryInterface(made, iid, &m_instance);
        (*static_cast<IUnknownVTbl**>(made))->Release(made);
        ASSERT_TRUE(m_instance);
        m_table = *static_cast<ContextualMenuInterfaceStruct**>(m_instance);
    }
    void TearDown() override {
        if (m_instance) {
            EXPECT_EQ(m_table->Release(m_instance), 0u);
        }
        EXPECT_EQ(plat::PlugInInstanceCount(Factory()), 0);
        plat::WaitForBackgroundWork(-1);
    }
    QStringList Examine(const AEDesc& context) {
        AEDescList commands;
        AECreateList(nullptr, 0, false, &commands);
        EXPECT_EQ(m_table->ExamineContext(m_instance, &context, &commands), noErr);
        const QStringList lines = Lines(commands);
        AEDisposeDesc(&commands);
        return lines;
    }
    // Builds the menu on the selection, chooses the command, as the host does.
    void Choose(AEDesc context, SInt32 command) {
        Examine(context);
        EXPECT_EQ(m_table->HandleSelection(m_instance, &context, command), noErr);
        m_table->PostMenuCleanup(m_instance);
        AEDisposeDesc(&context);
    }
    void* m_instance = nullptr;
    ContextualMenuInterfaceStruct* m_table = nullptr;
};

const QStringList kFixed{"  0\t64\t", "  1010\t0\tConsole Log...", "  1008\t0\tPreferences...",
                         "  1009\t0\tHelp..."};
const QString kSubmenu = ">\t0\tTEXT:LoftwiseCM";
const PlistValue kExample =
    Root({Group("G", {Item("A", "ftp://u:p@h/a"), Item("B", "ftp://u:p@h/b")}),
          Item("C", "http://example.com/")});

struct MenuCase {
    const char* name;
    std::vector<std::pair<const char*, PlistValue>> settings;
    std::vector<Selected> selection;
    bool asList;
    QStringList expected; // after the separator the Finder's menu gets
};

TEST_F(PlugIn, MenusFollowTheSettingsAndTheSelection) {
    const std::vector<Selected> file{{Kind::File, "f.txt"}};
    const MenuCase cases[] = {
        {"example tree",
         {{"MenuItems", kExample}},
         file,
         true,
         QStringList{kSubmenu, "  0\t128\tG", "  2002\t0\tA", "  2003\t0\tB", "  2004\t0\tC"} +
             kFixed},
        {"group names off",
         {{"MenuItems", kExample}, {"ShowGroupNames", PlistValue::boolean(false)}},
         {{Kind::Alias, "f.txt"}, {Kind::Text, "other"}},
         true,
         QStringList{kSubmenu, "  2002\t0\tA", "  2003\t0\tB", "  2004\t0\tC"} + kFixed},
        {"nothing stored", {}, file, false, QStringList{kSubmenu} + kFixed},
        {"not a dictionary",
         {{"MenuItems", PlistArray{Item("X", "http://x/")}}},
         file,
         true,
         QStringList{kSubmenu} + kFixed},
        {"first entry an item, empty group",
         {{"MenuItems", Root({Item("X", "ftp://u:p@h/"), Group("E", {}), Item("Y", "file:///")})}},
         file,
         true,
         QStringList{kSubmenu, "  2001\t0\tX", "  0\t128\tE", "  2003\t0\tY"} + kFixed},
        {"wrong shapes skipped",
         {{"MenuItems",
           Root({PlistValue("bare"), PlistValue::integer(4), PlistArray{PlistValue("Solo")},
                 PlistArray{PlistValue("N"), PlistValue::integer(7)},
                 PlistDictionary{{"Entries", PlistArray{Item("Hidden", "http://h/")}}},
                 Item("Ok", "http://ok/"),
                 PlistDictionary{{"Group", PlistValue("Odd")}, {"Entries", PlistValue("x")}}})}},
         file,
         true,
         QStringList{kSubmenu, "  2001\t0\tOk", "  0\t128\tOdd"} + kFixed},
        {"switches",
         {{"ShowPreferences", PlistValue::boolean(false)}, {"ShowHelp", PlistValue("no")}},
         file,
         true,
         QStringList{kSubmenu, "  0\t64\t", "  1010\t0\tConsole Log...", "  1009\t0\tHelp..."}},
        {"text selection", {{"MenuItems", kExample}}, {{Kind::Text, "words"}}, false, {}},
        {"first item not a file", {}, {{Kind::Text, "t"}, {Kind::File, "f"}}, true, {}},
        {"empty selection", {}, {}, true, {}},
    };
    for (const MenuCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : c.settings)
            Set(key, value);
        AEDesc context = Context(c.selection, c.asList, nullptr);
        EXPECT_EQ(Examine(context), QStringList{"0\t64\t"} + c.expected);
        AEDisposeDesc(&context);
        for (const auto& [key, value] : c.settings)
            Set(key, std::nullopt);
    }
}

TEST_F(PlugIn, InterfacesCountReferencesAndTheFactoryMakesOneType) {
    auto* unknown = static_cast<IUnknownVTbl*>(static_cast<void*>(m_table));
    const struct {
        CFUUIDRef iid;
        HRESULT result;
        ULONG countAfter; // seen through one more AddRef
    } asks[] = {{IUnknownUUID, S_OK, 3},
                {kContextualMenuInterfaceID, S_OK, 5},
                {kContextualMenuTypeID, HRESULT(0x80000004), 6}};
    for (const auto& ask : asks) {
        void* got = &got;
        EXPECT_EQ(unknown->QueryInterface(m_instance, CFUUIDGetUUIDBytes(ask.iid), &got),
                  ask.result);
        EXPECT_EQ(got, ask.result == S_OK ? m_instance : nullptr);
        EXPECT_EQ(unknown->AddRef(m_instance), ask.countAfter);
    }
    for (ULONG count = 5; count >= 1; --count)
        EXPECT_EQ(unknown->Release(m_instance), count);
    EXPECT_EQ(plat::PlugInInstanceCount(Factory()), 1);

    EXPECT_EQ(CFPlugInInstanceCreate(nullptr, Factory(), IUnknownUUID), nullptr);
    EXPECT_EQ(plat::PlugInInstanceCount(Factory()), 1);
    EXPECT_EQ(unknown->Release(m_instance), 0u);
    m_instance = nullptr;
    EXPECT_EQ(plat::PlugInInstanceCount(Factory()), 0);
    const QStringList framing = QString::fromUtf8(ReadFile(kLogPath)).split('\n');
    EXPECT_TRUE(framing.value(0).startsWith("LoftwiseCM starting logging at "));
    EXPECT_TRUE(framing.value(1).startsWith("LoftwiseCM stopping logging at "));
}

// Each row builds a new menu: the chosen identifier finds that menu's URL.
TEST_F(PlugIn, ItemsActOnTheirScheme) {
    const QString file = NewFile("doc.txt", "d");
    const quint16 closed = UnusedPort();
    const struct {
        QString url;
        QString opened; // empty: nothing
        bool uploads;
    } cases[] = {
        {"http://example.com/page", "http://example.com/page", false},
        {"file://" + file, file, false},
        {QString("FTP://u:p@127.0.0.1:%1/in").arg(closed), {}, true},
        {"https://example.com/", {}, false},
        {"afp://server/share", {}, false},
        // Any script: the address goes out percent-encoded as UTF-8.
        {QString::fromUtf8("http://example.com/\u4e2d"), "http://example.com/%E4%B8%AD", false},
        {"relative/path", {}, false},
        {"???", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        QFile::resize(kLogPath, 0);
        OpenerRecorder opener;
        Set("MenuItems", Root({Item("Go", c.url)}));
        Choose(Context({{Kind::File, "f"}}, true, nullptr), 2001);
        EXPECT_EQ(opener.OpenedAfterQuietTime(),
                  c.opened.isEmpty() ? QStringList() : QStringList{c.opened});
        EXPECT_EQ(LogEntries(kLogPath).contains("Uploading 1 files."), c.uploads);
    }
}

TEST_F(PlugIn, FixedCommandsAndStrayIdentifiers) {
    const QString bin = MakeTempDir("bin"), record = bin + "/settings.txt";
    WriteFile(bin + "/loftwise-settings", "#!/bin/sh\necho \"$@\" >> '" + record.toUtf8() + "'\n");
    QFile::setPermissions(bin + "/loftwise-settings", QFile::ReadOwner | QFile::ExeOwner);
    ScopedEnv path("PATH", (bin + ":" + qEnvironmentVariable("PATH")).toUtf8().constData());
    Set("MenuItems", kExample);
    const struct {
        SInt32 command;
        const char* site;
        QStringList opened;
    } cases[] = {
        {1009,
         "http://127.0.0.1:8080/site/",
         {"http://127.0.0.1:8080/site/Loftwise/Loftwise.html"}},
        {1009, nullptr, {"http://www.brisk-alder.com/Loftwise/Loftwise.html"}},
        {1010, nullptr, {kLogPath}},
        {1008, nullptr, {}},
        {2001, nullptr, {}}, // the group G
        {2999, nullptr, {}},
        {0, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        OpenerRecorder opener;
        ScopedEnv site("LOFTWISE_WEB_SITE", c.site);
        Choose(Context({{Kind::File, "f"}}, true, nullptr), c.command);
        EXPECT_EQ(opener.OpenedAfterQuietTime(), c.opened);
    }
    EXPECT_EQ(WaitForRecord(record, 1), QStringList{"--pane com.brisk-alder.LoftwiseCM"});
    EXPECT_TRUE(LogEntries(kLogPath).isEmpty());
    Set("MenuItems", std::nullopt);
    OpenerRecorder opener;
    Choose(Context({{Kind::File, "f"}}, true, nullptr), 2001);
    EXPECT_TRUE(opener.OpenedAfterQuietTime().isEmpty());
}

// What is left in the folder where selected folders are zipped.
QStringList ArchivesLeft() {
    return QDir(qEnvironmentVariable("TMPDIR") +
                QStringLiteral("/TemporaryItems-%1/Loftwise").arg(getuid()))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

struct UploadCase {
    const char* name;
    std::vector<Selected> selection;
    bool asList;
    QStringList lines;   // the plug-in's own lines, between the hyphen lines
    QStringList arrived; // names on the server
};

TEST_F(PlugIn, SelectionsUploadItemByItem) {
    Set("DisplayDirectoryListing", PlistValue::boolean(false));
    const UploadCase cases[] = {
        {"three files",
         {{Kind::File, "one.txt"}, {Kind::Alias, "two.txt"}, {Kind::File, "three.txt"}},
         true,
         {"Uploading 3 files.", "Processing file 1.", "Uploaded file 1.", "Processing file 2.",
          "Uploaded file 2.", "Processing file 3.", "Uploaded file 3."},
         {"one.txt", "two.txt", "three.txt"}},
        {"a folder",
         {{Kind::Folder, "Photos"}},
         true,
         {"Uploading 1 files.", "Processing file 1.", "Zipping folder...", "Uploaded file 1."},
         {"Photos.zip"}},
        {"an application",
         {{Kind::App, "Tool.app"}},
         true,
         {"Uploading 1 files.", "Processing file 1.", "Zipping folder...", "Uploaded file 1."},
         {"Tool.app.zip"}},
        {"a mix",
         {{Kind::File, "m.txt"}, {Kind::Folder, "Dir"}, {Kind::Text, "words"}},
         true,
         {"Uploading 3 files.", "Processing file 1.", "Uploaded file 1.", "Processing file 2.",
          "Zipping folder...", "Uploaded file 2.", "Processing file 3.",
          "An error occurred: -1700."},
         {"m.txt", "Dir.zip"}},
        {"a lone item",
         {{Kind::File, "lone.txt"}},
         false,
         {"Uploading 1 files.", "Processing file 1.", "Uploaded file 1."},
         {"lone.txt"}},
    };
    auto server = StartPyftpdlib();
    ASSERT_TRUE(server && server->isRunning());
    for (const UploadCase& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::resize(kLogPath, 0);
        QDir(server->home()).removeRecursively();
        QDir().mkpath(server->home() + "/in");
        QUrl url = server->url("/in");
        url.setUserName(server->user());
        url.setPassword(server->password());
        Set("MenuItems", Root({Item("Up", url.toString())}));
        QStringList paths;
        Choose(Context(c.selection, c.asList, &paths), 2001);
        const QStringList own = LogEntries(kLogPath).filter(QRegularExpression(
            "^(-{29}|Uploading \\d+ files\\.|Processing file|Uploaded file|Zipping|An error)"));
        EXPECT_EQ(own, QStringList{QString(29, '-')} + c.lines + QStringList{QString(29, '-')});
        QStringList arrived = c.arrived;
        arrived.sort();
        EXPECT_EQ(QDir(server->home() + "/in").entryList(QDir::Files, QDir::Name), arrived);
        for (const QString& p : paths)
            if (QFileInfo(p).isFile()) {
                EXPECT_EQ(ReadFile(server->home() + "/in/" + QFileInfo(p).fileName()), ReadFile(p));
            }
        for (const QString& zip : c.arrived.filter(".zip"))
            EXPECT_TRUE(ReadFile(server->home() + "/in/" + zip).startsWith("PK\x03\x04"));
        EXPECT_EQ(ArchivesLeft(), QStringList());
    }
    // An archive whose upload failed is removed as well, and the failure is
    // no upload.
    QFile::resize(kLogPath, 0);
    Set("MenuItems",
        Root({Item("Up", QStringLiteral("ftp://u:p@127.0.0.1:%1/in").arg(UnusedPort()))}));
    Choose(Context({{Kind::Folder, "Photos"}}, true, nullptr), 2001);
    EXPECT_EQ(ArchivesLeft(), QStringList());
    EXPECT_TRUE(LogEntries(kLogPath).filter("Uploaded file").isEmpty());
    EXPECT_TRUE(LogEntries(kLogPath).contains("File 1 was not sent: Connection refused"))
        << LogEntries(kLogPath).join('|').toStdString();

    // A refused password is tried once: the later files say so without a
    // connection of their own.
    {
        FaultFtpServer refusing;
        ASSERT_TRUE(refusing.isRunning());
        QFile::resize(kLogPath, 0);
        Set("MenuItems", Root({Item("Up", QStringLiteral("ftp://%1:wrong@127.0.0.1:%2/")
                                              .arg(refusing.user())
                                              .arg(refusing.port()))}));
        Choose(Context({{Kind::File, "a.txt"}, {Kind::File, "b.txt"}, {Kind::File, "c.txt"}}, true,
                       nullptr),
               2001);
        const QStringList log = LogEntries(kLogPath);
        EXPECT_EQ(log.filter(QRegularExpression("^File [123] was not sent: Check your username "
                                                "or password\\. \\(Server error code: 530\\)"))
                      .size(),
                  3)
            << log.join('|').toStdString();
        EXPECT_TRUE(log.filter("Uploaded file").isEmpty());
        EXPECT_EQ(refusing.connectionCount(), 1);
    }

    // A folder outside Mac Roman, stored as the pane stores it: unencoded.
    QFile::resize(kLogPath, 0);
    const QString folder = QString::fromUtf8("Zdj\u0119cia");
    QDir().mkpath(server->home() + "/" + folder);
    Set("MenuItems", Root({Item("Up", QStringLiteral("ftp://%1:%2@127.0.0.1:%3/%4")
                                          .arg(server->user(), server->password())
                                          .arg(server->port())
                                          .arg(folder))}));
    QStringList paths;
    Choose(Context({{Kind::File, "z.txt"}}, true, &paths), 2001);
    EXPECT_EQ(QDir(server->home() + "/" + folder).entryList(QDir::Files), QStringList{"z.txt"})
        << LogEntries(kLogPath).join('|').toStdString();
}

// The listing after an upload runs on after the command returned; the host
// can wait for it. OpenConsoleLog opens the log as the upload starts.
TEST_F(PlugIn, TheListingAfterAnUploadIsBackgroundWork) {
    FaultFtpServer server(
        QJsonObject{{"list_fragments", QJsonArray{"-rw-r--r--   1 o g  1 Jan 01  2024 a", "\r\n"}},
                    {"list_delay", 1.0}});
    ASSERT_TRUE(server.isRunning());
    QUrl url = server.url("/");
    url.setUserName(server.user());
    url.setPassword(server.password());
    Set("MenuItems", Root({Item("Up", url.toString())}));
    for (bool listing : {false, true}) {
        SCOPED_TRACE(listing);
        OpenerRecorder opener;
        Set("OpenConsoleLog", PlistValue::boolean(listing));
        Set("DisplayDirectoryListing", PlistValue::boolean(listing));
        QFile::resize(kLogPath, 0);
        Choose(Context({{Kind::File, "l.txt"}}, true, nullptr), 2001);
        EXPECT_EQ(plat::WaitForBackgroundWork(0), !listing);
        EXPECT_TRUE(plat::WaitForBackgroundWork(kWaitCeilingMs));
        EXPECT_EQ(LogEntries(kLogPath).contains("Listing complete"), listing);
        EXPECT_EQ(opener.OpenedAfterQuietTime(), listing ? QStringList{kLogPath} : QStringList());
    }
}

} // namespace
