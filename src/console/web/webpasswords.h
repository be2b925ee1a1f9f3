#pragma once
// Passwords the web users changed themselves ("修改密码"). The service may not write the users
// file (/etc is read-only to it), so they are kept apart, in the service's state folder: one
// line a user, "name:<SHA-256 of the users file's hash it replaces>:<new hash>", 0600. A line
// holds only while the users file still has that hash, so a password an administrator sets
// afterwards (dtudb web-user passwd) wins, and a user removed and added again starts afresh.
#include "console/web/webusers.h"

#include <QString>

namespace dtu {

class WebPasswordChanges {
public:
    // The state folder the sessions are kept in (WebState::defaultDir).
    static QString defaultPath(const QString& usersFile);
    explicit WebPasswordChanges(QString path) : path_(std::move(path)) {}
    const QString& path() const { return path_; }

    // The users as the users file has them, with the changes that still hold. No file: none.
    // A file open to others or with a bad line applies nothing and says why.
    WebUsers applied(const WebUsers& fromFile, QString* why) const;
    // name's new hash over the one fromFile has; the file is replaced whole, lines that no
    // longer hold dropped. False with why: nothing changed.
    bool record(const WebUsers& fromFile, const QString& name, const QByteArray& hash, QString* why) const;

private:
    struct Line {
        QString name;
        QByteArray base, hash;
    };
    bool read(QList<Line>* lines, QString* why) const;
    QString path_;
};

} // namespace dtu
