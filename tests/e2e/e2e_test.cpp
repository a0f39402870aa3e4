// SPDX-License-Identifier: MIT
// The whole product as a user meets it, on the virtual desktop of scripts/test-session: the built `sayquill`
// with fresh settings and models folders, a tray host, the PulseAudio microphone and a window to type into.
#include "config/keystore.h"
#include "e2e/app_session.h"
#include "e2e/desktop.h"
#include "support/files.h"
#include "support/type_target_client.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <X11/keysym.h>
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sayquill::e2e {
namespace {

using namespace std::chrono_literals;

const QString TARGET_TITLE = QStringLiteral("Цель диктовки");
// Every millisecond of the first start counts under the sanitizers; these bounds are for a loaded machine.
constexpr auto START_LIMIT = 30s;
constexpr auto TEXT_LIMIT = 60s;

/// A private name and certificate store for the application: /etc/hosts maps `name` to 127.0.0.1 and
/// /etc/ssl/certs holds only a CA made for the test, which signed the certificate `cert` for `name`.
struct ProviderHost {
    std::string hosts;
    std::string certs;
    std::string cert;
    std::string key;

    static std::optional<ProviderHost> make(AppSession& session, const std::string& name) {
        if (::geteuid() != 0 || std::system("command -v openssl >/dev/null && command -v unshare >/dev/null") != 0) {
            return std::nullopt;
        }
        const std::string dir = session.scratch(QStringLiteral("pki")).toStdString();
        ProviderHost h{dir + "/hosts", dir + "/certs", dir + "/server.pem", dir + "/server.key"};
        const std::string script =
            "set -e; mkdir -p '" + h.certs + "'; cd '" + dir + "'; " +
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Sayquill test CA' "
            "2>/dev/null; "
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=" +
            name +
            "' 2>/dev/null; "
            "printf 'subjectAltName=DNS:" +
            name +
            "' > san.ext; "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile san.ext 2>/dev/null; "
            "cp ca.pem certs/sayquill-test-ca.pem; cp ca.pem certs/ca-certificates.crt; openssl rehash certs "
            "2>/dev/null; "
            "printf '127.0.0.1 localhost\\n127.0.0.1 " +
            name + "\\n' > hosts";
        if (std::system(script.c_str()) != 0) {
            return std::nullopt;
        }
        return h;
    }

    /// unshare and the shell both become the executable (same process), after mounting the two over the system's.
    [[nodiscard]] std::vector<std::string> wrapper() const {
        return {
            "unshare",
            "--mount",
            "--",
            "sh",
            "-c",
            "mount --bind '" + hosts + "' /etc/hosts && mount --bind '" + certs + "' /etc/ssl/certs && exec \"$0\""};
    }
};

class EndToEnd : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        become_subreaper();
        // A target window that ends early must fail its read, not the whole test binary.
        std::signal(SIGPIPE, SIG_IGN);
    }
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"))
            << "needs the X display of scripts/test-session";
        // The model server offers the default model, which the first dictation downloads.
        ASSERT_TRUE(served.isValid());
        ASSERT_TRUE(prepare_test_session(served.path()));
        session = std::make_unique<AppSession>(served.path());
    }
    void TearDown() override { session.reset(); }

    QTemporaryDir served;
    std::unique_ptr<AppSession> session;
};

// --- helpers checked against known input first ----------------------------------------------------------------

struct OrderCase {
    const char* name;
    std::vector<std::string> patterns;
    bool holds;
};
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class LogOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(LogOrder, FindsLinesInTheirOrderOnly) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sayquill.log"));
    ASSERT_TRUE(test::write_all(path, QStringLiteral("10:00:00  started\n"
                                                     "10:00:05  recorded 2.1s, rms=0.0512, peak=0.431\n"
                                                     "10:00:06  2.1s of audio -> 17 chars in 0.4s\n"
                                                     "10:00:06  target window: Цель диктовки\n"
                                                     "10:00:06  typed 17 chars\n")
                                          .toUtf8()));
    const auto lines = log_lines(path);
    ASSERT_EQ(lines.front(), "started") << "the time stamp was not taken off";
    EXPECT_EQ(static_cast<bool>(in_order(lines, GetParam().patterns)), GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(Table, LogOrder,
                         testing::Values(OrderCase{"whole_road",
                                                   {"^started$", R"(^recorded \d+\.\d)", R"( chars in )",
                                                    "^target window: Цель диктовки$", R"(^typed \d+ chars$)"},
                                                   true},
                                         OrderCase{"swapped", {"^typed ", "^recorded "}, false},
                                         OrderCase{"missing", {"^started$", "^polish failed"}, false},
                                         OrderCase{"one_line_twice", {"^started$", "^started$"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LeftCase {
    const char* name;
    const char* script; // run by sh in a process group of its own, which then ends
    bool leaves;
};
void PrintTo(const LeftCase& c, std::ostream* os) {
    *os << c.name;
}

class Leftovers : public testing::TestWithParam<LeftCase> {
  protected:
    static void SetUpTestSuite() { become_subreaper(); }
};

TEST_P(Leftovers, FindsWhatAProgramLeftRunning) {
    const LeftCase& c = GetParam();
    Process program({"sh", "-c", c.script});
    const auto status = program.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // What the script started may not have reached its own program yet.
    std::map<pid_t, std::string> left;
    wait_until(
        [&] {
            left = leftovers(program.pid(), {});
            return !c.leaves || (left.size() == 1 && left.begin()->second.find("sleep 30") != std::string::npos);
        },
        5s);
    for (const auto& [pid, command] : left) {
        ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(left.size(), c.leaves ? 1U : 0U);
    if (c.leaves && left.size() == 1) {
        EXPECT_NE(left.begin()->second.find("sleep 30"), std::string::npos) << left.begin()->second;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Leftovers,
                         testing::Values(LeftCase{"nothing", "exit 0", false},
                                         LeftCase{"child_in_its_group", "sleep 30 & exit 0", true},
                                         LeftCase{"child_in_a_session_of_its_own", "setsid sleep 30 & exit 0", true}),
                         [](const auto& info) { return std::string(info.param.name); });

/// The tray icon as the controller paints it: the logo with the dot at (38, 38, 24, 24), or the dot alone.
QIcon painted_icon(const QColor& colour, bool with_logo) {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    if (with_logo) {
        p.drawPixmap(0, 0, 64, 64, QPixmap(QStringLiteral(SAYQUILL_LOGO)));
        p.setPen(QPen(QColor(0x1b, 0x1e, 0x21), 1));
        p.drawEllipse(38, 38, 24, 24);
    } else {
        p.setPen(Qt::NoPen);
        p.drawEllipse(8, 8, 48, 48);
    }
    return {pm};
}

struct DotCase {
    const char* name;
    QColor colour;
    bool with_logo;
    std::string state; // what the reader must make of it
};

// The reader against a real tray: an icon of this test process, embedded in trayer and scaled by it.
TEST_F(EndToEnd, ReadsTheDotColourOfATrayIcon) {
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral(SAYQUILL_LOGO)));
    const std::vector<DotCase> cases{
        {"idle_on_logo", QColor(0x4c, 0x8d, 0xff), true, "idle"},
        {"recording_on_logo", QColor(0xff, 0x4d, 0x4d), true, "recording"},
        {"working_on_logo", QColor(0xff, 0xb0, 0x20), true, "working"},
        {"off_on_logo", QColor(0x6b, 0x72, 0x80), true, "off"},
        {"idle_alone", QColor(0x4c, 0x8d, 0xff), false, "idle"},
        {"working_alone", QColor(0xff, 0xb0, 0x20), false, "working"},
        {"green_is_no_state", QColor(0x20, 0xc0, 0x40), true, "other #20c040"},
    };
    QSystemTrayIcon tray(painted_icon(cases.front().colour, true));
    tray.show();
    Desktop& desktop = session->desktop();
    std::optional<WindowId> icon;
    ASSERT_TRUE(wait_until(
        [&] {
            QCoreApplication::processEvents();
            return (icon = desktop.tray_icon(::getpid())).has_value();
        },
        30s))
        << "the icon was not embedded in the tray";
    const Rect area = desktop.geometry(*icon);
    const Rect host = desktop.geometry(desktop.tray_window());
    EXPECT_TRUE(area.x >= host.x && area.y >= host.y && area.x + area.width <= host.x + host.width &&
                area.y + area.height <= host.y + host.height)
        << "the icon lies outside the tray host's window";
    for (const DotCase& c : cases) {
        SCOPED_TRACE(c.name);
        tray.setIcon(painted_icon(c.colour, c.with_logo));
        std::string read;
        wait_until(
            [&] {
                QCoreApplication::processEvents();
                const auto colour = dot_colour(desktop.grab(area));
                read = colour ? state_of(*colour) : "none";
                return read == c.state;
            },
            5s);
        EXPECT_EQ(read, c.state);
    }
    tray.hide();
}

// --- what works against any build of the executable --------------------------------------------------------------

TEST_F(EndToEnd, StartsInTheTrayAndQuitsThroughItsMenu) {
    const int volume_before = sink_volume("vspeaker");
    // A returning user: with a settings file, no window opens, so nothing asks for the model.
    ASSERT_TRUE(QDir().mkpath(session->settings_dir()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(SAYQUILL_FIXTURES "/config/default.json"),
                            QDir(session->settings_dir()).filePath(QStringLiteral("config.json"))));
    session->start();
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT)) << "no \"started\" in the log";
    EXPECT_TRUE(settings_windows(session->desktop(), session->app().pid()).empty());
    const auto icon = session->wait_for_tray_icon(30s);
    ASSERT_TRUE(icon) << "no tray icon was embedded in the tray host";
    DotWatcher dot(*icon);
    EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    // Start-up neither downloads nor loads a model.
    EXPECT_TRUE(QDir(session->models_dir()).isEmpty(QDir::Files | QDir::NoDotAndDotDot));

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(15s));
    EXPECT_EQ(sink_volume("vspeaker"), volume_before);
    EXPECT_TRUE(in_order(session->log(), {"^started$"}));
}

// --- one running copy per session, and commands to it -------------------------------------------------------------

struct CommandResult {
    int code = -1;
    std::string error; // standard error
};

/// `sayquill --action NAME` with the session's environment.
CommandResult send_action(AppSession& session, const std::string& name) {
    const std::string out =
        run({"sh", "-c", R"("$0" --action "$1" 2>&1 >/dev/null; echo "exit=$?")", executable(), name}, 20s,
            session.environment());
    const auto at = out.rfind("exit=");
    if (at == std::string::npos) {
        return {};
    }
    return {std::stoi(out.substr(at + 5)), out.substr(0, at)};
}

/// `bytes` sent to the running copy by a peer of our own; what it answered before it closed (5 s at most).
std::string raw_request(AppSession& session, const std::string& bytes) {
    const std::string path = QDir(session.runtime_dir()).filePath(QStringLiteral("sayquill/instance")).toStdString();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to " + path);
    }
    // The copy may drop us before all is sent: what counts is its answer.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        std::array<char, 16> buffer{};
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, re); }));
}

