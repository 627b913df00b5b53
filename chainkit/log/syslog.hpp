// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "chainkit/platform/cxx20.hpp"

/// @file
/// A handler that ships records to a syslog collector as RFC 5424 lines: over
/// the local socket, UDP, or TCP with octet-counting framing (RFC 6587).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "chainkit/log/logger.hpp"

namespace chainkit::log {

/// How the lines travel.
enum class SyslogNetwork {
    /// Datagrams on a Unix socket. rsyslog's imuxsock reads RFC 5424 there
    /// only with UseSpecialParser="off" ParseHostname="on" (its default
    /// parser expects syslog(3)'s older lines and keeps ours whole as the
    /// message text); nothing acknowledges a datagram, so those the collector
    /// had queued and not read when it stops are lost.
    Local,
    UDP,  ///< one datagram a line; lossy by nature, nothing is resent
    TCP,  ///< "LEN SP LINE" frames on one connection
};

/// What `SyslogHandler` sends, where, and how it waits for the collector.
struct CHAINKIT_API SyslogOptions {
    /// How the lines travel.
    SyslogNetwork network = SyslogNetwork::Local;
    /// Local: the socket's path ("/dev/log" when empty). UDP and TCP:
    /// "host:port", "[v6]:port" or "host" (port 514).
    std::string address{};
    /// 0 (kern) to 23 (local7); 1 is user, 16 local0.
    int facility = 1;
    /// APP-NAME; the program's short name when empty. Characters outside
    /// visible ASCII become '_', and it is cut to 48.
    std::string appName{};
    /// MSGID, "-" when empty; the same rules, cut to 32.
    std::string msgID{};
    /// The SD-ID whose parameters are the record's context.
    std::string sdID = "ctx@32473";
    /// Lines held while the collector cannot be reached; past that the
    /// oldest are dropped, counted and reported.
    std::size_t backlog = 8192;
    /// The longest a connect or a send may take before the collector counts
    /// as unreachable.
    std::chrono::milliseconds timeout{1000};
    /// Between two attempts to reach a collector that is down, doubled with
    /// each failure in a row up to 32 times this (a Crit record tries at once).
    std::chrono::milliseconds retry{100};
};

/// Refused by `SyslogHandler`: a facility outside 0 to 23.
CHAINKIT_API extern const FixedError ErrSyslogFacility;
/// Refused by `SyslogHandler`: an address that names no host and port.
CHAINKIT_API extern const FixedError ErrSyslogAddress;
/// Refused by `SyslogHandler`: an SD-ID that RFC 5424 does not allow.
CHAINKIT_API extern const FixedError ErrSyslogSDID;
/// From `Flush`, or `Log` of a Crit record: lines still wait for the
/// collector (it is down or slow).
CHAINKIT_API extern const FixedError ErrSyslogPending;

/// The handler `SyslogHandler` makes. `Log` evaluates the record's lazy
/// values, formats its line (PRI from the facility and the level: crit 2,
/// eror 3, warn 4, info 6, dbug and trce 7; UTC time to the microsecond;
/// host, app name, process id, msgid; the context as the parameters of one
/// SD element, keys cut to SD-NAMEs, values as their logfmt text without the
/// quoting; the message) and sends it at once, on the calling thread. While
/// the collector cannot be reached the lines wait in a bounded backlog, sent
/// in order once it is back; the connection is made again after a collector
/// restarts. Over TCP the lines a broken connection had not had acknowledged
/// are sent again on the next one, so a collector that reads all it was sent
/// before it closes (a graceful stop) loses and doubles nothing. Plain TCP
/// syslog has no acknowledgement from the collector itself: what its kernel
/// had acknowledged and it had not read when it closed is discarded by that
/// kernel and unknown to any sender. rsyslog reads nothing more once told to
/// stop, so a restart under load loses the tail of what it had been sent just
/// before (tens of lines in tests here), never a line twice nor half a line.
/// Where that matters, stop the senders or the collector's inputs first. A
/// TCP collector that is alive but does not read within the timeout (a full
/// queue) keeps its connection, as its kernel will still deliver what it
/// holds: writes pause (doubling from `retry` up to 32 times it) while the
/// lines wait in the backlog, a frame partly written is finished first and
/// never dropped; only an error the kernel reports (a reset, a peer gone)
/// ends a connection. A line too long for a datagram is dropped. Dropped lines are counted and,
/// when the backlog next runs empty, reported as one line at LvlWarn: msg "Dropped log records"
/// with the pair dropped=N. A Crit record is on the socket when `Log` returns, or `Log` returns
/// `ErrSyslogPending` after one timeout at most (the collector unreachable or not reading; the line
/// still waits). After `fork` the child uses connections of its own and leaves the parent's backlog
/// to the parent.
class CHAINKIT_API Syslog final : public Handler {
public:
    ~Syslog() override;
    Syslog(const Syslog&) = delete;
    Syslog& operator=(const Syslog&) = delete;

    /// Formats and queues `r`'s line and sends what it can at once (see above):
    /// lines that cannot go wait or are dropped and counted. Fails only for a
    /// Crit record not yet on the socket, with `ErrSyslogPending`.
    chainkit::Error Log(Record& r) override;
    /// The lines of all the records, sent together (over TCP up to 64 in
    /// one write).
    chainkit::Error LogBatch(std::span<OwnedRecord> records) override;

    /// Tries to send the backlog now; over TCP also waits (within the
    /// timeout) until the collector has acknowledged what was sent. Returns
    /// `ErrSyslogPending` while something is left waiting.
    chainkit::Error Flush() override;

    /// Lines dropped so far, in total.
    std::uint64_t Dropped() const;

    /// The line of `r` as it is sent, without the TCP frame.
    std::string format(const Record& r) const;

    struct core;
    /// Made by `SyslogHandler`; `core` is internal.
    explicit Syslog(std::shared_ptr<core> c);

private:
    std::shared_ptr<core> c_;
};

/// A syslog handler, or an error for options that cannot work. The collector
/// need not be up yet.
[[nodiscard]] CHAINKIT_API std::pair<std::shared_ptr<Syslog>, chainkit::Error> SyslogHandler(
    SyslogOptions opts);

}  // namespace chainkit::log
