/*
 * Keeps one named Qt SQL connection and one reusable forward-only query for the dtuinfo roster and
 * the dtuevent history tables. The connection string comes from ftdb.ini (local path first, then
 * system) through ReconnectDatabase, or directly through connectTo; both go through
 * resetConnection, which replaces the named connection and its query, and open() then opens it
 * lazily. Every statement runs through exec or eachRow, which open the connection, put a
 * CallDeadline around the call and share run(). A failure marks the connection suspect and is
 * thrown as a Failure. Callers that read numRowsAffected or step query_ after exec depend on
 * query_ being the statement just run.
 */
#include "engines/store/dtustore.h"

#include "engines/store/calldeadline.h"
#include "engines/store/connstring.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <unistd.h>
#include <sys/stat.h>
#include <pwd.h>
#include <grp.h>
#include <QLoggingCategory>
#include <QSqlError>
#include <QSqlRecord>
#include <algorithm>

Q_LOGGING_CATEGORY(lcStore, "dtu.store", QtInfoMsg)

namespace dtu {

namespace {

// A column the table lacks reads as an empty string instead of failing the row.
QString field(const QSqlRecord& rec, const char* name) {
    const int i = rec.indexOf(QLatin1String(name)); // Qt matches field names without regard to case
    return i < 0 ? QString() : rec.value(i).toString();
}

DtuRow rowFrom(const QSqlRecord& rec) {
    DtuRow r;
    r.dtuid = field(rec, "dtuid");
    r.password = field(rec, "password");
    r.username = field(rec, "username");
    r.teleno = field(rec, "teleno");
    r.vcomport = field(rec, "vcomport");
    // A missing or non-numeric delflag reads as 0, because toInt of an empty string is 0.
    r.delflag = field(rec, "delflag").toInt();
    // addtime is read as the driver's date value, not through field's string, so it keeps its
    // type; without the column it stays an invalid QDateTime.
    const int i = rec.indexOf(QStringLiteral("addtime"));
    if (i >= 0) r.addtime = rec.value(i).toDateTime();
    return r;
}

// Returns false only when the file cannot be opened; a readable empty file gives true and empty
// text.
bool readWhole(const QString& path, QString& out) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    out = QString::fromLocal8Bit(f.readAll());
    return true;
}

QString describe(const QSqlError& e, const QString& sql) {
    QString msg = QStringLiteral("数据库操作失败: %1").arg(e.text().trimmed());
    // Either phrase is taken as a missing table, so the hint works whichever driver reported it.
    const bool missing = e.text().contains(QLatin1String("no such table"), Qt::CaseInsensitive) ||
                         e.text().contains(QLatin1String("does not exist"), Qt::CaseInsensitive);
    // The dtuevent hint is chosen from the SQL text and the dtuinfo hint from the error text.
    if (missing && sql.contains(QLatin1String("dtuevent")))
        msg += QStringLiteral(" (表 dtuevent 不存在? 控制台写入第一条历史时创建，也可用 dtudb init 创建)");
    else if (missing && e.text().contains(QLatin1String("dtuinfo"), Qt::CaseInsensitive))
        msg += QStringLiteral(" (表 dtuinfo 不存在或不完整? 可用 dtudb init 创建)");
    // The SQL is simplified so a multi-line statement stays on the message's one line.
    return msg + QStringLiteral(" [") + sql.simplified() + QLatin1Char(']');
}

} // namespace

DtuStore::DtuStore(ConfigPaths paths, const QString& connectionName)
    : paths_(std::move(paths)), name_(connectionName) {}

DtuStore::~DtuStore() {
    // The query is dropped first, and the QSqlDatabase copy ends with its block, so nothing still
    // uses the connection when removeDatabase runs.
    query_.reset();
    if (QSqlDatabase::contains(name_)) {
        { QSqlDatabase db = QSqlDatabase::database(name_, false); db.close(); }
        QSqlDatabase::removeDatabase(name_);
    }
}

// false: this never opens; opening, with its SQLite checks, goes only through open().
QSqlDatabase DtuStore::database() const { return QSqlDatabase::database(name_, false); }

bool DtuStore::isOpen() const { return QSqlDatabase::contains(name_) && database().isOpen(); }