/// The settings file a new user gets, as JSON to change.
QJsonObject default_settings() {
    return QJsonDocument::fromJson(test::read_all(QStringLiteral(SAYQUILL_FIXTURES "/config/default.json"))).object();
}

/// `settings` as the session's settings file, before the program's first start.
void write_settings(AppSession& session, const QJsonObject& settings) {
    ASSERT_TRUE(QDir().mkpath(session.settings_dir()));
    ASSERT_TRUE(test::write_all(QDir(session.settings_dir()).filePath(QStringLiteral("config.json")),
                                QJsonDocument(settings).toJson()));
}

/// The user's own language-model server at `server` as the provider (no key, no model named).
void use_own_server(QJsonObject& settings, const LocalServer& server) {
    settings[QStringLiteral("llm_provider")] = QStringLiteral("local");
    settings[QStringLiteral("llm_base_url")] = QString::fromStdString(server.url()) + QStringLiteral("/v1");
}

void returning_user(AppSession& session) {
    ASSERT_TRUE(QDir().mkpath(session.settings_dir()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(SAYQUILL_FIXTURES "/config/default.json"),
                            QDir(session.settings_dir()).filePath(QStringLiteral("config.json"))));
}

struct DroppedPeer {
    const char* name;
    std::string bytes;
    std::string logged; // the log line it leaves
};

TEST_F(EndToEnd, SecondStartShowsTheRunningCopyAndCommandsReachIt) {
    Desktop& desktop = session->desktop();
    returning_user(*session);
    const QString config = QDir(session->settings_dir()).filePath(QStringLiteral("config.json"));
    session->start();
    const pid_t pid = session->app().pid();
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT)) << "no \"started\" in the log";
    const auto icon = session->wait_for_tray_icon(30s);
    ASSERT_TRUE(icon) << "no tray icon";
    DotWatcher dot(*icon);
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    ASSERT_TRUE(settings_windows(desktop, pid).empty());
    // The window is built once first (building it writes the settings file), so that what the running copy
    // does when shown again leaves the file as it is, and any write can only be the second start's.
    ASSERT_EQ(send_action(*session, "settings").code, 0);
    std::vector<WindowId> windows;
    ASSERT_TRUE(wait_until([&] { return !(windows = settings_windows(desktop, pid)).empty(); }, 10s))
        << "--action settings showed no window";
    desktop.close(windows.front());
    ASSERT_TRUE(wait_until([&] { return settings_windows(desktop, pid).empty(); }, 10s));
    // The window's own save may land a moment after it closes (under load, 0.6 s was seen): the file must be
    // still for a second before its state counts as the running copy's.
    QDateTime last_write = QFileInfo(config).lastModified();
    auto still_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            if (const QDateTime now = QFileInfo(config).lastModified(); now != last_write) {
                last_write = now;
                still_since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - still_since >= 1s;
        },
        10s))
        << "the settings file kept changing";
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray settings_before = file.readAll();
    file.close();
    const QDateTime written_before = QFileInfo(config).lastModified();

    Process second({executable()}, session->environment());
    const auto status = second.wait(15s);
    ASSERT_TRUE(status) << "the second start is still running";
    EXPECT_EQ(describe_status(*status), "exited 0");
    EXPECT_TRUE(session->wait_for_log("^another copy is running: settings window shown$", 10s));
    EXPECT_TRUE(wait_until([&] { return !(windows = settings_windows(desktop, pid)).empty(); }, 10s))
        << "the running copy showed no settings window";
    EXPECT_FALSE(desktop.tray_icon(second.pid())) << "the second start put an icon in the tray";
    EXPECT_TRUE(desktop.tray_icon(pid));
    const auto lines = session->log();
    EXPECT_EQ(count_lines(lines, "^started$"), 1u) << joined(lines);
    EXPECT_EQ(count_lines(lines, "^another copy is running: settings window shown$"), 1u) << joined(lines);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), settings_before) << "the second start changed the settings file";
    file.close();
    EXPECT_EQ(QFileInfo(config).lastModified(), written_before) << "the second start wrote the settings file";
    if (!windows.empty()) {
        desktop.close(windows.front());
        EXPECT_TRUE(wait_until([&] { return settings_windows(desktop, pid).empty(); }, 10s));
    }

    // The on/off switch from the command line takes the shortcut's road: the dot follows.
    EXPECT_EQ(send_action(*session, "toggle").code, 0);
    EXPECT_TRUE(dot.wait_for("off", 10s)) << "the dot reads " << dot.now();
    EXPECT_EQ(send_action(*session, "toggle").code, 0);
    EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    const CommandResult unknown = send_action(*session, "dictation");
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.error.find("dictate, cancel, submit, toggle, edit, mode:N"), std::string::npos) << unknown.error;

    // Peers that send what no copy of ours sends are dropped; the copy serves the next one.
    const std::vector<DroppedPeer> peers{
        {"oversized", std::string("\xff\xff", 2) + std::string(300, 'a'),
         "^RequestError: a request of 65535 bytes is over the limit of 256$"},
        {"unknown_name", std::string("\x00\x06", 2) + "reboot", R"(^RequestError: unknown request "reboot"$)"},
        {"garbage", std::string("\x00\x04\x01\x02\x03\x04", 6), R"(^RequestError: unknown request "\?\?\?\?"$)"},
        {"truncated_then_silent", std::string("\x00\x07", 2) + "dic", "^TimeoutError: no whole request within 1 s$"},
    };
    for (const DroppedPeer& peer : peers) {
        SCOPED_TRACE(peer.name);
        EXPECT_EQ(raw_request(*session, peer.bytes), "") << "the copy answered a bad request";
        EXPECT_TRUE(session->wait_for_log(peer.logged, 5s)) << joined(session->log());
    }
    EXPECT_EQ(send_action(*session, "settings").code, 0);
    EXPECT_TRUE(wait_until([&] { return !(windows = settings_windows(desktop, pid)).empty(); }, 10s))
        << "no settings window after the dropped peers";
    EXPECT_TRUE(dot.wait_for("idle", 5s)) << "the dot reads " << dot.now();
    if (!windows.empty()) {
        desktop.close(windows.front());
    }

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(15s));
    const CommandResult none = send_action(*session, "dictate");
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.error.find("Sayquill не запущен"), std::string::npos) << none.error;
}

