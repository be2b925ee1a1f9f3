#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

namespace dtu {

// While TZ is unset, glibc looks at /etc/localtime again (a stat) for every local-time
// conversion, and Qt converts through it for every local QDateTime: rows, logins and status
// texts of thousands of DTUs make tens of thousands of such calls a second at a start.
// Naming the file in TZ makes glibc read it once. Call first in main, before any thread
// starts; it does nothing when TZ is set. Returns whether it pinned the file.
bool PinLocalTimeZone(const QByteArray& file = QByteArrayLiteral("/etc/localtime"));

// A pinned file is no longer looked at by glibc: this looks at it every interval and, when
// it changed (timedatectl set-timezone replaces it), has glibc read it again.
class LocalZoneWatch : public QObject {
    Q_OBJECT
public:
    explicit LocalZoneWatch(int intervalMs = 60 * 1000, QObject* parent = nullptr);
    // True when the zone file changed and was read again.
    bool check();

private:
    QTimer timer_{this};
};

} // namespace dtu
