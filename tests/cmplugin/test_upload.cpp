// The plug-in's transfers end to end against real FTP servers and the fault
// server: what arrives on the server and what LoftwiseCM.log says, with the
// destination given as a menu item's ftp URL and the switches set in the
// plug-in's settings domain as the pane would.
#include "cmplugin/PluginLog.h"
#include "cmplugin/PluginTransfers.h"
#include "cmplugin/Utils.h"
#include "platform/Files.h"
#include "platform/Preferences.h"
#include "tests/support/FtpServers.h"
#include "tests/support/TestSupport.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

const QString kDomain = QString::fromLatin1(kLoftwiseCMIdentifier);

QString LogPath() {
    return qEnvironmentVariable("XDG_STATE_HOME") + "/Logs/LoftwiseCM.log";
}

QStringList LogLines() {
    return LogEntries(LogPath());
}
std::string Dump(const QStringList& lines) {
    return lines.join("\n|").toStdString();
}

void SetSwitch(const char* key, std::optional<PlistValue> value) {
    CFPreferencesSetAppValue(QString::fromLatin1(key), value, kDomain);
    ASSERT_TRUE(CFPreferencesAppSynchronize(kDomain));
}

// The first lines of an upload: the date text, then the name.
void ExpectUploadingLine(const QStringList& lines, int at, const QString& name) {
    ASSERT_LT(at + 1, lines.size());
    EXPECT_TRUE(lines[at].contains(QString::number(QDate::currentDate().year())))
        << lines[at].toStdString();
    EXPECT_EQ(lines[at + 1], "Uploading File: " + name);
}

// An item URL as the pane stores it: ftp://user:password@host:port/path.
QUrl ItemURL(quint16 port, const QString& user, const QString& password,
             const QString& encodedPath) {
    QUrl url(QStringLiteral("ftp://127.0.0.1:%1%2").arg(port).arg(encodedPath), QUrl::StrictMode);
    url.setUserName(user);
    url.setPassword(password);
    return url;
}

TransferOutcome Upload(const QString& path, const QUrl& destination) {
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(path.toUtf8().constData(), &ref, nullptr), noErr) << path.toStdString();
    return UploadItem(&ref, ItemDestination(destination));
}

// A fresh log per test; the log is not opened in a viewer and no listing
// follows an upload unless the test asks.
class PluginTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        StopLogging();
        QFile::remove(LogPath());
        SetSwitch("OpenConsoleLog", PlistValue::boolean(false));
        SetSwitch("DisplayDirectoryListing", PlistValue::boolean(false));
        StartLogging();
    }
    void TearDown() override {
        StopLogging();
        SetSwitch("OpenConsoleLog", std::nullopt);
        SetSwitch("DisplayDirectoryListing", std::nullopt);
    }
};

class RealServers : public PluginTransfers, public ::testing::WithParamInterface<FtpServer::Kind> {
protected:
    void SetUp() override {
        PluginTransfers::SetUp();
        m_server = StartRealServer(GetParam());
        ASSERT_TRUE(m_server && m_server->isRunning())
            << (m_server ? m_server->startError().toStdString() : "no server");
        QDir().mkpath(m_server->home() + "/incoming");
    }
    QUrl Item(const QString& path) const {
        return ItemURL(m_server->port(), m_server->user(), m_server->password(), path);
    }
    std::unique_ptr<FtpServer> m_server;
};