Failure DtuStore::failed(const QString& text, const CallDeadline* deadline) {
    // A call that failed may have found the connection broken: the next activation
    // connects again instead of trusting it.
    suspect_ = true;
    // A call cut off by its bound gets the timeout message in whole seconds, e.g. a bound of 15000
    // ms shows 15 and 1500 ms shows 1.
    if (deadline && deadline->expired())
        return Failure(QStringLiteral("数据库%1秒内没有应答，连接已断开 (%2)").arg(deadline->bound() / 1000).arg(text));
    return Failure(text);
}

Failure DtuStore::failed(const QSqlError& e, const QString& sql, const CallDeadline* deadline) {
    return failed(describe(e, sql), deadline);
}

void DtuStore::ReconnectDatabase() {
    QString text;
    // Only when neither file can be read does this throw; the system file is not read if the local
    // one can be.
    if (!readWhole(paths_.local(QStringLiteral("ftdb.ini")), text) &&
        !readWhole(paths_.system(QStringLiteral("ftdb.ini")), text))
        throw ConnectionFileFailure(QStringLiteral("无法读取数据库连接文件 %1 或 %2")
                                        .arg(paths_.local(QStringLiteral("ftdb.ini")),
                                             paths_.system(QStringLiteral("ftdb.ini"))));
    // The same file and a connection that works: keep it. Connecting again on every
    // activation would put the window at the mercy of a server that does not answer.
    if (!text.isEmpty() && (text != connectionString_ || !isOpen() || suspect_)) {
        // An empty file never replaces the connection: open() then works with whatever was set up
        // before, and throws if nothing ever was.
        if (isOpen()) database().close();
        connectionString_ = text;
        configured_ = true;
        // A connection taken from ftdb.ini never creates a missing SQLite file.
        createSqlite_ = false;
        resetConnection(TranslateConnectionString(text));
    }
    open();
}

// Unlike ReconnectDatabase, this always rebuilds the connection, and the caller decides whether a
// missing SQLite file may be created.
void DtuStore::connectTo(const QString& connectionString, bool createSqliteFile) {
    connectionString_ = connectionString;
    configured_ = true;
    createSqlite_ = createSqliteFile;
    resetConnection(TranslateConnectionString(connectionString));
    open();
}

QSqlDatabase AddConnection(const SqlTarget& t, const QString& name, const QString& extraOptions) {
    QSqlDatabase db = QSqlDatabase::addDatabase(t.driver, name);
    db.setDatabaseName(t.databaseName);
    if (!t.host.isEmpty()) db.setHostName(t.host);
    if (t.port > 0) db.setPort(t.port);
    if (!t.user.isEmpty()) db.setUserName(t.user);
    if (!t.password.isEmpty()) db.setPassword(t.password);
    // SQLite waits up to 5000 ms on a locked database before the call fails.
    if (t.driver == QLatin1String("QSQLITE")) db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    // libpq waits on a vanished server until TCP gives up, many minutes by default: give up
    // on a connect after 5 s and on a silent established connection within about 10 s.
    if (t.driver == QLatin1String("QPSQL"))
        db.setConnectOptions(QLatin1String(kPostgresBounds) + (extraOptions.isEmpty() ? QString() : QLatin1Char(';') + extraOptions));
    return db;
}

void DtuStore::resetConnection(const SqlTarget& t) {
    // The driver is checked before teardown, so an unavailable driver leaves the old connection in
    // place.
    if (!QSqlDatabase::isDriverAvailable(t.driver))
        throw DatabaseOpenFailure(QStringLiteral("数据库驱动 %1 不可用 (可用: %2)")
                                      .arg(t.driver, QSqlDatabase::drivers().join(QLatin1Char(','))));
    query_.reset();
    if (QSqlDatabase::contains(name_)) {
        { QSqlDatabase old = QSqlDatabase::database(name_, false); old.close(); }
        QSqlDatabase::removeDatabase(name_);
    }
    QSqlDatabase db = AddConnection(t, name_);
    // A freshly built connection is trusted again until a call fails on it.
    suspect_ = false;
    query_ = std::make_unique<QSqlQuery>(db);
    query_->setForwardOnly(true); // rows are read once, in order: no cached copy of the whole table
}

namespace {
QString ownerAndMode(const struct stat& st) {
    const passwd* pw = ::getpwuid(st.st_uid);
    const group* gr = ::getgrgid(st.st_gid);
    return QStringLiteral("属于 %1:%2，权限 %3")
        .arg(pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(st.st_uid),
             gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(st.st_gid))
        .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
}
} // namespace

