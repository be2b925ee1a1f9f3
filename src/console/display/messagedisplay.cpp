/*
 * Keeps two lists of Pending entries, shown_ for lines already handed to the view and pending_ for
 * lines appended since the last flush; an entry is one line or a slice of a shared lazy Group.
 * Appending and trimming only change counts and pending_, and a removal of shown lines is noted in
 * pendingTrim_ and applied at the next flush. A single-shot timer runs that flush 50 ms, or 500 ms
 * under a flood, after the first change. flush() makes pending lines only while changed() has a
 * receiver, so lines trimmed before then are never built.
 */
#include "console/display/messagedisplay.h"

#include <QMetaMethod>

#include <algorithm>

namespace dtu {

MessageDisplay::MessageDisplay(QObject* parent) : QObject(parent) {
    // Single-shot and started only when idle, so a burst of appends ends in one flush.
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(kFlushMs);
    connect(&flushTimer_, &QTimer::timeout, this, &MessageDisplay::flush);
}

// The view's line count after the next flush: 50 shown, 3 marked for removal and 4 pending give
// 51.
int MessageDisplay::lineCount() const { return shownLines_ - pendingTrim_ + pendingLines_; }

void MessageDisplay::make(Pending& p, QStringList& out) {
    if (p.group) {
        // A Group slice asks the shared group, which makes its whole text on the first call.
        for (int i = p.first; i < p.first + p.count; ++i) out << p.group->line(i);
        return;
    }
    if (p.make) {
        // The text is made once and its function dropped, releasing what it captured.
        p.text = p.make();
        p.make = {};
    }
    out << p.text;
}

QStringList MessageDisplay::lines() {
    flush();
    QStringList out;
    out.reserve(shownLines_);
    for (Pending& p : shown_) make(p, out);
    return out;
}

void MessageDisplay::schedule() {
    if (!flushTimer_.isActive()) flushTimer_.start();
}

void MessageDisplay::append(const QString& line) {
    // A line with no break and no NUL is stored as it is, without splitting.
    const bool plain = std::none_of(line.cbegin(), line.cend(), [](QChar c) {
        return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.unicode() == 0 || c == QChar::ParagraphSeparator;
    });
    if (plain) {
        pending_.append({line, {}, {}});
        ++pendingLines_;
        ++addedSinceFlush_;
    } else {
        const QStringList parts = splitLines(line);
        for (const QString& p : parts) pending_.append({p, {}, {}});
        pendingLines_ += static_cast<int>(parts.size());
        addedSinceFlush_ += parts.size();
    }
    enforceHardLimit();
    schedule();
}

QStringList MessageDisplay::splitLines(const QString& line) {
    // A line with breaks in it becomes several lines, as in a text box: CR LF, CR, LF and
    // the paragraph separator each end one; a zero byte must not cut the line short.
    QStringList out;
    QString cur;
    const QChar* c = line.constData();
    const qsizetype n = line.size();
    qsizetype start = 0;
    auto take = [&](qsizetype end) {
        cur.append(c + start, end - start);
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = c[i].unicode();
        // CR LF ends one line: "a\r\nb" gives "a" and "b", while "a\n\rb" gives "a", "" and "b".
        if (u == u'\r' || u == u'\n' || u == 0x2029) {
            take(i);
            out.append(std::move(cur));
            cur = QString();
            if (u == u'\r' && i + 1 < n && c[i + 1].unicode() == u'\n') ++i;
            start = i + 1;
        } else if (u == 0) {
            take(i);
            // A NUL becomes U+FFFD and the line goes on.
            cur.append(QChar(0xFFFD));
            start = i + 1;
        }
    }
    // The tail after the last break is always a line, so "a\n" gives "a" and "".
    take(n);
    out.append(std::move(cur));
    return out;
}

QString MessageDisplay::Group::line(int i) {
    if (!made) {
        made = true;
        lines = splitLines(make());
        make = {};
        // The count was worked out without the text: keep to it, whatever the text became.
        while (lines.size() > count && lines.size() > 1) {
            const QString last = lines.takeLast();
            lines.last() += QLatin1Char(' ') + last;
        }
        while (lines.size() < count) lines.append(QString());
    }
    return i < lines.size() ? lines[i] : QString();
}

void MessageDisplay::appendLazyLines(int count, std::function<QString()> make) {
    // A count below 1 is raised to 1, so the entry always holds a line.
    if (count < 1) count = 1;
    auto group = std::make_shared<Group>();
    group->make = std::move(make);
    group->count = count;
    pending_.append({QString(), {}, std::move(group), 0, count});
    pendingLines_ += count;
    addedSinceFlush_ += count;
    enforceHardLimit();
    schedule();
}

void MessageDisplay::appendLazy(std::function<QString()> make) {
    pending_.append({QString(), std::move(make), {}});
    ++pendingLines_;
    ++addedSinceFlush_;
    enforceHardLimit();
    schedule();
}

void MessageDisplay::trim(int times) {
    // Each pass drops at most one line and stops once 50 or fewer remain.
    for (int i = 0; i < times && lineCount() > kLineLimit; ++i) dropOldest();
}

void MessageDisplay::dropOldest() {
    // Shown lines go first, only counted here; a pending line is dropped once every shown line is
    // already marked.
    if (shownLines_ - pendingTrim_ > 0) {
        ++pendingTrim_;
        return;
    }
    if (pending_.isEmpty()) return;
    dropFirstLine(pending_);
    --pendingLines_;
}

void MessageDisplay::dropFirstLine(QList<Pending>& list) {
    Pending& p = list.first();
    // A group slice shrinks from its front; the Group itself lives on while any slice holds it.
    if (p.count > 1) {
        ++p.first;
        --p.count;
    } else {
        list.removeFirst();
    }
}

void MessageDisplay::enforceHardLimit() {
    while (lineCount() > kHardLimit) dropOldest();
}

void MessageDisplay::flush() {
    flushTimer_.stop();
    // The new interval takes effect at the next start: with 50 lines kept and 120 added since the
    // last flush, 120 > 50, so the next wait is 500 ms.
    flushTimer_.setInterval(addedSinceFlush_ > std::max(lineCount(), kLineLimit) ? kFloodFlushMs : kFlushMs);
    addedSinceFlush_ = 0;
    if (pendingTrim_ == 0 && pending_.isEmpty()) return;
    const int removed = pendingTrim_;
    // The marked shown lines are removed now, before the new ones are counted in.
    for (int i = 0; i < removed; ++i) dropFirstLine(shown_);
    shownLines_ -= removed;
    pendingTrim_ = 0;
    const int adding = pendingLines_;
    shownLines_ += adding;
    pendingLines_ = 0;
    // Without a receiver the entries move to shown_ unmade; lines() makes them when asked.
    if (!isSignalConnected(QMetaMethod::fromSignal(&MessageDisplay::changed))) {
        shown_ += std::move(pending_);
        pending_.clear();
        return;
    }
    QStringList added;
    added.reserve(adding);
    for (Pending& p : pending_) make(p, added);
    shown_ += std::move(pending_);
    pending_.clear();
    emit changed(removed, added);
}

void MessageDisplay::clear() {
    // Everything goes at once, announced by cleared() rather than changed().
    pending_.clear();
    pendingTrim_ = 0;
    pendingLines_ = shownLines_ = 0;
    addedSinceFlush_ = 0;
    shown_.clear();
    flushTimer_.stop();
    emit cleared();
}

void MessageDisplay::setLines(const QStringList& lines) {
    flush();
    // The flush just done has handed earlier changes on; shown_ then mirrors the edited text as
    // plain lines.
    shown_.clear();
    shown_.reserve(lines.size());
    for (const QString& l : lines) shown_.append({l, {}, {}});
    shownLines_ = static_cast<int>(lines.size());
    enforceHardLimit(); // counted as removed: the next flush takes them from the view too
    if (pendingTrim_ > 0) schedule();
}

} // namespace dtu