TEST_F(EndToEnd, TwoStartsAtOnceLeaveOneRunningCopy) {
    returning_user(*session);
    session->start();
    Process other({executable()}, session->environment());
    Process* loser = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            loser = !session->app().running() ? &session->app() : (!other.running() ? &other : nullptr);
            return loser != nullptr;
        },
        START_LIMIT))
        << "both starts are still running";
    Process& winner = loser == &other ? session->app() : other;
    const auto lost = loser->wait(1s);
    ASSERT_TRUE(lost);
    EXPECT_EQ(describe_status(*lost), "exited 0");
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT));
    EXPECT_TRUE(session->wait_for_log("^another copy is running: settings window shown$", 10s));
    EXPECT_TRUE(wait_until([&] { return session->desktop().tray_icon(winner.pid()).has_value(); }, 30s));
    EXPECT_TRUE(winner.running());
    const auto lines = session->log();
    EXPECT_EQ(count_lines(lines, "^started$"), 1u) << joined(lines);
    winner.signal(SIGTERM);
    const auto end = winner.wait(15s);
    ASSERT_TRUE(end);
    EXPECT_EQ(describe_status(*end), "exited 0");
}

// --- the dictation scenarios ------------------------------------------------------------------------------------

/// The editor window (tests/inserter/type_target) as the target of the dictation, in a process of its own.
class Target final {
  public:
    explicit Target(AppSession& session) : editor_(TARGET_TITLE.toStdString(), 60s) {
        session.also_ours(editor_.pid());
        wait_until([&] { return !(windows_ = session.desktop().windows_of(editor_.pid(), true)).empty(); }, 10s);
    }
    [[nodiscard]] bool ok() const { return editor_.ok() && !windows_.empty(); }
    [[nodiscard]] WindowId window() const { return windows_.front(); }
    QString text() { return editor_.text(); }
    void clear() { editor_.clear(); }
    /// Waits until the editor holds some text and it stays the same for a moment (typing has ended).
    QString wait_for_text(std::chrono::milliseconds limit) { return editor_.wait_for_settled_text(limit); }

  private:
    test::TypeTarget editor_;
    std::vector<WindowId> windows_;
};

/// Spoken Russian as a WAV file, made once per name.
QString speech(AppSession& session, const QString& name, const std::string& words) {
    QString path = session.scratch(name);
    run({"espeak-ng", "-v", "ru", "-s", "150", "-w", path.toStdString(), words});
    return path;
}

/// What `sayquill --transcribe` makes of a WAV file with the model the application downloaded.
QString transcribe(AppSession& session, const QString& wav) {
    const QString model = default_model_file(session.models_dir());
    const std::string out =
        run({executable(), "--transcribe", wav.toStdString(), "--model", model.toStdString(), "--language", "ru"}, 120s,
            session.environment());
    return QString::fromStdString(out).trimmed();
}

/// One press of the dictation button (mouse button 9, "x2"), swallowed by the application's grab.
void press_dictate(Desktop& desktop) {
    desktop.click(9);
}

std::optional<pid_t> worker_of(pid_t app) {
    for (const auto& [pid, command] : descendants(app)) {
        if (command.find(" --worker") != std::string::npos) {
            return pid;
        }
    }
    return std::nullopt;
}

// The scenarios' target and focus, checked now: the window manager activates the editor and XTest keys reach it.
TEST_F(EndToEnd, TargetWindowTakesTheFocusAndReadsBackWhatIsTyped) {
    Desktop& desktop = session->desktop();
    Target target(*session);
    ASSERT_TRUE(target.ok()) << "the target window did not come up";
    ASSERT_TRUE(desktop.activate(target.window())) << "the window manager did not activate the target";
    EXPECT_EQ(desktop.title(target.window()), TARGET_TITLE);
    for (const unsigned long keysym : std::array<unsigned long, 3>{XK_o, XK_k, XK_Return}) {
        desktop.key(keysym);
    }
    EXPECT_EQ(target.wait_for_text(10s), QStringLiteral("ok\n"));
    target.clear();
    EXPECT_EQ(target.text(), QString());
}

