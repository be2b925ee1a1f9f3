/*
 * Checks that PinLocalTimeZone leaves a TZ the user already set alone, and otherwise makes local
 * times follow the given zone file. It also checks that LocalZoneWatch::check reports a change,
 * and brings in the new offset, only after that file is replaced.
 */
#include "core/localzone.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <ctime>

using namespace dtu;

namespace {
int offsetInJanuary() {
    // Mid-January keeps daylight saving out, so the offsets are plain: Shanghai +8 h, New York −5
    // h.
    return QDateTime(QDate(2026, 1, 15), QTime(12, 0), Qt::UTC).toLocalTime().offsetFromUtc();
}

// As timedatectl does: a new file renamed over the old one.
void replaceZone(const QString& target, const QString& zone) {
    const QString part = target + QStringLiteral(".new");
    QFile::remove(part);
    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/share/zoneinfo/") + zone, part)) << zone.toStdString();
    // On the first call the target does not exist yet, so a failed remove is accepted there.
    ASSERT_TRUE(QFile::remove(target) || !QFile::exists(target));
    ASSERT_TRUE(QFile::rename(part, target));
}
} // namespace

TEST(LocalZone, APinnedZoneFileIsReadOnceAndAgainWhenReplaced) {
    const QByteArray savedTz = qgetenv("TZ");
    const bool hadTz = qEnvironmentVariableIsSet("TZ");

    qputenv("TZ", "UTC");
    EXPECT_FALSE(PinLocalTimeZone("/usr/share/zoneinfo/Asia/Shanghai")) << "a TZ of the user's own stays";
    EXPECT_EQ(qgetenv("TZ"), "UTC");

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("localtime"));
    replaceZone(file, QStringLiteral("Asia/Shanghai"));
    qunsetenv("TZ");
    ASSERT_TRUE(PinLocalTimeZone(QFile::encodeName(file)));
    EXPECT_EQ(offsetInJanuary(), 8 * 3600);

    LocalZoneWatch watch(3600 * 1000);
    EXPECT_FALSE(watch.check()) << "nothing changed";
    replaceZone(file, QStringLiteral("America/New_York"));
    EXPECT_EQ(offsetInJanuary(), 8 * 3600) << "pinned: glibc does not look at the file by itself";
    EXPECT_TRUE(watch.check());
    EXPECT_EQ(offsetInJanuary(), -5 * 3600);
    // and back, which reads the first spelling of the path again
    replaceZone(file, QStringLiteral("Asia/Shanghai"));
    EXPECT_TRUE(watch.check());
    EXPECT_EQ(offsetInJanuary(), 8 * 3600);

    // tzset makes later tests see the restored TZ rather than the pinned file.
    if (hadTz) qputenv("TZ", savedTz);
    else qunsetenv("TZ");
    ::tzset();
}
