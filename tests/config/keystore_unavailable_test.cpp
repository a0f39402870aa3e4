// SPDX-License-Identifier: MIT
// Without a usable credential store the key lives in memory only, the file never holds it, and one log line
// says why. CTest runs this binary with the session bus switched off.
#include "config/config.h"
#include "config/keystore.h"
#include "support/files.h"

#include <QTemporaryDir>
#include <chrono>
#include <gtest/gtest.h>

namespace sayquill {
namespace {

TEST(KeyStoreUnavailable, KeyStaysInMemoryAndIsNeverWrittenOrLogged) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("config.json"));
    ASSERT_TRUE(test::write_all(file, R"({"llm_api_key": "sk-secret-value", "language": "en"})"));

    QStringList lines;
    SystemKeyStore store(QStringLiteral("Sayquill tests"));
    store.set_log([&lines](const QString& line) { lines.append(line); });

    const auto started = std::chrono::steady_clock::now();
    Config cfg = Config::load(file, store);
    cfg.save(store);
    cfg.mic_gain = 2.0;
    cfg.save(store);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(cfg.llm_api_key, QStringLiteral("sk-secret-value"));
    EXPECT_FALSE(store.available());
    EXPECT_FALSE(test::read_all(file).contains("sk-secret"));
    EXPECT_TRUE(test::read_all(file).contains("\"llm_api_key\": \"\""));
    ASSERT_EQ(lines.size(), 1) << "one line for the session, not one per save";
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("key store unavailable"))) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains(QStringLiteral("sk-secret")));
    EXPECT_LT(took, std::chrono::seconds(2)) << "an absent store must answer at once, not at the time-out";

    // The next start finds no key: the store could not keep it, and the file never does.
    EXPECT_EQ(Config::load(file, store).llm_api_key, QString());
}

} // namespace
} // namespace sayquill