TEST_F(EndToEnd, FirstRunDictationTypesWhatTheModelHearsAndSurvivesAWorkerCrash) {
    Desktop& desktop = session->desktop();
    const int volume_before = sink_volume("vspeaker");
    const QString config = QDir(session->settings_dir()).filePath(QStringLiteral("config.json"));
    ASSERT_FALSE(QFileInfo::exists(config));
    session->start();
    const pid_t pid = session->app().pid();

    // First run: the settings window opens and building it writes the settings file.
    std::vector<WindowId> windows;
    ASSERT_TRUE(wait_until(
        [&] {
            windows = settings_windows(desktop, pid);
            return !windows.empty();
        },
        START_LIMIT))
        << "no settings window on the first run";
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(config); }, 10s)) << "no config.json after the first run";
    desktop.close(windows.front());
    ASSERT_TRUE(wait_until([&] { return settings_windows(desktop, pid).empty(); }, 10s))
        << "the settings window did not close";
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT));
    const auto icon = session->wait_for_tray_icon(30s);
    ASSERT_TRUE(icon) << "no tray icon";
    DotWatcher dot(*icon);
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();

    Target target(*session);
    ASSERT_TRUE(target.ok()) << "the target window did not come up";
    ASSERT_TRUE(desktop.activate(target.window())) << "the window manager did not activate the target";
    const Rect where = desktop.geometry(target.window());
    desktop.move_pointer(where.centre_x(), where.centre_y());
    const QString first = speech(*session, QStringLiteral("first.wav"), "Проверка диктовки. Раз, два, три.");

    // First dictation: the model is downloaded and loaded while the user speaks.
    press_dictate(desktop);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
    EXPECT_TRUE(wait_until([&] { return sink_volume("vspeaker") < volume_before; }, 5s))
        << "the playback volume was not lowered while recording";
    say(first);
    press_dictate(desktop);
    const QString typed = target.wait_for_text(TEXT_LIMIT);
    ASSERT_FALSE(typed.isEmpty()) << "no text arrived; log:\n" << joined(session->log());
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    EXPECT_TRUE(went_through(dot.seen(), {"idle", "recording", "working", "idle"})) << joined(dot.seen());
    EXPECT_TRUE(wait_until([&] { return sink_volume("vspeaker") == volume_before; }, 5s))
        << "the playback volume did not come back";
    EXPECT_TRUE(QFileInfo::exists(default_model_file(session->models_dir())))
        << "the first dictation did not download the model";
    EXPECT_EQ(typed, transcribe(*session, first));
    // The recording held the whole of the speech, and the speech reached it.
    const double spoken_s = std::stod(run({"soxi", "-D", first.toStdString()}));
    const std::regex recorded(R"(^recorded (\d+\.\d)s, rms=(\d+\.\d{4}), peak=(\d\.\d{3})$)");
    std::smatch m;
    const auto lines = session->log();
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return std::regex_match(l, m, recorded); });
    ASSERT_NE(line, lines.end()) << "no \"recorded\" line";
    EXPECT_GE(std::stod(m[1].str()), spoken_s - 0.15) << *line;
    EXPECT_LE(std::stod(m[1].str()), spoken_s + 5.0) << *line;
    EXPECT_GT(std::stod(m[3].str()), 0.05) << "the speech did not reach the recording: " << *line;
    EXPECT_TRUE(in_order(session->log(), {"^started$", R"(^recorded \d+\.\ds, rms=\d+\.\d{4}, peak=\d\.\d{3}$)",
                                          R"(^\d+\.\ds of audio -> \d+ chars in \d+\.\ds$)",
                                          "^target window: " + TARGET_TITLE.toStdString() + "$",
                                          "^typed " + std::to_string(typed.toUcs4().size()) + " chars$"}));

    // Second dictation: the recognition process dies in the middle of it; the engine starts a new one.
    target.clear();
    press_dictate(desktop);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
    say(first);
    const auto worker = worker_of(pid);
    ASSERT_TRUE(worker) << "no recognition process is running";
    // Stopped first, so that it cannot answer before it is killed.
    ::kill(*worker, SIGSTOP);
    press_dictate(desktop);
    EXPECT_TRUE(dot.wait_for("working", 10s)) << "the dot reads " << dot.now();
    ::kill(*worker, SIGKILL);
    const QString again = target.wait_for_text(TEXT_LIMIT);
    EXPECT_EQ(again, transcribe(*session, first)) << "log:\n" << joined(session->log());
    EXPECT_TRUE(dot.wait_for("idle", 10s));
    const auto new_worker = worker_of(pid);
    EXPECT_TRUE(new_worker && *new_worker != *worker) << "no new recognition process";

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(20s));
    EXPECT_EQ(sink_volume("vspeaker"), volume_before);
}

TEST_F(EndToEnd, PolishedTextAndTheRawTextWhenTheProviderIsDown) {
    Desktop& desktop = session->desktop();
    // A settings file of a returning user whose active mode has an instruction ("Причесать").
    QJsonObject settings = default_settings();
    settings[QStringLiteral("active_mode")] = 1;
    settings[QStringLiteral("llm_provider")] = QStringLiteral("anthropic");
    ASSERT_NO_FATAL_FAILURE(write_settings(*session, settings));
    const QString instruction =
        settings[QStringLiteral("modes")].toArray()[1].toObject()[QStringLiteral("instruction")].toString();
    // The key lives in the session's Secret Service, put there through the application's own store.
    const QString key = QStringLiteral("sk-e2e-0123456789abcdef");
    ASSERT_TRUE(key_store().write(key)) << "the test session's Secret Service is not available";
    struct ForgetKey {
        ~ForgetKey() { (void)key_store().write(QString()); }
    } forget_key;

    // The provider's real host name, answered by a local server: the application runs in a mount namespace of
    // its own whose /etc/hosts sends api.anthropic.com to this machine and whose certificate store trusts only
    // a CA made here. Its code and settings are the user's; nothing points it elsewhere.
    const std::optional<ProviderHost> host = ProviderHost::make(*session, "api.anthropic.com");
    if (!host) {
        GTEST_SKIP() << "needs root and openssl for a private mount namespace (unshare)";
    }
    const QString polished = QStringLiteral("Отполированный текст диктовки.");
    LocalServer provider({"python3", SAYQUILL_PROVIDER_SERVER, polished.toStdString(), host->cert, host->key, "443"});
    session->also_ours(provider.pid());
    session->start({}, host->wrapper());
    const pid_t pid = session->app().pid();
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT));
    EXPECT_TRUE(settings_windows(desktop, pid).empty()) << "a settings window opened although a settings file exists";
    const auto icon = session->wait_for_tray_icon(30s);
    ASSERT_TRUE(icon);
    DotWatcher dot(*icon);

    Target target(*session);
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE(desktop.activate(target.window()));
    const QString wav =
        speech(*session, QStringLiteral("polish.wav"), "Ну, это, значит, проверка причёсывания текста.");
    press_dictate(desktop);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
    say(wav);
    press_dictate(desktop);
    EXPECT_EQ(target.wait_for_text(TEXT_LIMIT), polished) << "log:\n" << joined(session->log());
    const auto requests = provider.lines();
    ASSERT_EQ(requests.size(), 1u);
    const QJsonObject request = QJsonDocument::fromJson(QByteArray::fromStdString(requests.front())).object();
    EXPECT_EQ(request[QStringLiteral("path")].toString(), QStringLiteral("/v1/messages"));
    EXPECT_EQ(request[QStringLiteral("key")].toString(), key);
    EXPECT_EQ(request[QStringLiteral("body")].toObject()[QStringLiteral("system")].toString(), instruction);
    const QString raw = transcribe(*session, wav);
    EXPECT_EQ(request[QStringLiteral("body")]
                  .toObject()[QStringLiteral("messages")]
                  .toArray()[0]
                  .toObject()[QStringLiteral("content")]
                  .toString(),
              raw);

    // The provider is gone: the raw transcript is typed, and the failure is logged without the key.
    provider.stop();
    target.clear();
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    press_dictate(desktop);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
    say(wav);
    press_dictate(desktop);
    EXPECT_EQ(target.wait_for_text(TEXT_LIMIT), raw);
    const auto lines = session->log();
    EXPECT_TRUE(in_order(lines, {R"(^polish failed \(ConnectionError: .+\) - pasting the raw transcript$)"}));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(key.toStdString()), std::string::npos) << "the key is in the log: " << line;
    }

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(20s));
}