TEST_P(RealServers, ASuccessLogsEachStepThenListsTheFolder) {
    SetSwitch("DisplayDirectoryListing", std::nullopt); // absent counts as on
    WriteFile(m_server->home() + "/incoming/already there.txt", Pattern(1234));
    const QByteArray bytes = Pattern(300 * 1024 + 17);
    EXPECT_TRUE(Upload(MakeFile("plain.bin", bytes), Item("/incoming")).sent());
    EXPECT_EQ(ReadFile(m_server->home() + "/incoming/plain.bin"), bytes);
    ASSERT_TRUE(WaitForLogEntry(LogPath(), "Listing complete")) << Dump(LogLines());

    const QStringList lines = LogLines();
    ASSERT_GE(lines.size(), 8) << Dump(lines);
    ExpectUploadingLine(lines, 0, "plain.bin");
    EXPECT_EQ(lines[2], "Starting upload...");
    EXPECT_EQ(lines[3], "Connected");
    int at = 4, previous = 0;
    const QRegularExpression progress("^(\\d+)% complete$");
    for (; at < lines.size(); ++at) {
        const auto m = progress.match(lines[at]);
        if (!m.hasMatch()) break;
        EXPECT_GT(m.captured(1).toInt(), previous) << Dump(lines);
        previous = m.captured(1).toInt();
    }
    EXPECT_EQ(previous, 100) << Dump(lines);
    ASSERT_LT(at + 3, lines.size());
    EXPECT_EQ(lines[at], QString("Upload complete (%1 bytes sent)").arg(bytes.size()));
    EXPECT_EQ(lines[at + 2],
              QString("Directory Listing: ftp://127.0.0.1:%1/incoming").arg(m_server->port()));
    EXPECT_EQ(lines[at + 3], "Open complete");
    EXPECT_EQ(lines.last(), "Listing complete");
    QStringList entries;
    for (int i = at + 4; i < lines.size(); ++i)
        if (lines[i].endsWith(' ')) entries << lines[i];
    ASSERT_EQ(entries.size(), 2) << Dump(lines);
    EXPECT_TRUE(entries.filter(QRegularExpression("^-rw.* 1234 .* already there\\.txt $")).size())
        << Dump(entries);
    EXPECT_TRUE(
        entries.filter(QRegularExpression(QString("^-rw.* %1 .* plain\\.bin $").arg(bytes.size())))
            .size())
        << Dump(entries);
    EXPECT_GE(lines.filter(QRegularExpression("^Read \\d+ bytes$")).size(), 1);
}

TEST_P(RealServers, NamesArriveAsTheyAre) {
    const QByteArray bytes = Pattern(40000);
    const QStringList names{"with space #1 100%.txt", "Grüße €.txt", "%41 not escaped", ".hidden"};
    for (const QString& name : names) {
        EXPECT_TRUE(Upload(MakeFile(name, bytes), Item("/incoming/")).sent()) << name.toStdString();
        EXPECT_EQ(ReadFile(m_server->home() + "/incoming/" + name), bytes) << name.toStdString();
    }
    const QStringList lines = LogLines();
    const QStringList firsts = lines.filter("Uploading File: ");
    ASSERT_EQ(firsts.size(), names.size()) << Dump(lines);
    for (int i = 0; i < names.size(); ++i)
        EXPECT_EQ(firsts[i], "Uploading File: " + names[i]);
    EXPECT_EQ(lines.filter("Upload complete (40000 bytes sent)").size(), names.size());
    // The listing would run on its own thread: give it time to show.
    SpinFor(kNothingStartedMs);
    EXPECT_TRUE(LogLines().filter("Directory Listing").isEmpty()) << Dump(LogLines());
}

TEST_P(RealServers, AnEmptyFileToAnEmptyPathLandsInTheRootWithoutPercentages) {
    EXPECT_TRUE(Upload(MakeFile("empty.txt", {}), Item("")).sent());
    EXPECT_TRUE(QFileInfo::exists(m_server->home() + "/empty.txt"));
    EXPECT_EQ(QFileInfo(m_server->home() + "/empty.txt").size(), 0);
    const QStringList lines = LogLines();
    EXPECT_EQ(lines.last(), "Upload complete (0 bytes sent)") << Dump(lines);
    EXPECT_TRUE(lines.filter("% complete").isEmpty()) << Dump(lines);
}

