// SPDX-License-Identifier: MIT
// The headless sway desktop of the Wayland tests.
#include "support/sway_session.h"

#include "support/wait.h"

#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <fstream>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sayquill::test {
namespace {

using namespace std::chrono_literals;

constexpr auto START_LIMIT = 20s;

struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};

Owner desktop_user() {
    if (const passwd* entry = getpwnam(SWAY_USER)) {
        return {entry->pw_uid, entry->pw_gid};
    }
    // Two test programs may make it at the same moment: the loser finds it made.
    try {
        (void)run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", SWAY_USER});
    } catch (const std::runtime_error&) {
    }
    if (const passwd* entry = getpwnam(SWAY_USER)) {
        return {entry->pw_uid, entry->pw_gid};
    }
    throw std::runtime_error(std::string("no user ") + SWAY_USER + " and useradd could not make it");
}

void make_folder(const std::string& path, mode_t mode, const Owner& owner) {
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0 ||
        chown(path.c_str(), owner.uid, owner.gid) != 0) {
        throw std::runtime_error("cannot make " + path);
    }
}

void collect_views(const QJsonObject& node, std::vector<SwayWindow>& out) {
    if (node[QStringLiteral("pid")].toInt() > 0) {
        SwayWindow window;
        const QJsonValue app = node[QStringLiteral("app_id")];
        window.app_id = app.isString() ? app.toString().toStdString()
                                       : node[QStringLiteral("window_properties")]
                                             .toObject()[QStringLiteral("class")]
                                             .toString()
                                             .toStdString();
        window.title = node[QStringLiteral("name")].toString().toStdString();
        window.shell = node[QStringLiteral("shell")].toString().toStdString();
        window.focused = node[QStringLiteral("focused")].toBool();
        window.visible = node[QStringLiteral("visible")].toBool();
        out.push_back(window);
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
        for (const QJsonValue child : node[QLatin1String(key)].toArray()) {
            collect_views(child.toObject(), out);
        }
    }
}

} // namespace

SwaySession::SwaySession(bool xwayland) {
    const Owner owner = desktop_user();
    std::string pattern = (QDir::tempPath() + QStringLiteral("/sayquill-sway-XXXXXX")).toStdString();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for sway");
    }
    base_ = pattern;
    chmod(base_.c_str(), 0755);
    home_ = base_ + "/home";
    runtime_ = base_ + "/run";
    make_folder(home_, 0755, owner);
    make_folder(runtime_, 0700, owner);
    const std::string config = base_ + "/sway.conf";
    std::ofstream(config) << "output HEADLESS-1 resolution 1280x720\n"
                          << (xwayland ? "xwayland enable\n" : "xwayland disable\n");
    chmod(config.c_str(), 0644);
    // runuser hands the SIGTERM on to sway.
    sway_ = std::make_unique<Process>(
        ended_with_caller({"runuser", "-u", SWAY_USER, "--", "env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                           "HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime_, "WLR_BACKENDS=headless",
                           "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "sway", "-c", config}));
    std::string display;
    std::string ipc;
    const bool up = wait_until(
        [&] {
            for (const QString& name : QDir(QString::fromStdString(runtime_)).entryList(QDir::System)) {
                if (name.startsWith(QStringLiteral("wayland-")) && !name.endsWith(QStringLiteral(".lock"))) {
                    display = name.toStdString();
                } else if (name.startsWith(QStringLiteral("sway-ipc."))) {
                    ipc = runtime_ + "/" + name.toStdString();
                }
            }
            return !display.empty() && !ipc.empty();
        },
        START_LIMIT);
    if (!up) {
        throw std::runtime_error("sway did not come up in " + base_);
    }
    env_ = {{"WAYLAND_DISPLAY", display},
            {"XDG_RUNTIME_DIR", runtime_},
            {"SWAYSOCK", ipc},
            {"XDG_SESSION_TYPE", "wayland"}};
    if (!wait_until(
            [&] {
                try {
                    return swaymsg({"-t", "get_outputs"}).find("HEADLESS-1") != std::string::npos;
                } catch (const std::runtime_error&) {
                    return false;
                }
            },
            START_LIMIT)) {
        throw std::runtime_error("sway's IPC does not answer");
    }
    if (xwayland) {
        // XWayland ends on its first client when the seat has no keyboard: a desktop's keyboard, as wtype's.
        keyboard_ = std::make_unique<Process>(std::vector<std::string>{"wtype", "-s", "86400000"}, env_);
        if (!wait_until(
                [&] {
                    return swaymsg({"-t", "get_inputs"}).find("\"keyboard\"") != std::string::npos;
                },
                START_LIMIT)) {
            throw std::runtime_error("no keyboard joined sway");
        }
        // sway hands XWayland's display to what it starts; XWayland lets in only its own user, and the tests run
        // as root.
        const std::string file = home_ + "/display";
        (void)swaymsg({"exec", "xhost +si:localuser:root && printf %s \"$DISPLAY\" > " + file});
        std::string x_display;
        if (!wait_until(
                [&] {
                    std::ifstream(file) >> x_display;
                    return !x_display.empty();
                },
                START_LIMIT)) {
            throw std::runtime_error("sway named no XWayland display");
        }
        env_["DISPLAY"] = x_display;
    }
}

SwaySession::~SwaySession() {
    try {
        (void)swaymsg({"exit"});
    } catch (const std::runtime_error&) {
    }
    keyboard_.reset();
    if (sway_) {
        (void)sway_->wait(5s);
    }
    sway_.reset();
    QDir(QString::fromStdString(base_)).removeRecursively();
}

std::string SwaySession::swaymsg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"swaymsg", "-s", env_.at("SWAYSOCK")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 10s);
}

std::vector<SwayWindow> SwaySession::windows() {
    const QJsonDocument tree = QJsonDocument::fromJson(QByteArray::fromStdString(swaymsg({"-t", "get_tree"})));
    std::vector<SwayWindow> out;
    collect_views(tree.object(), out);
    return out;
}

std::string SwaySession::focused_app() {
    for (const SwayWindow& window : windows()) {
        if (window.focused) {
            return window.app_id;
        }
    }
    return {};
}

bool SwaySession::wait_for_focus(const std::string& title, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            for (const SwayWindow& window : windows()) {
                if (window.focused && window.title == title) {
                    return true;
                }
            }
            return false;
        },
        limit);
}

std::unique_ptr<Process> SwaySession::start_as_user(const std::vector<std::string>& argv,
                                                    const std::map<std::string, std::string>& env) const {
    std::vector<std::string> command{
        "runuser", "-u", SWAY_USER, "--", "env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home_};
    std::map<std::string, std::string> all = env_;
    for (const auto& [name, value] : env) {
        all[name] = value;
    }
    for (const auto& [name, value] : all) {
        command.push_back(name);
        command.back().append("=").append(value);
    }
    command.insert(command.end(), argv.begin(), argv.end());
    return std::make_unique<Process>(command);
}

} // namespace sayquill::test
