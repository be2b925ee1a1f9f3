#pragma once
// A bound on one PostgreSQL call, kept from outside libpq. A server that holds its answer (a
// lock held elsewhere, a stopped process, a frozen host whose kernel still acknowledges) keeps
// libpq waiting for as long as it likes; TCP's timeouts never see it. Past the bound a thread
// of its own shuts the connection's socket down: libpq's wait ends with an error and the call
// fails as on a lost server, and the connection is made again at its next use.
#include <QSqlDatabase>

namespace dtu {

class CallDeadline {
public:
    // ms <= 0, or a connection that is not an open PostgreSQL one: no bound.
    CallDeadline(const QSqlDatabase& db, int ms);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    bool expired() const; // the socket was shut down
    int bound() const { return ms_; }

private:
    int id_ = 0;
    int ms_ = 0;
};

} // namespace dtu