// The user's own server on this machine, at plain HTTP on 127.0.0.1: no key and no model named, so the first model
// it lists is asked for; the dictation in a mode with an instruction types its rewrite.
TEST_F(EndToEnd, OwnServerPolishesWithoutAKey) {
    Desktop& desktop = session->desktop();
    const QString polished = QStringLiteral("Переписано своим сервером.");
    LocalServer server({"python3", SAYQUILL_PROVIDER_SERVER, polished.toStdString()});
    session->also_ours(server.pid());
    QJsonObject settings = default_settings();
    settings[QStringLiteral("active_mode")] = 1;
    use_own_server(settings, server);
    ASSERT_TRUE(settings[QStringLiteral("llm_model")].toString().isEmpty());
    ASSERT_NO_FATAL_FAILURE(write_settings(*session, settings));
    const QString instruction =
        settings[QStringLiteral("modes")].toArray()[1].toObject()[QStringLiteral("instruction")].toString();
    // No key in the session's store either: the own server polishes without one.
    ASSERT_TRUE(key_store().write(QString())) << "the test session's Secret Service is not available";

    session->start();
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT));
    const auto icon = session->wait_for_tray_icon(30s);
    ASSERT_TRUE(icon);
    DotWatcher dot(*icon);
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();

    Target target(*session);
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE(desktop.activate(target.window()));
    const QString wav = speech(*session, QStringLiteral("own_server.wav"), "Проверка своего сервера для текста.");
    press_dictate(desktop);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
    say(wav);
    press_dictate(desktop);
    EXPECT_EQ(target.wait_for_text(TEXT_LIMIT), polished) << "log:\n" << joined(session->log());

    const auto requests = server.lines();
    ASSERT_EQ(requests.size(), 2U) << joined(requests);
    const QJsonObject listing = QJsonDocument::fromJson(QByteArray::fromStdString(requests[0])).object();
    EXPECT_EQ(listing[QStringLiteral("path")].toString(), QStringLiteral("/v1/models"));
    EXPECT_EQ(listing[QStringLiteral("key")].toString(), QString()) << "no key is sent when none is set";
    const QJsonObject chat = QJsonDocument::fromJson(QByteArray::fromStdString(requests[1])).object();
    EXPECT_EQ(chat[QStringLiteral("path")].toString(), QStringLiteral("/v1/chat/completions"));
    EXPECT_EQ(chat[QStringLiteral("key")].toString(), QString());
    const QJsonObject body = chat[QStringLiteral("body")].toObject();
    EXPECT_EQ(body[QStringLiteral("model")].toString(), QStringLiteral("e2e-local-model"));
    const QJsonArray messages = body[QStringLiteral("messages")].toArray();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].toObject()[QStringLiteral("content")].toString(), instruction);
    EXPECT_EQ(messages[1].toObject()[QStringLiteral("content")].toString(), transcribe(*session, wav));
    EXPECT_TRUE(in_order(session->log(), {"^no model set - using the server's first: e2e-local-model$",
                                          "^typed " + std::to_string(polished.toUcs4().size()) + " chars$"}));

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(20s));
}

// Modes that follow the window: the polishing mode lists xterm's class, the active mode lists nothing. The same
// speech dictated into xterm comes back as the own server's rewrite, with the mode's name on the overlay; dictated
// into a zenity entry it is typed as heard, on the plain overlay, and no request is sent.
TEST_F(EndToEnd, EachWindowGetsTheModeThatListsItsProgram) {
    Desktop& desktop = session->desktop();
    const QString rewrite = QStringLiteral("Rewritten in the terminal's mode.");
    LocalServer server({"python3", SAYQUILL_PROVIDER_SERVER, rewrite.toStdString()});
    session->also_ours(server.pid());
    QJsonObject settings = default_settings();
    QJsonArray modes = settings[QStringLiteral("modes")].toArray();
    ASSERT_EQ(modes.size(), 2);
    for (const auto& mode : modes) {
        ASSERT_EQ(mode.toObject()[QStringLiteral("apps")], QJsonValue(QJsonArray())) << "no mode lists a program";
    }
    QJsonObject polishing = modes[1].toObject();
    polishing[QStringLiteral("apps")] = QJsonArray{QStringLiteral("XTerm")};
    modes[1] = polishing;
    settings[QStringLiteral("modes")] = modes;
    settings[QStringLiteral("active_mode")] = 0;
    use_own_server(settings, server);
    ASSERT_NO_FATAL_FAILURE(write_settings(*session, settings));
    ASSERT_TRUE(key_store().write(QString())) << "the test session's Secret Service is not available";

    session->start();
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT));
    const pid_t pid = session->app().pid();
    const auto icon = session->wait_for_tray_icon(30s);
    ASSERT_TRUE(icon);
    DotWatcher dot(*icon);
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    const QString wav = speech(*session, QStringLiteral("follow.wav"), "Проверка режима для окна.");

    // The overlay's width while it shows: wider than the plain pill when it names a mode.
    const auto overlay_width = [&]() -> std::optional<int> {
        std::optional<int> width;
        wait_until(
            [&] {
                for (const WindowId window : desktop.windows_of(pid, false)) {
                    if (const Rect r = desktop.geometry(window); r.height == 54) {
                        width = r.width;
                    }
                }
                return width.has_value();
            },
            5s);
        return width;
    };
    // One dictation of the speech into the active window.
    const auto dictate = [&](WindowId window) -> std::optional<int> {
        EXPECT_TRUE(desktop.activate(window)) << "the window manager did not activate the target";
        press_dictate(desktop);
        EXPECT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
        const std::optional<int> width = overlay_width();
        say(wav);
        press_dictate(desktop);
        return width;
    };

    // xterm writes what reaches its terminal into a file, a character at a time.
    const QString typed_file = session->scratch(QStringLiteral("xterm.txt"));
    Process xterm({"xterm", "-T", "Терминал", "-e", "sh", "-c",
                   "stty -icanon -echo; exec cat > '" + typed_file.toStdString() + "'"});
    session->also_ours(xterm.pid());
    std::vector<WindowId> windows;
    ASSERT_TRUE(wait_until([&] { return !(windows = desktop.windows_of(xterm.pid(), false)).empty(); }, 20s))
        << "no xterm window";
    const std::optional<int> terminal_overlay = dictate(windows.front());
    QString in_terminal;
    wait_until(
        [&] {
            const QString now = QString::fromUtf8(test::read_all(typed_file));
            const bool settled = !now.isEmpty() && now == in_terminal;
            in_terminal = now;
            return settled;
        },
        TEXT_LIMIT, 500ms);
    EXPECT_EQ(in_terminal, rewrite) << "log:\n" << joined(session->log());
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    ASSERT_TRUE(terminal_overlay) << "no overlay while recording into xterm";
    EXPECT_GT(*terminal_overlay, 190) << "the overlay does not name the mode";
    const auto requests = server.lines();
    ASSERT_EQ(requests.size(), 2U) << joined(requests);
    const QJsonObject chat = QJsonDocument::fromJson(QByteArray::fromStdString(requests[1])).object();
    const QJsonArray messages = chat[QStringLiteral("body")].toObject()[QStringLiteral("messages")].toArray();
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages[0].toObject()[QStringLiteral("content")].toString(),
              polishing[QStringLiteral("instruction")].toString())
        << "not the listing mode's instruction";

    // A zenity entry is of another class: the active mode, which types the speech as heard.
    Process zenity({"zenity", "--entry", "--title=Запись", "--text=Текст:"}, {}, true);
    session->also_ours(zenity.pid());
    ASSERT_TRUE(wait_until([&] { return !(windows = desktop.windows_of(zenity.pid(), false)).empty(); }, 20s))
        << "no zenity window";
    const std::optional<int> entry_overlay = dictate(windows.front());
    ASSERT_TRUE(wait_until([&] { return count_lines(session->log(), R"(^typed \d+ chars$)") == 2; }, TEXT_LIMIT))
        << "log:\n"
        << joined(session->log());
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    desktop.key(XK_Return);
    const std::optional<std::string> entry = zenity.read_line(10s);
    ASSERT_TRUE(entry) << "zenity did not hand over its entry";
    EXPECT_EQ(QString::fromStdString(*entry), transcribe(*session, wav));
    ASSERT_TRUE(entry_overlay) << "no overlay while recording into zenity";
    EXPECT_EQ(*entry_overlay, 190) << "the plain overlay";
    EXPECT_EQ(server.lines().size(), 2U) << "the active mode asked the provider";

    const auto lines = session->log();
    EXPECT_TRUE(
        in_order(lines, {"^mode 1 follows the window of XTerm$",
                         "^typed " + std::to_string(rewrite.toUcs4().size()) + " chars$", R"(^typed \d+ chars$)"}));
    EXPECT_EQ(count_lines(lines, "follows the window"), 1U) << joined(lines);

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(20s));
}

