#include "console/headless.h"

#include "console/context.h"
#include "core/linewriter.h"

#include <QRegularExpression>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unistd.h>

namespace dtu {

namespace journal {

void remember(const QString& said);

namespace {
std::mutex g_mutex;
std::deque<std::pair<qint64, QString>> g_said; // Qt messages of the last seconds
constexpr qint64 kSaidWindowMs = 5000;
QElapsedTimer g_clock;

bool prefixed() {
    static const bool on = qEnvironmentVariableIsSet("JOURNAL_STREAM");
    return on;
}

QByteArray withPriority(Priority priority, const QString& line) {
    QByteArray b;
    if (prefixed()) b = '<' + QByteArray::number(static_cast<int>(priority)) + '>';
    // One event, one line: a text with line breaks would become several journal entries.
    b += QString(line).replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8() + '\n';
    return b;
}

// stderr through a thread of its own: a journal that stops reading (stalled, or busy on a
// slow disk) would otherwise hold the console's thread, and with it the status page and
// the watchdog's pings, until systemd kills the service and the relay with it.
constexpr std::size_t kStderrBacklog = 1 << 20;
LineWriter& stderrWriter() {
    static LineWriter* const w = [] {
        auto* made = new LineWriter(STDERR_FILENO, kStderrBacklog, [](std::uint64_t n) {
            return withPriority(Warning, QStringLiteral("日志输出受阻，丢弃%1行").arg(n));
        }); // never deleted: it may be blocked in a write at the process's end
        // The last lines (said while main's objects go away) out before the process ends,
        // unless the journal does not take them.
        std::atexit([] { stderrWriter().flush(LineWriter::kEndWaitMs); });
        return made;
    }();
    return *w;
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const Priority p = type == QtDebugMsg ? Debug : type == QtInfoMsg ? Info : type == QtWarningMsg ? Warning : Error;
    remember(message);
    const bool named = context.category && std::strcmp(context.category, "default") != 0;
    write(p, named ? QString::fromLatin1(context.category) + QStringLiteral(": ") + message : message);
    if (type == QtFatalMsg) {
        flush(LineWriter::kEndWaitMs);
        std::abort();
    }
}

// "2026-12-11 03:00:00 " or "...:00:" as the console stamps its lines.
QString withoutStamp(const QString& line) {
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d[ :]"));
    const QRegularExpressionMatch m = stamp.match(line);
    return m.hasMatch() ? line.mid(m.capturedLength()) : line;
}
} // namespace

void remember(const QString& said) {
    std::lock_guard lock(g_mutex);
    if (!g_clock.isValid()) g_clock.start();
    g_said.emplace_back(g_clock.elapsed(), said);
    while (g_said.size() > 64 || g_said.front().first < g_clock.elapsed() - kSaidWindowMs) g_said.pop_front();
}

void installMessageHandler() { qInstallMessageHandler(handler); }

void write(Priority priority, const QString& line) { stderrWriter().post(withPriority(priority, line)); }

bool flush(int waitMs) { return stderrWriter().flush(waitMs); }

Priority priorityOf(const QString& line) {
    static const QStringList errors{QStringLiteral("不可用"), QStringLiteral("错误")};
    static const QStringList warnings{QStringLiteral("失败"), QStringLiteral("拒绝"), QStringLiteral("断开"), QStringLiteral("中断"),
                                      QStringLiteral("丢弃"), QStringLiteral("无法"), QStringLiteral("无响应"), QStringLiteral("被断开"),
                                      QStringLiteral("需要重启"), QStringLiteral("暂停"), QStringLiteral("已满"), QStringLiteral("超时"),
                                      QStringLiteral("已离线超过"), QStringLiteral("没有数据"), QStringLiteral("没有心跳"), QStringLiteral("未获确认"),
                                      QStringLiteral("未能送达")};
    // The good news after a failure, unless it still reports a loss.
    if ((line.contains(QStringLiteral("恢复")) || line.contains(QStringLiteral("已可用")) || line.contains(QStringLiteral("又有了")))
        && !line.contains(QStringLiteral("丢弃")))
        return Info;
    for (const QString& w : errors)
        if (line.contains(w)) return Error;
    for (const QString& w : warnings)
        if (line.contains(w)) return Warning;
    return Info;
}

bool alreadySaid(const QString& line) {
    const QString text = withoutStamp(line).trimmed();
    if (text.isEmpty()) return false;
    std::lock_guard lock(g_mutex);
    if (!g_clock.isValid()) return false;
    const qint64 now = g_clock.elapsed();
    for (const auto& [at, said] : g_said)
        if (at >= now - kSaidWindowMs && said.contains(text)) return true;
    return false;
}

} // namespace journal

namespace {
void put(const QString& line, std::optional<journal::Priority> priority = std::nullopt) {
    journal::write(priority.value_or(journal::priorityOf(line)), line);
}
} // namespace

void LoggingPrompts::message(const QString& text) { put(QStringLiteral("提示: ") + text); }

void LoggingPrompts::error(const QString& text) {
    journal::remember(text); // the run log's copy of it is not said again
    put(QStringLiteral("错误: ") + text, journal::Error);
}

std::optional<QString> LoggingPrompts::input(const QString& title, const QString& prompt, const QString& value) {
    put(QStringLiteral("%1: %2 (无人应答，保持 %3)").arg(title, prompt, value), journal::Info);
    return std::nullopt;
}

StderrSink::StderrSink(ConsoleContext& ctx, bool showData, int maxPerSecond)
    : QObject(&ctx), maxPerSecond_(maxPerSecond) {
    window_.start();
    connect(&ctx.logQueue, &LogQueue::posted, this, &StderrSink::write);
    if (showData) {
        // The display holds the failure lines too: they come out with the rest, in order.
        connect(&ctx.messageDisplay, &MessageDisplay::changed, this,
                [this](int, const QStringList& added) { showLines(added); });
    } else {
        connect(&ctx, &ConsoleContext::failureReported, this, &StderrSink::write);
    }
}

void StderrSink::write(const QString& line) {
    if (journal::alreadySaid(line)) return;
    put(line);
}

void StderrSink::showLines(const QStringList& lines) {
    if (window_.elapsed() >= 1000) {
        if (leftOut_ > 0) put(QStringLiteral("...(省略%1行)").arg(leftOut_));
        leftOut_ = 0;
        shownInWindow_ = 0;
        window_.restart();
    }
    for (const QString& l : lines) {
        if (shownInWindow_ < maxPerSecond_) {
            if (!journal::alreadySaid(l)) put(l, journal::Info);
            ++shownInWindow_;
        } else {
            ++leftOut_;
        }
    }
}

} // namespace dtu