// A file that is there but closed to this user is not "missing": say whose it is.
QString DtuStore::sqliteAccessProblem(const QString& path) {
    // An empty result means no access problem was found, including a file that simply does not
    // exist; open() decides that case.
    const QByteArray file = QFile::encodeName(path);
    struct stat st {};
    if (::stat(file.constData(), &st) == 0) {
        // The file exists but is unreadable: the message names its owner, its mode and the
        // effective user.
        if (::access(file.constData(), R_OK) == 0) return {};
        const passwd* me = ::getpwuid(::geteuid());
        return QStringLiteral("SQLite 数据库文件 %1 %2，本用户 %3 无法读取")
            .arg(path, ownerAndMode(st), me ? QString::fromLocal8Bit(me->pw_name) : QString::number(::geteuid()));
    }
    // After a failed stat only EACCES, a directory on the path that cannot be searched, is
    // reported.
    if (errno != EACCES) return {};
    const QString folder = QFileInfo(path).absolutePath();
    struct stat dir {};
    if (::stat(QFile::encodeName(folder).constData(), &dir) != 0) return QStringLiteral("无法访问 SQLite 数据库文件 %1 所在的目录").arg(path);
    return QStringLiteral("无法访问 SQLite 数据库文件 %1: 目录 %2 %3").arg(path, folder, ownerAndMode(dir));
}

void DtuStore::open() {
    if (!configured_)
        throw DatabaseOpenFailure(QStringLiteral("数据库连接串为空: 默认的 Microsoft.Jet.OLEDB.4.0 (Access) 在此平台不可用"));
    QSqlDatabase db = database();
    if (db.isOpen()) return;
    // Opening a mistyped SQLite path would silently create an empty database.
    if (db.driverName() == QLatin1String("QSQLITE")) {
        // This check comes before the existence test, because a file behind an unsearchable
        // directory would otherwise be reported as missing.
        if (const QString why = sqliteAccessProblem(db.databaseName()); !why.isEmpty()) throw DatabaseOpenFailure(why);
        if (!createSqlite_ && !QFileInfo::exists(db.databaseName()))
            throw DatabaseOpenFailure(QStringLiteral("SQLite 数据库文件不存在: %1").arg(db.databaseName()));
    }
    if (!db.open())
        throw DatabaseOpenFailure(QStringLiteral("数据库打开失败: %1").arg(db.lastError().text().trimmed()));
    qCDebug(lcStore) << "database open:" << db.driverName() << db.databaseName();
}

void DtuStore::exec(const QString& sql, const QVariantList& binds) {
    open();
    // The deadline lives until run returns, so the bound covers both prepare and exec, and its
    // destructor hands the socket back.
    const CallDeadline deadline(database(), callBoundMs_);
    run(sql, binds, deadline);
}

void DtuStore::run(const QString& sql, const QVariantList& binds, const CallDeadline& deadline) {
    QSqlQuery& q = *query_;
    // The previous result set is released before the shared query is prepared again.
    q.finish();
    if (!q.prepare(sql)) throw failed(q.lastError(), sql, &deadline);
    // Values bind positionally, in the order of the ? placeholders.
    for (const QVariant& b : binds) q.addBindValue(b);
    if (!q.exec()) throw failed(q.lastError(), sql, &deadline);
}

void DtuStore::eachRow(const QString& sql, const QVariantList& binds, const std::function<void(const QSqlQuery&)>& fn) {
    open();
    // Rows of a forward-only PostgreSQL query arrive while they are read: the bound covers both.
    const CallDeadline deadline(database(), callBoundMs_);
    run(sql, binds, deadline);
    QSqlQuery& q = *query_;
    while (q.next()) fn(q);
    // Rows that stopped coming are a failure, not the end of the table.
    if (q.lastError().isValid()) throw failed(q.lastError(), sql, &deadline);
}

void DtuStore::select(const QString& sql, const QVariantList& binds,
                          const std::function<void(const DtuRow&)>& fn) {
    // Each row's record is turned into a DtuRow before the callback sees it.
    eachRow(sql, binds, [&fn](const QSqlQuery& q) { fn(rowFrom(q.record())); });
}

void DtuStore::forEachRosterRow(const std::function<void(const DtuRow&)>& fn) {
    // The roster is ordered by user and virtual COM port; the listed rows at 671 come in whatever
    // order the database returns.
    select(QStringLiteral("select * from dtuinfo where delflag=0 order by USERNAME,VCOMPORT"), {}, fn);
}