// Each refusal by a real server is named with the server's own reply.
TEST_P(RealServers, RefusalsAreNamedWithTheServersReply) {
    const struct {
        const char* what;
        QString password, folder;
        TransferOutcome::Kind kind;
        const char* code;
    } rows[] = {
        {"wrong password", "wrong-password", "/incoming", TransferOutcome::Kind::LoginRefused,
         "530"},
        {"missing folder", m_server->password(), "/missing", TransferOutcome::Kind::FolderRefused,
         "550"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QFile::remove(LogPath());
        StartLogging();
        const QUrl item = ItemURL(m_server->port(), m_server->user(), row.password, row.folder);
        const TransferOutcome outcome = Upload(MakeFile("a.txt", "abc"), item);
        EXPECT_EQ(outcome.kind, row.kind);
        EXPECT_TRUE(outcome.endsPass());
        EXPECT_TRUE(outcome.serverReply.startsWith(row.code)) << outcome.serverReply.toStdString();
        const QStringList lines = LogLines();
        EXPECT_TRUE(lines.contains(QString("CFWriteStreamGetError returned (6, %1)").arg(row.code)))
            << Dump(lines);
        EXPECT_EQ(lines.last(), outcome.Explanation()) << Dump(lines);
        EXPECT_TRUE(lines.last().contains(outcome.serverReply)) << Dump(lines);
        EXPECT_TRUE(lines.filter("Upload complete").isEmpty()) << Dump(lines);
        EXPECT_FALSE(QFileInfo::exists(m_server->home() + "/incoming/a.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServers,
                         ::testing::Values(FtpServer::Kind::Pyftpdlib, FtpServer::Kind::Proftpd),
                         [](const auto& info) {
                             return info.param == FtpServer::Kind::Pyftpdlib ? "pyftpdlib"
                                                                             : "proftpd";
                         });

using Failures = PluginTransfers;

TEST_F(Failures, AFileThatCannotBeReadIsAFileFailure) {
    const QString path = MakeFile("gone.txt", "x");
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(path.toUtf8().constData(), &ref, nullptr), noErr);
    ASSERT_TRUE(QFile::remove(path));
    const Destination where = ItemDestination(ItemURL(1, "u", "p", "/"));
    FSRef zero{};
    for (const FSRef* file : std::initializer_list<const FSRef*>{&ref, &zero, nullptr}) {
        const TransferOutcome outcome = UploadItem(file, where);
        EXPECT_EQ(outcome.kind, TransferOutcome::Kind::FileFailed);
        EXPECT_FALSE(outcome.endsPass());
        EXPECT_FALSE(outcome.reason.isEmpty());
    }
}

TEST_F(Failures, AnItemWithoutUserOrPasswordSaysWhyNothingWasSent) {
    FaultFtpServer server;
    ASSERT_TRUE(server.isRunning()) << server.startError().toStdString();
    const QString file = MakeFile("n.txt", "x");
    const QUrl items[] = {ItemURL(server.port(), "", "", "/"),
                          ItemURL(server.port(), server.user(), "", "/"),
                          ItemURL(server.port(), "", server.password(), "/")};
    for (const QUrl& item : items) {
        const TransferOutcome outcome = Upload(file, item);
        EXPECT_EQ(outcome.kind, TransferOutcome::Kind::Refused);
        EXPECT_TRUE(outcome.reason.contains("nothing was sent")) << outcome.reason.toStdString();
        EXPECT_TRUE(LogLines().contains(outcome.reason)) << Dump(LogLines());
    }
    EXPECT_EQ(LogLines().filter("has no user name").size(), 2) << Dump(LogLines());
    EXPECT_EQ(LogLines().filter("has no password").size(), 1) << Dump(LogLines());
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(Failures, ADeepPathIsSent) {
    FaultFtpServer server;
    ASSERT_TRUE(server.isRunning());
    QString dir = MakeTempDir("long");
    for (char c : {'a', 'b', 'c'})
        dir += "/" + QString(200, QChar(c));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString path = dir + "/deep.txt";
    WriteFile(path, "deep");
    ASSERT_GT(path.toUtf8().size(), 512);
    EXPECT_TRUE(Upload(path, ItemURL(server.port(), server.user(), server.password(), "/")).sent());
    ExpectUploadingLine(LogLines(), 0, "deep.txt");
}

using Switches = PluginTransfers;

TEST_F(Switches, OpenConsoleLogOpensTheLogBeforeTheUpload) {
    const QString file = MakeFile("o.txt", "x");
    const QUrl nowhere = ItemURL(1, "", "", "/"); // the worker stops at once
    {
        OpenerRecorder opener;
        SetSwitch("OpenConsoleLog", PlistValue::boolean(false));
        EXPECT_FALSE(Upload(file, nowhere).sent());
        EXPECT_TRUE(opener.OpenedAfterQuietTime().isEmpty());
    }
    for (const std::optional<PlistValue>& on :
         {std::optional<PlistValue>(), std::optional<PlistValue>(PlistValue("no"))}) {
        OpenerRecorder opener;
        SetSwitch("OpenConsoleLog", on);
        EXPECT_FALSE(Upload(file, nowhere).sent());
        const QStringList opened = opener.WaitForOpened(1);
        ASSERT_EQ(opened.size(), 1);
        EXPECT_TRUE(opened[0].endsWith("/Logs/LoftwiseCM.log")) << opened[0].toStdString();
    }
}

// The first upload's listing runs on while the second upload replaces the
// current destination: each listing must still list its own folder. The
// first one comes in pieces split mid-line, and the log is opened once per
// upload, never per entry.
TEST_F(Switches, EachListingKeepsItsOwnDestination) {
    const QJsonArray fragments{
        "-rw-r--r--   1 owner    group        1234 Jan 01  2024 first f",
        "ile.txt\r\ndrwxr-xr-x   2 owner    group        4096 Jan 01  2024 a fold",
        "er\r\nthis line means nothing\r\nlrwxrwxrwx   1 owner    group           7 Jan 01  "
        "2024 link -> target\r\n"};
    FaultFtpServer first(QJsonObject{{"list_fragments", fragments}, {"list_delay", 0.5}});
    ASSERT_TRUE(first.isRunning());
    auto second = StartPyftpdlib();
    ASSERT_TRUE(second && second->isRunning());
    QDir().mkpath(second->home() + "/b");
    OpenerRecorder opener;
    SetSwitch("OpenConsoleLog", PlistValue::boolean(true));
    SetSwitch("DisplayDirectoryListing", PlistValue::boolean(true));

    EXPECT_TRUE(
        Upload(MakeFile("one.txt", "1"), ItemURL(first.port(), first.user(), first.password(), "/"))
            .sent());
    EXPECT_TRUE(Upload(MakeFile("two.txt", "2"),
                       ItemURL(second->port(), second->user(), second->password(), "/b"))
                    .sent());
    ASSERT_TRUE(WaitForLogEntry(LogPath(), "Listing complete", 2))
        << Dump(LogLines()) << "\nserver:\n"
        << first.logText().toStdString();

    const QStringList lines = LogLines();
    const QStringList headers = lines.filter("Directory Listing: ");
    ASSERT_EQ(headers.size(), 2) << Dump(lines);
    EXPECT_TRUE(
        headers[0].endsWith(QString("Directory Listing: ftp://127.0.0.1:%1/").arg(first.port())))
        << headers[0].toStdString();
    EXPECT_TRUE(
        headers[1].endsWith(QString("Directory Listing: ftp://127.0.0.1:%1/b").arg(second->port())))
        << headers[1].toStdString();
    EXPECT_EQ(first.commands().filter(QRegularExpression("^(LIST|NLST|MLSD)")).size(), 1);
    QStringList entries;
    for (const QString& l : lines)
        if (l.endsWith(' ')) entries << l;
    ASSERT_EQ(entries.size(), 4) << Dump(lines);
    EXPECT_EQ(entries
                  .filter(QRegularExpression("^-rw-r--r--      owner    group     1234 .* "
                                             "first file\\.txt $"))
                  .size(),
              1)
        << Dump(entries);
    EXPECT_EQ(entries.filter(QRegularExpression("^d.* a folder $")).size(), 1);
    EXPECT_EQ(entries.filter(QRegularExpression(" link -> target $")).size(), 1);
    EXPECT_EQ(entries.filter(QRegularExpression(" two\\.txt $")).size(), 1);
    EXPECT_EQ(ReadFile(first.home() + "/one.txt"), "1");
    EXPECT_EQ(ReadFile(second->home() + "/b/two.txt"), "2");
    EXPECT_EQ(opener.WaitForOpened(2).size(), 2);
    // One open per upload: no more follow.
    EXPECT_EQ(opener.OpenedAfterQuietTime().size(), 2);
}

} // namespace
