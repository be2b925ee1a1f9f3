#pragma once
// What the web console keeps across a restart, in the service's state folder ($STATE_DIRECTORY,
// /var/lib/dtuconsole under systemd; else the users file's folder): a secret of its own
// (web-secret, 32 random bytes, 0600) that signs the sessions file (web-sessions) and the
// browsers' device cookies. The file is written off the console's thread: a slow disk never
// holds the console up, and only the latest state is written.
#include <QByteArray>
#include <QString>
#include <memory>

namespace dtu {

class WebState {
public:
    WebState();
    ~WebState(); // the last state written, waiting at most kEndWaitMs
    static constexpr int kEndWaitMs = 2000;
    static QString defaultDir(const QString& usersFile);

    // Reads or makes the folder's secret; false with why when it cannot (a secret of this run
    // only is used then, and nothing is kept across a restart).
    bool open(const QString& dir, QString* why);
    bool keeping() const { return keeping_; }
    QString sessionsFile() const;

    // HMAC-SHA256 under the secret, base64url.
    QByteArray sign(const QByteArray& data) const;
    bool signatureMatches(const QByteArray& data, const QByteArray& signature) const;

    // The sessions file's payload when its signature holds; empty with why otherwise (no file
    // is no why).
    QByteArray readSessions(QString* why) const;
    // Handed to the writer: returns at once, the file replaced whole later.
    void writeSessions(const QByteArray& payload);
    // What the writer could not do since it was last asked, once.
    QString writeFailure();

    // A browser's device cookie: who logged in with it, signed; its id counts its failures.
    QByteArray deviceCookie(const QString& user) const;
    // The cookie's id when it is ours and for this user; empty otherwise.
    QByteArray deviceOf(const QByteArray& cookie, const QString& user) const;

private:
    struct Writer;
    std::shared_ptr<Writer> writer_;
    QString dir_;
    QByteArray secret_;
    bool keeping_ = false;
};

} // namespace dtu