void DtuStore::forEachListedRow(const std::function<void(const DtuRow&)>& fn) {
    select(QStringLiteral("select * from  dtuinfo where  delflag=0"), {}, fn);
}

void DtuStore::appendRow(const DtuRow& r) {
    // New rows always get delflag 0, and an invalid addtime becomes the current time.
    exec(QStringLiteral("insert into dtuinfo (DTUID,password,username,delflag,addtime,teleno,vcomport) "
                        "values (?,?,?,?,?,?,?)"),
         {r.dtuid, r.password, r.username, 0, r.addtime.isValid() ? r.addtime : QDateTime::currentDateTime(),
          r.teleno, r.vcomport});
}

std::optional<DtuRow> DtuStore::findRow(const QString& dtuid) {
    std::optional<DtuRow> found;
    select(QStringLiteral("select * from dtuinfo where dtuid=?"), {dtuid}, [&](const DtuRow& r) {
        // With duplicate dtuids, the first row returned is kept and the rest are still read.
        if (!found) found = r;
    });
    return found;
}

bool DtuStore::updateRow(const QString& dtuid, const DtuRow& v) {
    // Updating also sets delflag to 0, so a row marked deleted is listed again.
    exec(QStringLiteral("update dtuinfo set password=?, username=?, teleno=?, delflag=0, vcomport=? where dtuid=?"),
         {v.password, v.username, v.teleno, v.vcomport, dtuid});
    return query_->numRowsAffected() > 0;
}

int DtuStore::deleteRows(const QString& dtuid) {
    exec(QStringLiteral("delete from dtuinfo where dtuid=?"), {dtuid});
    // This can be more than 1 when dtuids repeat, and numRowsAffected gives -1 when the driver
    // cannot tell.
    return query_->numRowsAffected();
}

void DtuStore::createTable() {
    const bool pg = database().driverName() == QLatin1String("QPSQL");
    // PostgreSQL gets timestamp and other drivers get datetime; the dtuevent table is created too.
    exec(QStringLiteral("create table if not exists dtuinfo (DTUID varchar(16) not null, password varchar(6), "
                        "username varchar(200), teleno varchar(64), vcomport varchar(255), "
                        "delflag integer default 0, addtime %1)")
             .arg(pg ? QStringLiteral("timestamp") : QStringLiteral("datetime")));
    exec(QStringLiteral("create index if not exists dtuinfo_dtuid on dtuinfo (DTUID)"));
    createEventTable();
}

