/*
 * Keeps web users' own password changes in a separate file and lays them over the users read from
 * the users file. read() parses and vets the file. applied() overlays each line whose base still
 * equals the SHA-256 of that user's current hash in the users file. record() rewrites the whole
 * file with the lines that still hold plus the new one. Because the base ties each change to the
 * hash it replaced, a later change in the users file stops the line from applying without anyone
 * deleting it.
 */
#include "console/web/webpasswords.h"

#include "console/web/webstate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace dtu {

namespace {
// The base stored on each line is the hex SHA-256 of the users file's hash, so it is always 64
// characters, which read() checks.
QByteArray baseOf(const QByteArray& fileHash) {
    return QCryptographicHash::hash(fileHash, QCryptographicHash::Sha256).toHex();
}
} // namespace

// The file is named web-passwords and sits in WebState::defaultDir, which prefers STATE_DIRECTORY
// over the users file's own folder.
QString WebPasswordChanges::defaultPath(const QString& usersFile) {
    return QDir(WebState::defaultDir(usersFile)).filePath(QStringLiteral("web-passwords")); // beside the sessions
}

bool WebPasswordChanges::read(QList<Line>* lines, QString* why) const {
    lines->clear();
    struct stat st {};
    // stat comes before opening, so a missing file means no changes, and a file that group or
    // others may use is refused before anything is read.
    if (::stat(QFile::encodeName(path_).constData(), &st) != 0) {
        if (errno == ENOENT) return true; // nobody changed a password yet
        *why = QStringLiteral("%1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Any group or other bit, whether read, write or execute, fails the check; 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        *why = QStringLiteral("%1 的权限 %2 允许其他人读取，请改为 0600 (chmod 600)").arg(path_).arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
        return false;
    }
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("%1 无法读取: %2").arg(path_, f.errorString());
        return false;
    }
    const QList<QByteArray> text = f.readAll().split('\n');
    // i counts every line, blank and comment lines included, so i + 1 in the error is the file's
    // own line number.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QByteArray line = text[i].trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        const QList<QByteArray> f3 = line.split(':');
        // One bad line fails the whole file and clears what was gathered. Splitting on ':' means a
        // hash containing ':' gives more than three fields and fails.
        if (f3.size() != 3 || !WebUsers::validName(QString::fromUtf8(f3[0])) || f3[1].size() != 64 || !f3[2].startsWith('$')) {
            *why = QStringLiteral("%1 第%2行格式不对").arg(path_).arg(i + 1);
            lines->clear();
            return false;
        }
        lines->append({QString::fromUtf8(f3[0]), f3[1], f3[2]});
    }
    return true;
}

WebUsers WebPasswordChanges::applied(const WebUsers& fromFile, QString* why) const {
    WebUsers users = fromFile;
    QList<Line> lines;
    // On a read failure, why is set and the users come back exactly as the users file has them.
    if (!read(&lines, why)) return users;
    for (const Line& l : lines) {
        const WebUser* u = fromFile.find(l.name);
        // The base is checked against fromFile, not users, so lines applied earlier in this loop
        // never change what later lines are compared with.
        if (!u || baseOf(u->hash) != l.base) continue; // set again by an administrator, or gone
        WebUser changed = *u;
        changed.hash = l.hash;
        users.put(changed);
    }
    return users;
}

bool WebPasswordChanges::record(const WebUsers& fromFile, const QString& name, const QByteArray& hash, QString* why) const {
    const WebUser* u = fromFile.find(name);
    if (!u) {
        *why = QStringLiteral("用户文件中没有用户 %1").arg(name);
        return false;
    }
    QList<Line> lines;
    QString unread;
    read(&lines, &unread); // a file that cannot be read is replaced: it held nothing usable
    QByteArray text("# Passwords changed in the web console: name:SHA-256 of the users file's hash:new hash\n");
    for (const Line& l : lines) {
        const WebUser* other = fromFile.find(l.name);
        // Other users' lines that still hold are kept, while name's old line is left out in favour
        // of the new one below; lines that no longer hold vanish here.
        if (l.name != name && other && baseOf(other->hash) == l.base) text += l.name.toUtf8() + ':' + l.base + ':' + l.hash + '\n';
    }
    // The new line's base comes from fromFile now, so the line holds until the users file's hash
    // for name changes.
    text += name.toUtf8() + ':' + baseOf(u->hash) + ':' + hash + '\n';
    // QSaveFile writes to a temporary and replaces path_ only on commit(), so any failure leaves
    // the old file in place.
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly)) {
        *why = QStringLiteral("无法写入 %1: %2").arg(path_, f.errorString());
        return false;
    }
    f.write(text);
    // Permissions are set on the open handle before commit, so the file never appears at path_
    // open to others, which read() would refuse.
    if (::fchmod(f.handle(), 0600) != 0) {
        *why = QStringLiteral("无法设置 %1 的权限: %2").arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        f.cancelWriting();
        return false;
    }
    if (!f.commit()) {
        *why = QStringLiteral("无法写入 %1: %2").arg(path_, f.errorString());
        return false;
    }
    return true;
}

} // namespace dtu
