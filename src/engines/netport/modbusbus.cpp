#include "engines/netport/modbusbus.h"

#include "engines/netport/rtuframe.h"

namespace dtu {

namespace {
quint16 u16(const QByteArray& b, int i) { return static_cast<quint16>((quint8(b[i]) << 8) | quint8(b[i + 1])); }
} // namespace

std::optional<int> RtuAnswerLength(const QByteArray& r) {
    if (r.size() < 2) return std::nullopt;
    const auto fn = static_cast<quint8>(r[1]);
    switch (fn) {
    case 0x01: case 0x02: // bits, packed eight a byte
        if (r.size() < 6) return std::nullopt;
        return 3 + (u16(r, 4) + 7) / 8 + 2;
    case 0x03: case 0x04:
        if (r.size() < 6) return std::nullopt;
        return 3 + 2 * u16(r, 4) + 2;
    case 0x17: // read/write multiple: the read quantity's registers
        if (r.size() < 6) return std::nullopt;
        return 3 + 2 * u16(r, 4) + 2;
    case 0x05: case 0x06: case 0x0F: case 0x10: case 0x08:
        return 8;
    case 0x16:
        return 10;
    case 0x07:
        return 5;
    case 0x0B:
        return 8;
    default:
        return std::nullopt;
    }
}

bool RtuAnswers(const QByteArray& request, const QByteArray& answer) {
    if (request.size() < 2 || answer.size() < 4 || answer[0] != request[0]) return false;
    const auto fn = static_cast<quint8>(request[1]), got = static_cast<quint8>(answer[1]);
    if (got == (fn | 0x80)) return answer.size() == 5;
    if (got != fn) return false;
    if (const std::optional<int> len = RtuAnswerLength(request); len && answer.size() != *len) return false;
    switch (fn) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x17:
        return quint8(answer[2]) == answer.size() - 5; // the byte count agrees with the length asked for
    case 0x05: case 0x06: case 0x08: case 0x16: // the request echoed
        return request.size() >= answer.size() - 2 && answer.left(answer.size() - 2) == request.left(answer.size() - 2);
    case 0x0F: case 0x10: // address and quantity echoed
        return request.size() >= 6 && answer.mid(2, 4) == request.mid(2, 4);
    default:
        return true;
    }
}

std::optional<int> RtuRequestLength(const QByteArray& b) {
    if (b.size() < 2) return std::nullopt;
    switch (static_cast<quint8>(b[1])) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x08:
        return 8;
    case 0x07: case 0x0B: case 0x0C: case 0x11:
        return 4;
    case 0x0F: case 0x10:
        if (b.size() < 7) return std::nullopt;
        return 7 + quint8(b[6]) + 2;
    case 0x14: case 0x15:
        if (b.size() < 3) return std::nullopt;
        return 3 + quint8(b[2]) + 2;
    case 0x16:
        return 10;
    case 0x17:
        if (b.size() < 11) return std::nullopt;
        return 11 + quint8(b[10]) + 2;
    case 0x18:
        return 6;
    default:
        return 0;
    }
}

bool ModbusBroadcastable(quint8 function) {
    switch (function) {
    case 0x05: case 0x06: case 0x0F: case 0x10: case 0x16: return true;
    default: return false;
    }
}

QByteArray ModbusBroadcastAnswer(const QByteArray& pdu) {
    if (pdu.isEmpty()) return pdu;
    switch (static_cast<quint8>(pdu[0])) {
    case 0x0F: case 0x10: return pdu.left(5); // function, address, quantity
    default: return pdu;                      // the request echoed
    }
}

ModbusBus::ModbusBus(const QString& id, const ModbusBusOptions& options) : id_(id), options_(options) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer); // a coarse timer may give up 5 % early
    connect(&timer_, &QTimer::timeout, this, &ModbusBus::onTimer);
    sinceSign_.start();
}

ModbusBus::~ModbusBus() = default;

void ModbusBus::setOptions(const ModbusBusOptions& options) { options_ = options; }

void ModbusBus::setState(State s, int timerMs) {
    state_ = s;
    if (timerMs > 0) timer_.start(timerMs);
    else timer_.stop();
}

void ModbusBus::submit(const void* master, const QByteArray& request, Reply reply) {
    ++n_.requests;
    if (static_cast<int>(queue_.size()) >= options_.queue) {
        ++n_.busy;
        reply({}, 0x06); // server device busy
        return;
    }
    // A gone session or site is said at once, not after waiting for the bus to be free.
    if ((online && !online()) || (!fieldPresent() && (state_ != State::Idle || !probeDue()))) {
        ++n_.unavailable;
        reply({}, 0x0A); // gateway path unavailable
        return;
    }
    queue_.push_back(Request{master, request, std::move(reply)});
    next(); // the first goes out at once: the bound counts those waiting behind it
}

void ModbusBus::forget(const void* master) {
    std::erase_if(queue_, [master](const Request& r) { return r.master == master; });
    if (inFlight_ && inFlight_->master == master) inFlight_->reply = nullptr; // its answer is still waited for: the bus is busy until then
}

bool ModbusBus::fieldPresent() const {
    return options_.fieldSilentMs <= 0 || sinceSign_.elapsed() < options_.fieldSilentMs;
}

bool ModbusBus::probeDue() const {
    const int quiet = options_.quietMs < 0 ? options_.timeoutMs : options_.quietMs;
    return !sinceProbe_.isValid() || sinceProbe_.elapsed() >= std::max(options_.fieldSilentMs, 2 * (options_.timeoutMs + quiet));
}

