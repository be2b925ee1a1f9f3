#include "engines/store/calldeadline.h"

#include <QLoggingCategory>
#include <QSqlDriver>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>

Q_LOGGING_CATEGORY(lcDeadline, "dtu.store", QtInfoMsg)

namespace dtu {

namespace {
using Clock = std::chrono::steady_clock;

// libpq is loaded by Qt's PostgreSQL driver, privately: its PQsocket is looked up in it
// rather than linked, so the programs need no libpq of their own.
int socketOf(const QSqlDatabase& db) {
    if (!db.isOpen() || db.driverName() != QLatin1String("QPSQL") || !db.driver()) return -1;
    const QVariant handle = db.driver()->handle();
    // Qt names the type by libpq's struct tag
    if (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0) return -1;
    const void* conn = *static_cast<void* const*>(handle.constData());
    using SocketOf = int (*)(const void*);
    static const SocketOf pqSocket = [] {
        void* lib = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
        return lib ? reinterpret_cast<SocketOf>(::dlsym(lib, "PQsocket")) : nullptr;
    }();
    return conn && pqSocket ? pqSocket(conn) : -1;
}

class Watch {
public:
    static Watch& instance() {
        static Watch* watch = new Watch; // lives to the process's end, with its thread
        return *watch;
    }
    int add(int fd, Clock::time_point due) {
        std::lock_guard lock(m_);
        const int id = ++lastId_;
        calls_[id] = {fd, due, false};
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        cv_.notify_one();
        return id;
    }
    // Once removed, the socket is the caller's again: it is never shut down after this.
    void remove(int id) {
        std::lock_guard lock(m_);
        calls_.erase(id);
    }
    bool fired(int id) {
        std::lock_guard lock(m_);
        const auto it = calls_.find(id);
        return it != calls_.end() && it->second.fired;
    }

private:
    struct Call {
        int fd;
        Clock::time_point due;
        bool fired;
    };
    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            Clock::time_point next = Clock::time_point::max();
            const Clock::time_point now = Clock::now();
            for (auto& [id, c] : calls_) {
                if (c.fired) continue;
                if (c.due <= now) {
                    c.fired = true;
                    ::shutdown(c.fd, SHUT_RDWR);
                    qCWarning(lcDeadline) << "a database call outlasted its bound; its connection was shut down";
                } else if (c.due < next) {
                    next = c.due;
                }
            }
            if (next == Clock::time_point::max()) cv_.wait(lock);
            else cv_.wait_until(lock, next);
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::map<int, Call> calls_;
    int lastId_ = 0;
    std::thread thread_;
};
} // namespace

CallDeadline::CallDeadline(const QSqlDatabase& db, int ms) {
    if (ms <= 0) return;
    const int fd = socketOf(db);
    if (fd < 0) return;
    ms_ = ms;
    id_ = Watch::instance().add(fd, Clock::now() + std::chrono::milliseconds(ms));
}

CallDeadline::~CallDeadline() {
    if (id_) Watch::instance().remove(id_);
}

bool CallDeadline::expired() const { return id_ && Watch::instance().fired(id_); }

} // namespace dtu