// Hold to talk: the dictation button held over the target while speaking, its release types the text; then the
// tray's recent texts type it again into the window that has the focus once the menu has closed.
TEST_F(EndToEnd, HeldButtonDictatesAndTheRecentTextsTypeItAgain) {
    Desktop& desktop = session->desktop();
    ASSERT_TRUE(QDir().mkpath(session->settings_dir()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(SAYQUILL_FIXTURES "/config/default.json"),
                            QDir(session->settings_dir()).filePath(QStringLiteral("config.json"))));
    session->start();
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT));
    const auto icon = session->wait_for_tray_icon(10s);
    ASSERT_TRUE(icon) << "no tray icon";
    DotWatcher dot(*icon);
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();

    Target target(*session);
    ASSERT_TRUE(target.ok()) << "the target window did not come up";
    ASSERT_TRUE(desktop.activate(target.window())) << "the window manager did not activate the target";
    const Rect where = desktop.geometry(target.window());
    desktop.move_pointer(where.centre_x(), where.centre_y());
    const QString wav = speech(*session, QStringLiteral("hold.wav"), "Удерживаю кнопку, пока говорю.");

    desktop.press_button(9, true);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
    say(wav);
    EXPECT_EQ(dot.now(), "recording") << "the recording ended while the button was held";
    desktop.press_button(9, false);
    EXPECT_TRUE(dot.wait_for("working", 10s)) << "the release did not stop the recording: " << dot.now();
    const QString typed = target.wait_for_text(TEXT_LIMIT);
    ASSERT_FALSE(typed.isEmpty()) << "no text arrived; log:\n" << joined(session->log());
    EXPECT_EQ(typed, transcribe(*session, wav));
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    EXPECT_TRUE(went_through(dot.seen(), {"idle", "recording", "working", "idle"})) << joined(dot.seen());

    // The menu: "Настройки", the on/off item, "Последние тексты" and its newest entry.
    target.clear();
    ASSERT_TRUE(session->open_menu(*icon));
    for (const unsigned long keysym : std::array<unsigned long, 4>{XK_Down, XK_Down, XK_Down, XK_Right}) {
        desktop.key(keysym);
    }
    ASSERT_TRUE(wait_until([&] { return session->shown_menus() == 2; }, 10s)) << "the submenu did not open";
    desktop.key(XK_Return);
    EXPECT_EQ(target.wait_for_text(TEXT_LIMIT), typed) << "log:\n" << joined(session->log());
    EXPECT_TRUE(wait_until([&] { return session->shown_menus() == 0; }, 5s)) << "the menu is still open";
    const std::string title = "^target window: " + TARGET_TITLE.toStdString() + "$";
    const std::string count = "^typed " + std::to_string(typed.toUcs4().size()) + " chars$";
    EXPECT_TRUE(in_order(session->log(), {title, count, title, count})) << "not logged like any delivery";
    // Memory only: neither the log nor any file of the settings folder holds the text.
    for (const std::string& line : session->log()) {
        EXPECT_EQ(line.find(typed.toStdString()), std::string::npos) << line;
    }
    for (const QFileInfo& file : QDir(session->settings_dir()).entryInfoList(QDir::Files)) {
        EXPECT_FALSE(test::read_all(file.filePath()).contains(typed.toUtf8())) << file.fileName().toStdString();
    }

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(20s));
}

// A command bound to a desktop shortcut: `--action dictate` starts the recording and, sent again, stops it.
TEST_F(EndToEnd, ActionDictateTwiceAroundSpeechTypesTheTextOnce) {
    Desktop& desktop = session->desktop();
    returning_user(*session);
    session->start();
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT));
    const auto icon = session->wait_for_tray_icon(30s);
    ASSERT_TRUE(icon) << "no tray icon";
    DotWatcher dot(*icon);
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    Target target(*session);
    ASSERT_TRUE(target.ok()) << "the target window did not come up";
    ASSERT_TRUE(desktop.activate(target.window())) << "the window manager did not activate the target";
    const QString words = speech(*session, QStringLiteral("command.wav"), "Проверка диктовки. Раз, два, три.");

    ASSERT_EQ(send_action(*session, "dictate").code, 0);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
    say(words);
    ASSERT_EQ(send_action(*session, "dictate").code, 0);
    const QString typed = target.wait_for_text(TEXT_LIMIT);
    ASSERT_FALSE(typed.isEmpty()) << "no text arrived; log:\n" << joined(session->log());
    EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    EXPECT_EQ(typed, transcribe(*session, words));
    const auto lines = session->log();
    EXPECT_EQ(count_lines(lines, R"(^recorded \d+\.\ds)"), 1u) << joined(lines);
    EXPECT_EQ(count_lines(lines, R"(^typed \d+ chars$)"), 1u) << joined(lines);

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(20s));
}

// --- a long day ------------------------------------------------------------------------------------------------------

/// What a process holds: resident memory, open descriptors, threads.
struct Footprint {
    long rss_kb = 0;
    long fds = 0;
    long threads = 0;
};

