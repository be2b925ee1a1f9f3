#include "core/localzone.h"

#include <QLoggingCategory>
#include <ctime>
#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcZone, "dtu.zone", QtInfoMsg)

namespace dtu {

namespace {
// Set before any thread starts; only the GUI thread's watch changes them afterwards.
QByteArray g_file;
bool g_spelledAgain = false;
struct stat g_seen {};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

QByteArray spelling(const QByteArray& file, bool again) {
    // glibc reads the file again only when TZ reads differently: the same path, spelled
    // with "/./" before its last part.
    if (!again) return ':' + file;
    const qsizetype slash = file.lastIndexOf('/');
    return ':' + (slash < 0 ? "./" + file : file.left(slash) + "/." + file.mid(slash));
}
} // namespace

bool PinLocalTimeZone(const QByteArray& file) {
    if (qEnvironmentVariableIsSet("TZ")) return false;
    struct stat st {};
    if (::stat(file.constData(), &st) != 0) return false; // glibc's UTC fallback stays as it is
    g_file = file;
    g_seen = st;
    g_spelledAgain = false;
    qputenv("TZ", spelling(file, false));
    ::tzset();
    return true;
}

LocalZoneWatch::LocalZoneWatch(int intervalMs, QObject* parent) : QObject(parent) {
    if (g_file.isEmpty()) return;
    connect(&timer_, &QTimer::timeout, this, &LocalZoneWatch::check);
    timer_.start(intervalMs);
}

bool LocalZoneWatch::check() {
    if (g_file.isEmpty()) return false;
    struct stat st {};
    if (::stat(g_file.constData(), &st) != 0 || sameFile(st, g_seen)) return false;
    g_seen = st;
    g_spelledAgain = !g_spelledAgain;
    // An existing variable's value is swapped in place; a reader elsewhere sees the old
    // spelling or the new one, both valid.
    qputenv("TZ", spelling(g_file, g_spelledAgain));
    ::tzset();
    qCInfo(lcZone).noquote() << "the local time zone file" << g_file << "changed; local times follow it from now";
    return true;
}

} // namespace dtu