void ModbusBus::next() {
    while (state_ == State::Idle && !queue_.empty()) {
        Request r = std::move(queue_.front());
        queue_.pop_front();
        const auto address = static_cast<quint8>(r.request[0]);
        if (online && !online()) { // the session is down: waiting helps nobody
            ++n_.unavailable;
            if (r.reply) r.reply({}, 0x0A); // gateway path unavailable
            continue;
        }
        if (!fieldPresent()) {
            // Nothing heard of the site for a while: answer at once, but let one request
            // through now and then, so a site that only speaks when asked is found again.
            if (!probeDue()) {
                ++n_.unavailable;
                if (r.reply) r.reply({}, 0x0A);
                continue;
            }
            if (!absentSaid_) {
                absentSaid_ = true;
                emit log(QStringLiteral("现场设备%1秒没有心跳或数据，请求改为立即回答异常0x0A (每隔一段时间仍试一次)")
                             .arg(options_.fieldSilentMs / 1000));
            }
            sinceProbe_.start();
        }
        reply_.clear();
        if (address == 0) { // a broadcast: no slave answers; the slaves get their turnaround time
            emit toField(RtuFrame(r.request));
            if (r.reply) r.reply({}, 0); // the master side makes the gateway's own answer
            setState(State::Quiet, options_.turnaroundMs);
            continue;
        }
        inFlight_ = std::move(r);
        setState(State::Waiting, options_.timeoutMs);
        emit toField(RtuFrame(inFlight_->request));
        return;
    }
}

void ModbusBus::finish(const QByteArray& frame, quint8 exception) {
    Request r = std::move(*inFlight_);
    inFlight_.reset();
    reply_.clear();
    noiseCounted_ = false;
    if (r.reply) r.reply(frame, exception);
}

void ModbusBus::onTimer() {
    if (state_ == State::Waiting && inFlight_) {
        ++n_.timeouts;
        if (!reply_.isEmpty() && !noiseCounted_) ++n_.badCrc; // bytes came, but never a frame
        finish({}, 0x0B); // gateway target failed to respond
        // A late answer must not be taken for the next request's.
        const int quiet = options_.quietMs < 0 ? options_.timeoutMs : options_.quietMs;
        setState(State::Quiet, quiet);
        if (quiet > 0) return;
    }
    setState(State::Idle);
    next();
}

void ModbusBus::fieldAlive() {
    sinceSign_.start();
    sinceProbe_.invalidate();
    if (absentSaid_) {
        absentSaid_ = false;
        emit log(QStringLiteral("现场设备又有了心跳或数据"));
    }
}

void ModbusBus::sessionUp() { fieldAlive(); }

void ModbusBus::fromField(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    fieldAlive();
    if (state_ != State::Waiting) { // out of turn: a late answer, or a device talking on its own
        ++n_.unmatched;
        return;
    }
    reply_ += bytes;
    scan();
}

// Look for the answer anywhere in what came: noise before it is dropped (and counted once),
// a whole frame that answers something else is dropped (and counted), the start of a frame that
// may still become the answer is waited for.
void ModbusBus::scan() {
    const QByteArray& req = inFlight_->request;
    const auto slave = static_cast<quint8>(req[0]), fn = static_cast<quint8>(req[1]);
    const std::optional<int> want = RtuAnswerLength(req);
    const auto accept = [&](const QByteArray& frame, int at) {
        if (at > 0 && !noiseCounted_) ++n_.badCrc; // noise before the answer
        ++n_.responses;
        setState(State::Idle);
        finish(frame, 0);
        next();
    };
    int waitFrom = -1;
    for (int from = 0; from < reply_.size();) {
        const QByteArray rest = reply_.mid(from);
        const std::optional<int> own = RtuReplyLength(rest);
        if (own && *own > 0 && rest.size() >= *own && RtuCrcOk(rest.left(*own))) {
            const QByteArray frame = rest.left(*own);
            if (RtuAnswers(req, frame)) return accept(frame, from);
            // A whole frame from another slave, for another function or of another length.
            if (quint8(frame[0]) != slave) ++n_.wrongUnit;
            else ++n_.unmatched;
            reply_.remove(from, *own);
            continue;
        }
        const bool ours = rest.size() >= 2 && quint8(rest[0]) == slave && (quint8(rest[1]) == fn || quint8(rest[1]) == (fn | 0x80));
        if (ours && own && *own == 0) { // a function whose length only the CRC tells
            for (int n = 4; n <= std::min<int>(rest.size(), 256); ++n)
                if (RtuCrcOk(rest.left(n)) && RtuAnswers(req, rest.left(n))) return accept(rest.left(n), from);
        }
        // The start of what may still be the answer: its length not known yet, or the one asked for.
        const bool mayBe = rest.size() < 2 || (ours && (!own || *own == 0 || !want || *own == *want) && (!own || *own == 0 || rest.size() < *own));
        if (mayBe && waitFrom < 0 && (rest.size() < 2 || ours)) waitFrom = from;
        ++from;
    }
    // Nothing whole answered: keep from where the answer may start, drop (and count) what is before.
    const int keep = waitFrom < 0 ? reply_.size() : waitFrom;
    if (keep > 0) {
        reply_.remove(0, keep);
        if (!noiseCounted_) ++n_.badCrc;
        noiseCounted_ = true;
    }
}

} // namespace dtu