Footprint footprint(pid_t pid) {
    Footprint f;
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    for (const QString& line :
         QString::fromUtf8(test::read_all(proc + QStringLiteral("/status"))).split(QLatin1Char('\n'))) {
        const QStringList words = line.simplified().split(QLatin1Char(' '));
        if (words.size() >= 2 && words[0] == QStringLiteral("VmRSS:")) {
            f.rss_kb = words[1].toLong();
        } else if (words.size() >= 2 && words[0] == QStringLiteral("Threads:")) {
            f.threads = words[1].toLong();
        }
    }
    f.fds = static_cast<long>(
        QDir(proc + QStringLiteral("/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    return f;
}

// A day's use in a few minutes, run by scripts/soak (SAYQUILL_LONG_DAY=N dictations; skipped without it): every
// tenth dictation loses its recognition process, the tray host dies once and comes back. Every text must arrive
// exactly once, and after the first ten the program must hold no more memory, descriptors or threads than then.
TEST_F(EndToEnd, LongDayOfDictations) {
    const char* wanted = std::getenv("SAYQUILL_LONG_DAY");
    if (wanted == nullptr) {
        GTEST_SKIP() << "the long day runs with scripts/soak";
    }
    const int total = std::stoi(wanted);
    ASSERT_GE(total, 20) << "the figures compare the tenth dictation with later ones";
    Desktop& desktop = session->desktop();
    returning_user(*session);
    session->start();
    const pid_t pid = session->app().pid();
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT));
    auto icon = session->wait_for_tray_icon(30s);
    ASSERT_TRUE(icon) << "no tray icon";
    std::optional<DotWatcher> dot(std::in_place, *icon);
    ASSERT_TRUE(dot->wait_for("idle", 10s)) << "the dot reads " << dot->now();
    Target target(*session);
    ASSERT_TRUE(target.ok()) << "the target window did not come up";
    ASSERT_TRUE(desktop.activate(target.window())) << "the window manager did not activate the target";
    const Rect where = desktop.geometry(target.window());
    desktop.move_pointer(where.centre_x(), where.centre_y());

    struct Phrase {
        QString wav;
        QString text;
    };
    std::vector<Phrase> phrases;
    for (const char* words : {"Проверка диктовки. Раз, два, три.", "Сегодня хорошая погода.", "Длинный день."}) {
        phrases.push_back({speech(*session, QStringLiteral("day%1.wav").arg(phrases.size()), words), {}});
    }

    const auto started = std::chrono::steady_clock::now();
    std::vector<Footprint> marks; // after every tenth dictation
    for (int i = 1; i <= total; ++i) {
        SCOPED_TRACE("dictation " + std::to_string(i));
        Phrase& phrase = phrases[static_cast<std::size_t>(i) % phrases.size()];
        target.clear();
        press_dictate(desktop);
        ASSERT_TRUE(dot->wait_for("recording", 10s)) << "the dot reads " << dot->now();
        say(phrase.wav);
        if (i % 10 == 0) {
            const auto worker = worker_of(pid);
            ASSERT_TRUE(worker) << "no recognition process is running";
            // Stopped first, so that it cannot answer before it is killed.
            ::kill(*worker, SIGSTOP);
            press_dictate(desktop);
            EXPECT_TRUE(dot->wait_for("working", 10s)) << "the dot reads " << dot->now();
            ::kill(*worker, SIGKILL);
        } else {
            press_dictate(desktop);
        }
        const QString typed = target.wait_for_text(TEXT_LIMIT);
        ASSERT_FALSE(typed.isEmpty()) << "no text arrived; log:\n" << joined(session->log());
        if (phrase.text.isEmpty()) {
            phrase.text = transcribe(*session, phrase.wav);
        }
        ASSERT_EQ(typed, phrase.text);
        ASSERT_TRUE(dot->wait_for("idle", 10s)) << "the dot reads " << dot->now();

        if (i == total / 2) {
            dot.reset();
            desktop.restart_tray();
            icon = session->wait_for_tray_icon(30s);
            ASSERT_TRUE(icon) << "the icon did not come back to the new tray host";
            dot.emplace(*icon);
            ASSERT_TRUE(dot->wait_for("idle", 10s)) << "the dot reads " << dot->now();
            ASSERT_TRUE(desktop.activate(target.window()));
        }
        if (i % 10 == 0) {
            // What the last dictation's threads and buffers let go of has gone by now.
            std::this_thread::sleep_for(2s);
            marks.push_back(footprint(pid));
            std::printf("long day: after %d dictations: rss %ld KB, descriptors %ld, threads %ld\n", i,
                        marks.back().rss_kb, marks.back().fds, marks.back().threads);
            std::fflush(stdout);
        }
    }
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
    std::printf("long day: %d dictations in %.1f min\n", total, minutes);

    const auto lines = session->log();
    EXPECT_EQ(count_lines(lines, R"(^typed \d+ chars$)"), static_cast<std::size_t>(total)) << joined(lines);
    std::size_t workers = 0;
    for (const auto& [child, command] : descendants(pid)) {
        workers += command.find(" --worker") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(workers, 1u) << "recognition processes at the end of the day";
    // After the first ten every buffer and pool has its working size; what grows past that is a leak.
    const Footprint& first = marks.front();
    for (const Footprint& later : marks) {
        EXPECT_LE(later.rss_kb, first.rss_kb + 4096) << "resident memory grew";
        EXPECT_LE(later.fds, first.fds) << "open descriptors grew";
        EXPECT_LE(later.threads, first.threads) << "threads grew";
    }

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(20s));
}

// A word standing alone: no letter, digit, mark or underscore on either side, nor a hyphen with one beyond it.
const QString LONE_WORD = QStringLiteral(
    R"((?<![\p{L}\p{N}\p{M}_])(?<![\p{L}\p{N}\p{M}_]-)(%1)(?![\p{L}\p{N}\p{M}_])(?!-[\p{L}\p{N}\p{M}_]))");

// The user's replacements: a word that the model wrote in a first dictation, listed as "Слышится" in other
// letters' case, is typed as its "Пишется" in a second dictation of the same speech.
TEST_F(EndToEnd, AReplacementShowsInTheTypedText) {
    Desktop& desktop = session->desktop();
    const QString config = QDir(session->settings_dir()).filePath(QStringLiteral("config.json"));
    QJsonObject settings = default_settings();
    ASSERT_TRUE(settings[QStringLiteral("replacements")].isArray());
    ASSERT_TRUE(settings[QStringLiteral("replacements")].toArray().isEmpty()) << "no replacements by default";
    // The wanted word is in the vocabulary from the start: the model's hint, and so its text, stays the same once
    // the replacement hands the word over as well.
    const QString wanted = QStringLiteral("Sayquill");
    settings[QStringLiteral("vocabulary")] = QJsonArray{wanted};
    ASSERT_TRUE(QDir().mkpath(session->settings_dir()));
    ASSERT_TRUE(test::write_all(config, QJsonDocument(settings).toJson()));
    const QString wav = speech(*session, QStringLiteral("replace.wav"), "Проверка диктовки. Раз, два, три.");
    Target target(*session);
    ASSERT_TRUE(target.ok()) << "the target window did not come up";

    // One run of the application: a dictation of the speech into the target; what it typed.
    const auto dictate_once = [&](std::size_t run) -> QString {
        session->start();
        EXPECT_TRUE(wait_until([&] { return count_lines(session->log(), "^started$") == run; }, START_LIMIT))
            << "no \"started\" in the log";
        const auto icon = session->wait_for_tray_icon(30s);
        if (!icon) {
            ADD_FAILURE() << "no tray icon";
            return {};
        }
        DotWatcher dot(*icon);
        EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
        target.clear();
        EXPECT_TRUE(desktop.activate(target.window())) << "the window manager did not activate the target";
        press_dictate(desktop);
        EXPECT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
        say(wav);
        press_dictate(desktop);
        QString typed = target.wait_for_text(TEXT_LIMIT);
        EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
        EXPECT_TRUE(session->pick_last_menu_item(*icon));
        EXPECT_TRUE(session->ended_cleanly(20s));
        return typed;
    };

    const QString heard = dictate_once(1);
    ASSERT_FALSE(heard.isEmpty()) << "no text arrived; log:\n" << joined(session->log());
    const QRegularExpression any_word(LONE_WORD.arg(QStringLiteral(R"(\p{L}+)")));
    const QRegularExpressionMatch word = any_word.match(heard);
    ASSERT_TRUE(word.hasMatch()) << "the model wrote no word to replace: " << heard.toStdString();
    const QString from = word.captured(1).toUpper();
    settings[QStringLiteral("replacements")] =
        QJsonArray{QJsonObject{{QStringLiteral("from"), from}, {QStringLiteral("to"), wanted}}};
    ASSERT_TRUE(test::write_all(config, QJsonDocument(settings).toJson()));

    const QString typed = dictate_once(2);
    QString expected = heard;
    expected.replace(QRegularExpression(LONE_WORD.arg(QRegularExpression::escape(word.captured(1))),
                                        QRegularExpression::CaseInsensitiveOption),
                     wanted);
    EXPECT_EQ(typed, expected) << "heard: " << heard.toStdString() << "; replaced: " << from.toStdString() << "\nlog:\n"
                               << joined(session->log());
    const auto lines = session->log();
    EXPECT_TRUE(in_order(lines, {"^started$", R"(^typed \d+ chars$)", "^started$", R"(^replacements made: [1-9]\d*$)",
                                 "^typed " + std::to_string(expected.toUcs4().size()) + " chars$"}));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(typed.toStdString()), std::string::npos) << "the typed text is in the log: " << line;
    }
}

