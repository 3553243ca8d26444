#pragma once
// Which open connections a listener at its cap closes to let a new one in.
//
// Connections are grouped by address: an IPv4 address as it is, an
// IPv4-mapped IPv6 address as its IPv4 form, any other IPv6 address by its
// /64 (one host commonly holds a whole /64, so full addresses would hand a
// single peer millions of slots). Each group has its own cap; at the total
// cap the group that holds the most connections gives one up, so churn from
// many addresses wears down its own connections rather than the oldest ones
// of everybody, and a holder's single connection is never the first to go.
// At the total cap a group's size is what it could give up: a connection
// whose request is being answered does not count, so a holder whose last
// call is still going out is no larger than an address with one connection.
//
// Only a sheddable connection (still reading its request, or draining after
// its reply) may be closed, and one whose peer has started sending (a TLS
// handshake or request bytes) only once it has had `graceSeconds` since its
// first byte: a client over a slow link is not cut off mid-request by a
// burst of newcomers. The grace gives way only at the total cap when nothing
// else could go: a newcomer from a group smaller than the largest group is
// then let in in place of the youngest sheddable connection of the largest
// group that is larger than the newcomer's (grace or not), so a few
// addresses sending one byte on every connection cannot turn a holder away.
// When no group is larger (a churn from as many addresses as there are
// slots) and more than `crowdedShare` of the slots are in their grace, the
// connection that has made no progress for the longest time goes, grace or
// not, from a group at least as large as the newcomer's: a peer that sent a
// byte and stopped loses its slot to one that is still sending, or to a
// newcomer, and a holder whose request is arriving keeps its own.
//
// A connection whose TLS handshake is under way (its peer's first flight
// arrived whole and was answered) goes only when none still in its first
// flight could (a silent connection, a byte, half a ClientHello), not even
// a fresh one in its grace once the slots are crowded: past their grace,
// then the youngest of a larger group, then the stalest when crowded, each
// among connections in their first flight; only then the same three among
// handshakes under way. A holder's handshake
// waits a round trip for its peer, which a flood of half handshakes never
// pays.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane {

// The group key of a peer address text ("127.0.0.5", "::1",
// "2001:db8:1:2:3:4:5:6"): the IPv4 address, or the IPv6 /64 as
// "2001:db8:1:2::/64". Text that is no address is its own group.
[[nodiscard]] std::string connectionAddressGroup(std::string_view address);

struct OpenConnectionView {
    uint64_t id = 0;  // grows in accept order: smaller is older
    std::string_view group;
    bool sheddable = true;
    bool answered = false;              // its reply went out (draining): no grace
    std::optional<double> activeSince;  // when its first byte arrived, on the caller's clock
    // When it last made progress: its accept, the last bytes of its request
    // or of its TLS handshake that arrived, the handshake's end.
    double progressAt = 0;
    // TLS: its peer's first flight arrived whole and this side answered it,
    // and it is still reading its request (not draining).
    bool handshakeUnderWay = false;
};

struct ConnectionLimits {
    size_t total = 512;
    size_t perAddress = 256;
    double graceSeconds = 2;
    // The share of the total cap that, once more connections than that are
    // in their grace, lets the grace give way to the stalest connection.
    double crowdedShare = 0.5;
};

// The connections to close (at most one per cap) for a newcomer of
// `newcomerGroup` to be let in, oldest of its group first; nullopt when the
// newcomer must be turned away instead: its own group is at its cap with
// nothing sheddable, or at the total cap no group at least as large as the
// newcomer's (counting the newcomer) has a connection past its grace, no
// larger group has a sheddable one, and the slots are not crowded with
// connections in their grace (or none of those groups has a sheddable one).
[[nodiscard]] std::optional<std::vector<uint64_t>> chooseConnectionsToShed(
    const std::vector<OpenConnectionView>& open, std::string_view newcomerGroup, const ConnectionLimits& limits,
    double now);

}  // namespace kestrane
