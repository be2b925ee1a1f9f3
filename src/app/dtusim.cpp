// dtusim: field DTUs for demos, tests and benchmarks. Logs N DTUs into the broker as
// the field side, beats, echoes or generates data, and answers the remote commands.
#include "core/capturefile.h"
#include "core/unixsignals.h"
#include "engines/link/mqttclient.h"
#include "sim/fielddtu.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <deque>
#include <memory>

using namespace dtu;

namespace {

// Flushing after every line keeps the messages prompt even when stdout is a pipe and therefore
// fully buffered.
void say(const QString& s) {
    std::fputs(qPrintable(QStringLiteral("dtusim: ") + s + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

struct Sim;

// One simulated DTU: its login, its broker connection and the FieldDtu that answers remote
// commands.
struct SimDtu {
    QString id, password;
    // Created by the first login call and owned by Sim as its Qt parent. Later logins reuse it.
    MqttClient* client = nullptr;
    FieldDtu field;
    // True only between a CONNACK with rc 0 and the next disconnect. Sim::online counts these.
    bool online = false;
    bool loggingIn = false; // counts against the pacing limit until CONNACK or the drop
    // Index of the next generated message. While the DTU is offline it is moved forward to the
    // current due count.
    qint64 generated = 0;
};

// Holds the settings main fills in and all the DTUs. start queues every DTU, and pump starts
// logins while fewer than maxPending await their result. Each CONNACK or drop frees a slot and
// calls pump again, so 1000 DTUs with maxPending 100 log in 100 at a time.
struct Sim : QObject {
    QString host, prefix;
    // main overwrites these from the options. maxPending keeps its default because no option sets
    // it.
    int port = 1883, beat = 30, rate = 1, size = 16, maxPending = 100;
    enum Mode { Echo, Generate, Quiet, Replay, Device } mode = Echo;
    // Device: a local serial device carried as a real DTU carries its field device.
    int deviceFd = -1;
    QSocketNotifier* deviceNotifier = nullptr;

    // Returns false after a message on stderr, and main then exits with 2. Each readable chunk of
    // up to 4096 bytes goes up as one QoS 1 message of the single DTU.
    bool openDevice(const QString& path) {
        // O_NONBLOCK keeps reads in the notifier from stalling the event loop. O_NOCTTY keeps the
        // device from becoming the controlling terminal.
        deviceFd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (deviceFd < 0) {
            std::fprintf(stderr, "dtusim: --device %s cannot be opened: %s\n", qPrintable(path), std::strerror(errno));
            return false;
        }
        termios t{};
        // tcgetattr fails on something that is not a terminal, and such a device is used with its
        // settings unchanged.
        if (::tcgetattr(deviceFd, &t) == 0) { // a terminal: raw bytes, no echo, no line discipline
            ::cfmakeraw(&t);
            ::tcsetattr(deviceFd, TCSANOW, &t);
        }
        deviceNotifier = new QSocketNotifier(deviceFd, QSocketNotifier::Read, this);
        connect(deviceNotifier, &QSocketNotifier::activated, this, [this] {
            char buf[4096];
            const ssize_t n = ::read(deviceFd, buf, sizeof buf);
            // End of file, or an error other than EAGAIN or EINTR, disables the notifier. This
            // stops a side that stays readable from firing in a tight loop, and after 200 ms the
            // notifier is enabled again to look once more.
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
                // A pseudo-terminal's other side closed: wait for it to be opened again.
                deviceNotifier->setEnabled(false);
                QTimer::singleShot(200, this, [this] { deviceNotifier->setEnabled(true); });
                return;
            }
            // main allows --device only with exactly one DTU, so front is that DTU.
            SimDtu& d = *dtus.front();
            if (!d.online) return; // a DTU off the network loses what its device says meanwhile
            d.client->publish(topic(d, "up"), QByteArray(buf, static_cast<int>(n)), 1);
            ++sent;
        });
        return true;
    }
    // Replay: the capture's records of one DTU, the field's played, the console's expected.
    std::vector<CaptureRecord> script;
    // The capture's gaps are divided by this: at 2.0 a 10 s gap plays in 5 s.
    double speed = 1.0;
    int tailMs = 2000;
    // replayStarted makes playback begin only once, at the first successful login, and not again
    // after a reconnect.
    bool expect = false, replayStarted = false;
    // Index into script. It also steps past records that were sent toward the field.
    std::size_t next = 0;
    QByteArray got; // what the console sent down during the replay
    std::vector<std::unique_ptr<SimDtu>> dtus;
    std::deque<SimDtu*> waiting;
    // pending counts DTUs with loggingIn set, and online counts DTUs with online set.
    int pending = 0, online = 0;
    qint64 received = 0, sent = 0;
    // Times the "all online" message and generate's due count. When a replay starts it is
    // restarted, and record times are then measured from that point.
    QElapsedTimer clock;
    QTimer beatTimer, genTimer, retryTimer;

    // For example, prefix "dtu", ID "0000000000000001" and leaf "up" give
    // "dtu/0000000000000001/up".
    QString topic(const SimDtu& d, const char* leaf) const { return prefix + '/' + d.id + '/' + leaf; }

    void start() {
        clock.start();
        // Every DTU is queued, and pump logs in only as many as maxPending allows.
        for (auto& d : dtus) waiting.push_back(d.get());
        pump();
        if (beat > 0) {
            // Heartbeats go out at QoS 0 to online DTUs only. A beat of 0 or less sends none, and
            // replay sets it to 0.
            connect(&beatTimer, &QTimer::timeout, this, [this] {
                for (auto& d : dtus)
                    if (d->online) d->client->publish(topic(*d, "beat"), QByteArray::fromHex("4EAA4BEA"), 0);
            });
            beatTimer.start(beat * 1000);
        }
        if (mode == Generate) {
            connect(&genTimer, &QTimer::timeout, this, [this] { generate(); });
            // Every 10 ms generate works out the due count from elapsed time, so timer jitter does
            // not change the rate.
            genTimer.start(10);
        }
        retryTimer.setInterval(1000);
        connect(&retryTimer, &QTimer::timeout, this, [this] {
            // misc is called on every client once a second, whether it is connected or not.
            for (auto& d : dtus) d->client->misc();
        });
        retryTimer.start();
    }

    // Called again after every login result, so queued DTUs go on as slots free.
    void pump() {
        while (pending < maxPending && !waiting.empty()) {
            SimDtu* d = waiting.front();
            waiting.pop_front();
            login(*d);
        }
    }

    // The pointer captured by the lambdas stays valid because each SimDtu lives in its own
    // unique_ptr in dtus.
    void login(SimDtu& d) {
        if (!d.client) {
            MqttOptions o;
            o.host = host;
            o.port = port;
            o.clientId = QStringLiteral("dtusim-") + d.id;
            o.username = d.id;
            o.password = d.password;
            o.keepAlive = 30;
            o.sendMaximum = 1000;
            d.client = new MqttClient(o, this);
            SimDtu* p = &d;
            connect(d.client, &MqttClient::connected, this, [this, p](int rc) { onConnected(*p, rc); });
            connect(d.client, &MqttClient::disconnected, this, [this, p](int rc) { onDisconnected(*p, rc); });
            connect(d.client, &MqttClient::messageReceived, this,
                    [this, p](const QString&, const QByteArray& payload) { onDown(*p, payload); });
        }
        // A DTU whose connectToBroker reports failure takes no slot and is queued again after a
        // second.
        if (d.client->connectToBroker()) {
            d.loggingIn = true;
            ++pending;
        } else QTimer::singleShot(1000, this, [this, &d] { waiting.push_back(&d); pump(); });
    }

    // Acts only while loggingIn is set, so connected and disconnected for the same attempt free
    // one slot between them.
    void loginDone(SimDtu& d) {
        if (!d.loggingIn) return;
        d.loggingIn = false;
        --pending;
    }

    // A refused login leaves the DTU offline, and no retry is scheduled on this path.
    void onConnected(SimDtu& d, int rc) {
        loginDone(d);
        if (rc != 0) {
            say(QStringLiteral("%1 login refused (CONNACK %2)").arg(d.id).arg(rc));
        } else {
            d.online = true;
            ++online;
            d.client->subscribe(topic(d, "down"), 1);
            // The 300 ms delay gives the subscription time first. The clock restarts so that
            // record times count from the first record.
            if (mode == Replay && !replayStarted) {
                replayStarted = true;
                QTimer::singleShot(300, this, [this, &d] { clock.restart(); playNext(d); }); // the subscription first
            }
            // Printed whenever the count reaches the total, so a full recovery after drops prints
            // again.
            if (online == static_cast<int>(dtus.size()))
                say(QStringLiteral("all %1 online in %2 ms").arg(online).arg(clock.elapsed()));
        }
        pump();
    }

    // rc 0 counts as an intended close and is not retried. Any other rc queues the DTU again after
    // a second.
    void onDisconnected(SimDtu& d, int rc) {
        loginDone(d); // a connection that died before its CONNACK frees its slot too
        if (d.online) {
            d.online = false;
            --online;
        }
        if (rc != 0) {
            say(QStringLiteral("%1 connection lost (%2), logging in again").arg(d.id).arg(rc));
            QTimer::singleShot(1000, this, [this, &d] { waiting.push_back(&d); pump(); });
        }
        pump();
    }

    // In replay, what comes down is only collected. Otherwise FieldDtu's answer goes up if there
    // is one, echo mode returns anything unanswered, and device mode writes it to the device.
    // Quiet and generate drop what is unanswered.
    void onDown(SimDtu& d, const QByteArray& payload) {
        ++received;
        if (mode == Replay) {
            got += payload; // a replayed field answers nothing by itself: the capture holds its answers
            return;
        }
        if (auto reply = d.field.answer(payload, QDateTime::currentDateTime())) {
            d.client->publish(topic(d, "up"), *reply, 1);
            ++sent;
            return;
        }
        if (mode == Echo) {
            d.client->publish(topic(d, "up"), payload, 1);
            ++sent;
        }
        if (mode == Device) {
            // A partial write continues from where it stopped. EAGAIN, EINTR or a zero write waits
            // 1 ms and tries again, which blocks the event loop meanwhile. Any other error drops
            // the rest.
            for (qsizetype done = 0; done < payload.size();) { // a device's line is slow: a short wait, never a loss
                const ssize_t n = ::write(deviceFd, payload.constData() + done, static_cast<size_t>(payload.size() - done));
                if (n > 0) done += n;
                else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
                else ::usleep(1000);
            }
        }
    }

    // Skips records that were sent toward the field. If the next field record is not due yet, it
    // reschedules itself; otherwise it publishes the record and goes on to the next, so records
    // already due go out back to back. After the last record, finish runs once tailMs has passed.
    void playNext(SimDtu& d) {
        while (next < script.size() && script[next].toField) ++next;
        if (next >= script.size()) {
            say(QStringLiteral("replayed %1 record(s); waiting %2 ms for the console").arg(sent).arg(tailMs));
            QTimer::singleShot(tailMs, this, [this] { finish(); });
            return;
        }
        const CaptureRecord& r = script[next];
        // A record 2.5 s after the first, at speed 2, is due 1250 ms after the clock restart.
        const qint64 dueMs = static_cast<qint64>(double(r.usecs - script.front().usecs) / 1000.0 / speed);
        const qint64 wait = dueMs - clock.elapsed();
        if (wait > 0) {
            // The cap of one hour keeps the int conversion in range. A longer gap is waited in
            // several steps, because each call works out the wait again.
            QTimer::singleShot(static_cast<int>(std::min<qint64>(wait, 3600000)), Qt::PreciseTimer, this, [this, &d] { playNext(d); });
            return;
        }
        if (d.online) {
            // Beat records go to the beat topic at QoS 0, and all others go up at QoS 1.
            d.client->publish(topic(d, r.source == "beat" ? "beat" : "up"), r.bytes, r.source == "beat" ? 0 : 1);
            ++sent;
        } else {
            // An offline record is skipped for good, and playback goes on.
            say(QStringLiteral("offline: record %1 not sent").arg(next + 1));
        }
        ++next;
        playNext(d);
    }

    // The console's sends against the capture's port records, as one byte stream each:
    // how the port's reads cut it into packets is the kernel's business, not the software's.
    void finish() {
        // Without --expect the run ends with code 0.
        if (!expect) {
            QCoreApplication::exit(0);
            return;
        }
        // want joins, in capture order, the console's port records that were sent toward the
        // field. starts gives each record's offset in want.
        QByteArray want;
        std::vector<std::pair<qsizetype, const CaptureRecord*>> starts; // offset of each record in want
        for (const CaptureRecord& r : script) {
            if (!r.toField || r.source != "port") continue;
            starts.emplace_back(want.size(), &r);
            want += r.bytes;
        }
        const qsizetype common = std::min(want.size(), got.size());
        qsizetype diff = 0;
        while (diff < common && want[diff] == got[diff]) ++diff;
        // Finds the last record starting at or before offset. With starts 0, 4 and 10, offset 7
        // gives index 1.
        auto recordAt = [&](qsizetype offset) {
            std::size_t i = 0;
            while (i + 1 < starts.size() && starts[i + 1].first <= offset) ++i;
            return i;
        };
        // A record counts as same if it ends inside the shared prefix, as missing if it starts at
        // or after the end of got, and as differs otherwise. A got that stops partway through a
        // record therefore counts that record as differs.
        int same = 0, differs = 0, missing = 0;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const qsizetype begin = starts[i].first, end = begin + starts[i].second->bytes.size();
            if (end <= diff) ++same;
            else if (begin >= got.size()) ++missing;
            else ++differs;
        }
        const qsizetype extra = std::max<qsizetype>(0, got.size() - want.size());
        // Only an exact match of every byte, with nothing extra, counts as the same.
        if (diff == want.size() && extra == 0) {
            say(QStringLiteral("expect: same (%1 record(s), %2 byte(s))").arg(same).arg(want.size()));
        } else if (diff < common) {
            const std::size_t i = recordAt(diff);
            say(QStringLiteral("expect: first difference at byte %1 (record %2 of %3, %4): expected %5, got %6")
                    .arg(diff)
                    .arg(i + 1)
                    .arg(starts.size())
                    .arg(CaptureTime(starts[i].second->usecs, starts[i].second->offsetSeconds),
                         QString::fromLatin1(want.mid(diff, 16).toHex(' ').toUpper()),
                         QString::fromLatin1(got.mid(diff, 16).toHex(' ').toUpper())));
        } else if (got.size() < want.size()) {
            const std::size_t i = recordAt(got.size());
            say(QStringLiteral("expect: missing from byte %1 (record %2 of %3): expected %4")
                    .arg(got.size())
                    .arg(i + 1)
                    .arg(starts.size())
                    .arg(QString::fromLatin1(want.mid(got.size(), 16).toHex(' ').toUpper())));
        } else {
            say(QStringLiteral("expect: extra from byte %1: %2").arg(want.size()).arg(QString::fromLatin1(got.mid(want.size(), 16).toHex(' ').toUpper())));
        }
        say(QStringLiteral("expect: same %1, differs %2, missing %3, extra %4 byte(s)").arg(same).arg(differs).arg(missing).arg(extra));
        // Any differing, missing or extra data ends the run with 1, and that becomes the result of
        // app.exec.
        QCoreApplication::exit(differs == 0 && missing == 0 && extra == 0 ? 0 : 1);
    }

    // At 2500 ms elapsed and a rate of 4, 10 messages are due. Each online DTU sends until its
    // generated count reaches that number.
    void generate() {
        const qint64 due = clock.elapsed() * rate / 1000;
        for (auto& d : dtus) {
            if (!d->online) {
                d->generated = due; // what falls due while offline is not sent later in one burst
                continue;
            }
            while (d->generated < due) {
                // The payload is an 8-digit counter and a colon, then letters picked by position,
                // cut to size. Counter 5 with size 12 gives "00000005:JKL". A size below 9 cuts
                // into the counter itself.
                QByteArray p = QByteArray::number(d->generated).rightJustified(8, '0') + ':';
                while (p.size() < size) p += static_cast<char>('A' + (p.size() % 26));
                p.truncate(size);
                d->client->publish(topic(*d, "up"), p, 1);
                ++d->generated;
                ++sent;
            }
        }
    }
};

// An unreadable file gives an empty list, and main then reports that there are no IDs. Rows with
// an empty first column, or a first column of "dtuid" in any case, are skipped. A missing second
// column adds an empty password, which main replaces with --password.
QStringList idsFromCsv(const QString& path, QStringList* passwords) {
    QFile f(path);
    QStringList ids;
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return ids;
    while (!f.atEnd()) {
        const QList<QByteArray> cols = f.readLine().trimmed().split(',');
        if (cols.value(0).isEmpty() || cols.value(0).toLower() == "dtuid") continue;
        ids << QString::fromUtf8(cols[0].trimmed());
        *passwords << QString::fromUtf8(cols.value(1).trimmed());
    }
    return ids;
}

} // namespace

int main(int argc, char** argv) {
    // Qt then uses its own event dispatcher instead of the GLib one, unless the user has already
    // chosen.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1"); // cheaper socket events
    QCoreApplication app(argc, argv);
    RaiseFileLimit();
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Simulated field DTUs on an MQTT relay center."));
    p.addHelpOption();
    const QCommandLineOption host("host", "broker host", "H", "127.0.0.1"), port("port", "broker port", "P", "1883"),
        ids("ids", "DTU IDs, comma-separated", "ID[,ID...]"), csv("csv", "CSV of ID,PASSWORD rows", "FILE"),
        password("password", "login password of every DTU", "PW", "123456"),
        count("count", "with no --ids: N IDs from 0000000000000001 upwards", "N", "1"),
        beat("beat", "seconds between heartbeat packets, 0 = none", "SECONDS", "30"),
        mode("mode", "echo, generate or quiet", "echo|generate|quiet", "echo"),
        rate("rate", "generate mode: messages per second per DTU", "MSGS_PER_S", "1"),
        size("size", "generate mode: bytes per message", "BYTES", "16"),
        duration("duration", "stop after this many seconds, 0 = run until stopped", "SECONDS", "0"),
        prefix("prefix", "topic prefix", "PREFIX", "dtu"), signal("signal", "signal value the DTUs report", "N", "23"),
        replay("replay", "play a capture file's field records as that DTU, keeping the gaps", "FILE"),
        replayId("id", "replay: the DTU whose records are played (needed when the file holds several)", "ID"),
        speed("speed", "replay: gaps divided by this", "X", "1"),
        expect("expect", "replay: compare what the console sends down with the capture's port records"),
        tail("wait", "replay: seconds to wait for the console after the last record", "SECONDS", "2"),
        strict("strict", "replay: refuse a capture file with a broken line instead of skipping the line"),
        device("device", "carry this serial device's bytes (a pseudo-terminal, say) as the one DTU's field device", "PATH");
    p.addOptions({host, port, ids, csv, password, count, beat, mode, rate, size, duration, prefix, signal, replay, replayId, speed, expect, tail, strict, device});
    p.process(app);

    Sim sim;
    sim.host = p.value(host);
    bool portOk = false;
    // "abc", "0" and "70000" all fail this check and end the run with 2.
    sim.port = p.value(port).toInt(&portOk);
    if (!portOk || sim.port < 1 || sim.port > 65535) {
        std::fprintf(stderr, "dtusim: --port '%s' is not a port (1-65535)\n", qPrintable(p.value(port)));
        return 2;
    }
    // A name that never resolves would otherwise be retried in silence for ever.
    if (const QHostInfo found = QHostInfo::fromName(sim.host); found.addresses().isEmpty()) {
        std::fprintf(stderr, "dtusim: --host '%s' does not resolve: %s\n", qPrintable(sim.host), qPrintable(found.errorString()));
        return 2;
    }
    sim.prefix = p.value(prefix);
    // The beat is not checked. A value of 0, a negative one or a non-number sends no heartbeats.
    sim.beat = p.value(beat).toInt();
    // Rate and size are at least 1, so a non-number or 0 becomes 1.
    sim.rate = std::max(1, p.value(rate).toInt());
    sim.size = std::max(1, p.value(size).toInt());
    // Only these three modes can be named here. Replay and device set the mode themselves further
    // on.
    const QString m = p.value(mode);
    if (m == "echo") sim.mode = Sim::Echo;
    else if (m == "generate") sim.mode = Sim::Generate;
    else if (m == "quiet") sim.mode = Sim::Quiet;
    else {
        std::fprintf(stderr, "dtusim: unknown --mode %s (echo, generate, quiet)\n", qPrintable(m));
        return 2;
    }
    QStringList list, passwords;
    if (p.isSet(replay)) {
        // Everything is read and checked before anything is sent.
        const CaptureFile file = ReadCaptureFile(p.value(replay), p.isSet(strict));
        if (!file.error.isEmpty()) {
            std::fprintf(stderr, "dtusim: %s (nothing sent)\n", qPrintable(file.error));
            return 2;
        }
        for (const QString& w : file.skipped) std::fprintf(stderr, "dtusim: warning: %s (line skipped; --strict refuses)\n", qPrintable(w));
        QStringList inFile;
        for (const CaptureRecord& r : file.records)
            if (!inFile.contains(r.id)) inFile << r.id;
        // The ID is --id if given, otherwise the file's only DTU. Otherwise it stays empty and
        // fails the check below.
        const QString id = p.isSet(replayId) ? p.value(replayId) : inFile.size() == 1 ? inFile[0] : QString();
        if (id.isEmpty() || !inFile.contains(id)) {
            std::fprintf(stderr, "dtusim: %s holds %s; name one with --id\n", qPrintable(p.value(replay)),
                         inFile.isEmpty() ? "no records" : qPrintable(QStringLiteral("DTU(s) ") + inFile.join(QLatin1Char(','))));
            return 2;
        }
        // The script keeps that DTU's records in capture order.
        for (const CaptureRecord& r : file.records)
            if (r.id == id) sim.script.push_back(r);
        bool ok = false;
        sim.speed = p.value(speed).toDouble(&ok);
        if (!ok || sim.speed <= 0) {
            std::fprintf(stderr, "dtusim: --speed must be a number above 0\n");
            return 2;
        }
        // Seconds become milliseconds. A negative or unreadable value becomes 0.
        sim.tailMs = std::max(0, static_cast<int>(p.value(tail).toDouble() * 1000));
        sim.expect = p.isSet(expect);
        sim.mode = Sim::Replay;
        sim.beat = 0; // the capture's beats are played instead
        list << id;
    } else if (p.isSet(csv)) list = idsFromCsv(p.value(csv), &passwords);
    else if (p.isSet(ids)) list = p.value(ids).split(',', Qt::SkipEmptyParts);
    else
        for (int i = 1; i <= p.value(count).toInt(); ++i) list << QStringLiteral("%1").arg(i, 16, 10, QLatin1Char('0'));
    // A count of 0 or less, an empty CSV or an --ids made only of commas ends up here. Otherwise
    // --count N gives IDs padded to 16 digits, so 1 becomes "0000000000000001".
    if (list.isEmpty()) {
        std::fprintf(stderr, "dtusim: no DTU IDs (use --ids, --csv or --count)\n");
        return 2;
    }
    // passwords is empty unless it came from a CSV, and value(i) is empty beyond its rows, so
    // --password fills in.
    for (int i = 0; i < list.size(); ++i) {
        auto d = std::make_unique<SimDtu>();
        // Trimming lets "a, b" from --ids give "b".
        d->id = list[i].trimmed();
        d->password = passwords.value(i).isEmpty() ? p.value(password) : passwords.value(i);
        d->field.signal = p.value(signal).toInt();
        sim.dtus.push_back(std::move(d));
    }
    if (p.isSet(device)) {
        // Only one DTU can carry the device. Its bytes go up as that DTU's, and what comes down is
        // written back to the device.
        if (sim.dtus.size() != 1) {
            std::fprintf(stderr, "dtusim: --device carries one DTU's device; give one ID\n");
            return 2;
        }
        if (!sim.openDevice(p.value(device))) return 2;
        sim.mode = Sim::Device;
    }
    UnixSignalWatcher sigs;
    // A termination request quits the event loop, so the clean disconnect and the totals below
    // still run.
    QObject::connect(&sigs, &UnixSignalWatcher::terminationRequested, &app, &QCoreApplication::quit);
    // A duration of 0 or less runs until the process is stopped.
    if (const int secs = p.value(duration).toInt(); secs > 0) QTimer::singleShot(secs * 1000, &app, &QCoreApplication::quit);
    say(QStringLiteral("%1 field DTU(s) to %2:%3, mode %4").arg(sim.dtus.size()).arg(sim.host).arg(sim.port)
            .arg(sim.mode == Sim::Replay   ? QStringLiteral("replay of ") + p.value(replay)
                 : sim.mode == Sim::Device ? QStringLiteral("device ") + p.value(device)
                                           : m));
    sim.start();
    const int rc = app.exec();
    // Only clients that are connected at the end are disconnected from the broker.
    for (auto& d : sim.dtus)
        if (d->client && d->client->isConnected()) d->client->disconnectFromBroker();
    say(QStringLiteral("received %1, sent %2").arg(sim.received).arg(sim.sent));
    return rc;
}