// An edit by voice in a GTK 3 entry: its sentence selected with Control+A, the edit shortcut (F9) starts the
// recording and copies the selection, the spoken words are the instruction, `--action edit` stops it, and the
// provider's answer (the selected text in capitals) takes the selection's place. A second edit with the provider
// gone leaves the selection as it is.
TEST_F(EndToEnd, EditBySpeechReplacesTheSelectionWithTheProvidersAnswer) {
    Desktop& desktop = session->desktop();
    LocalServer server({"python3", SAYQUILL_PROVIDER_SERVER, "@upper-text"});
    session->also_ours(server.pid());
    QJsonObject settings = default_settings();
    use_own_server(settings, server);
    settings[QStringLiteral("llm_model")] = QStringLiteral("e2e-local-model");
    QJsonObject shortcuts = settings[QStringLiteral("shortcuts")].toObject();
    ASSERT_TRUE(shortcuts.contains(QStringLiteral("edit")));
    shortcuts[QStringLiteral("edit")] = QJsonObject{{QStringLiteral("mouse_button"), QJsonValue()},
                                                    {QStringLiteral("key"), QStringLiteral("f9")},
                                                    {QStringLiteral("modifiers"), QJsonArray{}}};
    settings[QStringLiteral("shortcuts")] = shortcuts;
    ASSERT_NO_FATAL_FAILURE(write_settings(*session, settings));
    session->start();
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT));
    const auto icon = session->wait_for_tray_icon(30s);
    ASSERT_TRUE(icon) << "no tray icon";
    DotWatcher dot(*icon);
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();

    const QString sentence = QStringLiteral("Пришлите, пожалуйста, отчёт до пятницы");
    Process entry(
        {"zenity", "--entry", "--title", "Правка в поле", "--text", "Письмо", "--entry-text", sentence.toStdString()},
        {}, true);
    session->also_ours(entry.pid());
    std::vector<WindowId> windows;
    ASSERT_TRUE(wait_until([&] { return !(windows = desktop.windows_of(entry.pid(), true)).empty(); }, 30s))
        << "the zenity entry did not come up";
    ASSERT_TRUE(desktop.activate(windows.front())) << "the window manager did not activate the entry";
    desktop.key(XK_End); // whatever the entry selected on its own, nothing is selected now
    desktop.control_key(XK_a);
    const QString wav = speech(*session, QStringLiteral("edit.wav"), "Сделай все буквы большими.");

    desktop.key(XK_F9);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
    ASSERT_TRUE(session->wait_for_log(R"(^selection copied: \d+ chars$)", 10s)) << joined(session->log());
    say(wav);
    ASSERT_EQ(send_action(*session, "edit").code, 0);
    ASSERT_TRUE(session->wait_for_log(R"(^typed \d+ chars$)", TEXT_LIMIT)) << joined(session->log());
    EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();

    // Nobody held the clipboard before the edit, and nobody does after it: the copy was taken back.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
    const auto requests = server.lines();

    // Once more with the provider gone: the selection stays as it was, and the spoken words are not typed over it.
    server.stop();
    desktop.control_key(XK_a);
    desktop.key(XK_F9);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
    ASSERT_TRUE(wait_until([&] { return count_lines(session->log(), R"(^selection copied: \d+ chars$)") == 2; }, 10s))
        << joined(session->log());
    say(wav);
    desktop.key(XK_F9);
    ASSERT_TRUE(session->wait_for_log(R"(^edit failed \(ConnectionError: )", TEXT_LIMIT)) << joined(session->log());
    EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();

    // Return ends the dialog, which prints what its entry holds.
    ASSERT_TRUE(desktop.activate(windows.front()));
    desktop.key(XK_Return);
    EXPECT_EQ(QString::fromStdString(entry.read_line(10s).value_or("(nothing)")), sentence.toUpper())
        << "log:\n"
        << joined(session->log());

    ASSERT_EQ(requests.size(), 1U) << joined(requests);
    const QJsonObject chat = QJsonDocument::fromJson(QByteArray::fromStdString(requests[0])).object();
    EXPECT_EQ(chat[QStringLiteral("path")].toString(), QStringLiteral("/v1/chat/completions"));
    const QJsonArray messages = chat[QStringLiteral("body")].toObject()[QStringLiteral("messages")].toArray();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[0].toObject()[QStringLiteral("content")].toString().contains(
        QStringLiteral("Rewrite the given text as the instruction says")));
    const QString instruction = transcribe(*session, wav);
    EXPECT_EQ(messages[1].toObject()[QStringLiteral("content")].toString(),
              QStringLiteral("<instruction>\n%1\n</instruction>\n<text>\n%2\n</text>").arg(instruction, sentence));
    const auto lines = session->log();
    EXPECT_TRUE(in_order(lines, {"^selection copied: " + std::to_string(sentence.size()) + " chars$",
                                 "^typed " + std::to_string(sentence.size()) + " chars$",
                                 "^selection copied: " + std::to_string(sentence.size()) + " chars$",
                                 R"(^edit failed \(ConnectionError: )"}));
    EXPECT_EQ(count_lines(lines, R"(^typed \d+ chars$)"), 1U) << "something was typed after the failure";
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(sentence.toStdString()), std::string::npos) << "the selection is in the log: " << line;
        EXPECT_EQ(line.find(sentence.toUpper().toStdString()), std::string::npos)
            << "the answer is in the log: " << line;
    }

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(20s));
}

// The source the microphone records from goes away mid-sentence. PulseAudio moves the recording to another source
// that hears the same feed, so the stream never ends: the words before and after are both in the one recording
// and nothing is reported. The words after are louder, so that only they can give the recording's peak.
TEST_F(EndToEnd, MicrophoneSourceUnloadedMidSentenceKeepsTheWordsBeforeAndAfter) {
    Desktop& desktop = session->desktop();
    ASSERT_TRUE(write_settings_keeping_the_model(session->settings_dir()));
    session->start();
    ASSERT_TRUE(session->wait_for_log("^started$", START_LIMIT));
    ASSERT_TRUE(session->wait_for_log(R"( on CPU in process \d+$)", START_LIMIT)) << "the model did not load";
    const auto icon = session->wait_for_tray_icon(30s);
    ASSERT_TRUE(icon) << "no tray icon";
    DotWatcher dot(*icon);
    ASSERT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    Target target(*session);
    ASSERT_TRUE(target.ok()) << "the target window did not come up";
    ASSERT_TRUE(desktop.activate(target.window())) << "the window manager did not activate the target";
    const Rect where = desktop.geometry(target.window());
    desktop.move_pointer(where.centre_x(), where.centre_y());
    const SplitSentence sentence = split_sentence(session->scratch(QStringLiteral("sentence")));
    MicrophoneUnplug microphone;

    press_dictate(desktop);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now();
    say(sentence.before);
    EXPECT_TRUE(microphone.unplug_under_recording());
    say(sentence.after);
    EXPECT_EQ(dot.now(), "recording") << "the recording ended with the source";
    press_dictate(desktop);
    const QString typed = target.wait_for_text(TEXT_LIMIT);
    ASSERT_FALSE(typed.isEmpty()) << "no text arrived; log:\n" << joined(session->log());
    EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    EXPECT_TRUE(kept_both_halves(session->log(), sentence));

    ASSERT_TRUE(session->pick_last_menu_item(*icon));
    EXPECT_TRUE(session->ended_cleanly(20s));
}

} // namespace
} // namespace sayquill::e2e