void DtuStore::createEventTable() {
    const bool pg = database().driverName() == QLatin1String("QPSQL");
    // timestamp(3) keeps milliseconds on PostgreSQL.
    exec(QStringLiteral("create table if not exists dtuevent (DTUID varchar(16) not null, event varchar(16) not null, "
                        "at %1 not null, detail varchar(255), utcms bigint)")
             .arg(pg ? QStringLiteral("timestamp(3)") : QStringLiteral("datetime")));
    exec(QStringLiteral("create index if not exists dtuevent_at on dtuevent (at)"));
    exec(QStringLiteral("create index if not exists dtuevent_dtuid_at on dtuevent (DTUID, at)"));
    // `at` is local wall time, which repeats an hour each autumn: the instant is kept beside
    // it (milliseconds since the epoch), and a table from before gets the column and its
    // rows their instants, read as the local time they were written in.
    bool hasUtc = false;
    if (pg) {
        exec(QStringLiteral("alter table dtuevent add column if not exists utcms bigint"));
        hasUtc = true;
    } else {
        // Column 1 of each table_info row is the column name; the query is finished before the
        // next exec reuses it.
        exec(QStringLiteral("pragma table_info(dtuevent)"));
        while (query_->next())
            if (query_->value(1).toString().compare(QLatin1String("utcms"), Qt::CaseInsensitive) == 0) hasUtc = true;
        query_->finish();
        if (!hasUtc) exec(QStringLiteral("alter table dtuevent add column utcms bigint"));
    }
    exec(QStringLiteral("create index if not exists dtuevent_utc on dtuevent (utcms)"));
    exec(QStringLiteral("create index if not exists dtuevent_dtuid_utc on dtuevent (DTUID, utcms)"));
    std::vector<QVariant> local;
    // Distinct values are backfilled, so one update fills every row sharing that local time.
    exec(QStringLiteral("select distinct at from dtuevent where utcms is null"));
    while (query_->next()) local.push_back(query_->value(0));
    query_->finish();
    if (local.empty()) return;
    // The backfill runs in one transaction, so a failure leaves every row as it was.
    Transaction tx(*this);
    for (const QVariant& at : local) {
        QDateTime t = at.toDateTime();
        // The fallback parses the text form that storedTime writes.
        if (!t.isValid()) t = QDateTime::fromString(at.toString(), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        // An unparseable time leaves its rows without an instant; a null utcms never matches the
        // comparisons in events and pruneEvents.
        if (!t.isValid()) continue;
        exec(QStringLiteral("update dtuevent set utcms = ? where utcms is null and at = ?"), {t.toMSecsSinceEpoch(), at});
    }
    tx.commit();
}

namespace {
// The local time as it has always been written, for whoever reads `at`.
QString storedTime(const QDateTime& t) {
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}
} // namespace

void DtuStore::appendEvents(const std::vector<DtuEvent>& events) {
    if (events.empty()) return;
    // The statement is prepared once and executed per event, all inside one transaction.
    Transaction tx(*this);
    const QString sql = QStringLiteral("insert into dtuevent (DTUID,event,at,detail,utcms) values (?,?,?,?,?)");
    open();
    QSqlQuery& q = *query_;
    q.finish();
    if (!q.prepare(sql)) throw failed(q.lastError(), sql);
    for (const DtuEvent& e : events) {
        // Values are cut to the column widths: 16, 16 and 255 characters.
        q.addBindValue(e.dtuid.left(16));
        q.addBindValue(e.event.left(16));
        q.addBindValue(storedTime(e.at));
        q.addBindValue(e.detail.left(255));
        q.addBindValue(e.at.toMSecsSinceEpoch());
        if (!q.exec()) throw failed(q.lastError(), sql);
    }
    q.finish();
    tx.commit();
}

int DtuStore::pruneEvents(const QDateTime& before) {
    // Rows are compared by instant, so the repeated autumn hour does not confuse the cutoff.
    exec(QStringLiteral("delete from dtuevent where utcms < ?"), {before.toMSecsSinceEpoch()});
    return query_->numRowsAffected();
}

std::vector<DtuEvent> DtuStore::events(const QString& dtuid, const QDateTime& since, int limit) {
    QString sql = QStringLiteral("select DTUID,event,utcms,detail from dtuevent where utcms >= ?");
    // An invalid since becomes 0 and selects from the epoch on.
    QVariantList binds{since.isValid() ? since.toMSecsSinceEpoch() : qint64(0)};
    if (!dtuid.isEmpty()) {
        sql += QStringLiteral(" and DTUID = ?");
        binds << dtuid;
    }
    sql += QStringLiteral(" order by utcms desc");
    // A descending order plus limit keeps the newest rows: with instants 1..5 and limit 3 it
    // selects 5,4,3, and the reverse at 795 returns 3,4,5.
    if (limit > 0) sql += QStringLiteral(" limit %1").arg(limit);
    std::vector<DtuEvent> out;
    eachRow(sql, binds, [&out](const QSqlQuery& q) {
        out.push_back({q.value(0).toString(), q.value(1).toString(), QDateTime::fromMSecsSinceEpoch(q.value(2).toLongLong()),
                       q.value(3).toString()});
    });
    query_->finish();
    std::reverse(out.begin(), out.end());
    return out;
}

// The transaction begins under the call bound, and a failed begin is thrown like any other call.
DtuStore::Transaction::Transaction(DtuStore& dm) : dm_(dm) {
    dm_.open();
    const CallDeadline deadline(dm_.database(), dm_.callBoundMs_);
    if (!dm_.database().transaction())
        throw dm_.failed(QStringLiteral("无法开始事务: %1").arg(dm_.database().lastError().text()), &deadline);
}

DtuStore::Transaction::~Transaction() {
    // Without a successful commit the destructor rolls back, so an exception between begin and
    // commit undoes the whole batch.
    if (done_) return;
    const CallDeadline deadline(dm_.database(), dm_.callBoundMs_);
    dm_.database().rollback();
}

void DtuStore::Transaction::commit() {
    const CallDeadline deadline(dm_.database(), dm_.callBoundMs_);
    if (!dm_.database().commit())
        throw dm_.failed(QStringLiteral("提交失败: %1").arg(dm_.database().lastError().text()), &deadline);
    // done_ is set only after commit succeeds, so a failed commit still gets the destructor's
    // rollback.
    done_ = true;
}

} // namespace dtu
