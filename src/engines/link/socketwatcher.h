#pragma once
// Thousands of sessions' sockets behind one descriptor in the Qt event loop. Qt's loop
// polls every socket notifier on every pass; with 5,000 sessions that poll was most of
// an idle console's CPU. Here the sockets sit in one epoll set, level-triggered, and only
// the epoll descriptor is a notifier: a pass costs the same for 5 sessions or 5,000. On a
// thread whose loop is itself an epoll set, the sockets go straight into it instead, which
// saves a second wait per wake-up.
#include "core/epolldispatcher.h"

#include <QHash>
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace dtu {

class SocketWatcher : public QObject, private EpollDispatcher::DescriptorOwner {
    Q_OBJECT
public:
    explicit SocketWatcher(QObject* parent = nullptr);
    ~SocketWatcher() override;
    bool isValid() const { return ep_ >= 0 || loop_; }

    // The owner tells its registrations apart from a later one on the same descriptor
    // number: a socket libmosquitto closed may come back as another session's.
    void watch(int fd, const void* owner, std::function<void()> onRead, std::function<void()> onWrite, bool writeWanted = false);
    void setWriteWanted(int fd, const void* owner, bool wanted);
    void unwatch(int fd, const void* owner);
    int watched() const { return static_cast<int>(entries_.size()); }

private:
    struct Entry {
        const void* owner = nullptr;
        quint32 generation = 0;
        bool write = false;
        std::function<void()> onRead, onWrite;
    };
    void dispatch();
    void descriptorReady(int fd, std::uint32_t events) override;
    void ready(int fd, quint32 generation, std::uint32_t events);
    EpollDispatcher* loop_ = nullptr; // the thread's loop takes the sockets itself
    int ep_ = -1;
    quint32 generation_ = 0;
    QSocketNotifier* notifier_ = nullptr;
    QHash<int, Entry> entries_;
};

} // namespace dtu
