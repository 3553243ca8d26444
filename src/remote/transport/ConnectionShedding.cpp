#include "remote/transport/ConnectionShedding.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <map>

namespace kestrane {

std::string connectionAddressGroup(std::string_view address) {
    boost::system::error_code ec;
    const boost::asio::ip::address parsed = boost::asio::ip::make_address(std::string(address), ec);
    if (ec) return std::string(address);
    if (parsed.is_v4()) return parsed.to_string();
    const boost::asio::ip::address_v6 v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::optional<std::vector<uint64_t>> chooseConnectionsToShed(const std::vector<OpenConnectionView>& open,
                                                             std::string_view newcomerGroup,
                                                             const ConnectionLimits& limits, double now) {
    const size_t total = std::max<size_t>(limits.total, 1);
    const size_t perAddress = std::max<size_t>(limits.perAddress, 1);
    // Per group: every open connection (the per-address cap), and those that
    // could go. At the total cap a group weighs what it could give up: a
    // connection being answered (a holder's call under way) does not make
    // the holder's address the larger one.
    struct GroupCount {
        size_t all = 0;
        size_t sheddable = 0;
    };
    std::map<std::string_view, GroupCount> counts;
    for (const OpenConnectionView& connection : open) {
        GroupCount& count = counts[connection.group];
        ++count.all;
        if (connection.sheddable) ++count.sheddable;
    }

    std::vector<uint64_t> chosen;
    const auto alreadyChosen = [&](const OpenConnectionView& connection) {
        return std::find(chosen.begin(), chosen.end(), connection.id) != chosen.end();
    };
    // Its peer began sending less than the grace ago, and it is not draining.
    const auto inGrace = [&](const OpenConnectionView& connection) {
        return !connection.answered && connection.activeSince &&
               now - *connection.activeSince < limits.graceSeconds;
    };
    const auto eligible = [&](const OpenConnectionView& connection) {
        return connection.sheddable && !alreadyChosen(connection) && !inGrace(connection);
    };
    const auto take = [&](const OpenConnectionView& connection) {
        chosen.push_back(connection.id);
        GroupCount& count = counts[connection.group];
        --count.all;
        --count.sheddable;
    };

    if (counts[newcomerGroup].all >= perAddress) {
        const OpenConnectionView* oldest = nullptr;
        for (const OpenConnectionView& connection : open) {
            if (connection.group != newcomerGroup || !eligible(connection)) continue;
            if (oldest == nullptr || connection.id < oldest->id) oldest = &connection;
        }
        if (oldest == nullptr) return std::nullopt;
        take(*oldest);
    }

    if (open.size() - chosen.size() >= total) {
        // The newcomer counts in its own group: a group smaller than that
        // keeps its connections, so an address cannot grow past others by
        // closing theirs.
        const size_t newcomerCount = counts[newcomerGroup].sheddable + 1;
        const auto groupCount = [&](std::string_view group) {
            return group == newcomerGroup ? newcomerCount : counts[group].sheddable;
        };
        // Past its grace, in the largest group at least as large as the
        // newcomer's, the oldest; of handshakes under way only with `underWay`.
        const auto pastItsGrace = [&](bool underWay) -> const OpenConnectionView* {
            const OpenConnectionView* best = nullptr;
            for (const OpenConnectionView& connection : open) {
                if (!eligible(connection) || connection.handshakeUnderWay != underWay) continue;
                const size_t count = groupCount(connection.group);
                if (count < newcomerCount) continue;
                if (best == nullptr) {
                    best = &connection;
                    continue;
                }
                const size_t bestCount = groupCount(best->group);
                if (count > bestCount || (count == bestCount && connection.id < best->id)) best = &connection;
            }
            return best;
        };
        // Every connection that could go is still in its grace: a newcomer
        // from a group smaller than the largest one still gets in, in place
        // of that group's youngest connection (of handshakes under way only
        // with `underWay`). Otherwise a few addresses that open connections and send a
        // byte on each, faster than the grace runs out, would hold every
        // slot and turn everyone else away. The group that gives way stays
        // at least as large as the newcomer's, so two groups cannot take
        // turns pushing each other out.
        const auto youngestOfALargerGroup = [&](bool underWay) -> const OpenConnectionView* {
            const OpenConnectionView* youngest = nullptr;
            for (const OpenConnectionView& connection : open) {
                if (!connection.sheddable || connection.group == newcomerGroup || alreadyChosen(connection) ||
                    connection.handshakeUnderWay != underWay) {
                    continue;
                }
                const size_t count = counts[connection.group].sheddable;
                if (count <= newcomerCount) continue;
                if (youngest == nullptr) {
                    youngest = &connection;
                    continue;
                }
                const size_t youngestCount = counts[youngest->group].sheddable;
                if (count != youngestCount) {
                    if (count > youngestCount) youngest = &connection;
                    continue;
                }
                if (connection.id > youngest->id) youngest = &connection;
            }
            return youngest;
        };
        // No group is larger than the newcomer's: every address holds about
        // as many slots as any other, and the grace alone would decide who
        // gets in: whoever opened connections fastest. Once the grace holds
        // most slots, the connection idle the longest goes instead; one
        // whose bytes keep arriving stays. Of handshakes under way only with
        // `underWay`.
        const auto stalestWhenCrowded = [&](bool underWay) -> const OpenConnectionView* {
            const auto crowding = static_cast<size_t>(
                std::count_if(open.begin(), open.end(), [&](const OpenConnectionView& connection) {
                    return connection.sheddable && inGrace(connection);
                }));
            if (static_cast<double>(crowding) <= limits.crowdedShare * static_cast<double>(total)) return nullptr;
            const OpenConnectionView* stalest = nullptr;
            for (const OpenConnectionView& connection : open) {
                if (!connection.sheddable || alreadyChosen(connection)) continue;
                if (connection.handshakeUnderWay != underWay) continue;
                if (groupCount(connection.group) < newcomerCount) continue;
                if (stalest == nullptr || connection.progressAt < stalest->progressAt ||
                    (connection.progressAt == stalest->progressAt && connection.id < stalest->id)) {
                    stalest = &connection;
                }
            }
            return stalest;
        };
        // A TLS handshake under way (its peer's first flight answered, the
        // peer's reply due a round trip later) goes only when no connection
        // still in its first flight could: not even a fresh one in its grace
        // once the slots are crowded. A flood of half handshakes never gets
        // that far; a holder over a slow link does.
        const OpenConnectionView* best = nullptr;
        for (const bool underWay : {false, true}) {
            if (best == nullptr) best = pastItsGrace(underWay);
            if (best == nullptr) best = youngestOfALargerGroup(underWay);
            if (best == nullptr) best = stalestWhenCrowded(underWay);
        }
        if (best == nullptr) return std::nullopt;
        take(*best);
    }
    return chosen;
}

}  // namespace kestrane
