// What the stdio-to-HTTP proxy makes of the answers it gets: the input is
// NUL-separated pieces. The first byte picks the number of endpoints and how
// much of a body the line writer holds; the first piece is the client's
// standard input, cut into messages by the proxy's line reader; every other
// piece is one scripted answer of the endpoint, in the order requests come:
//
//   <status> (a decimal number; "!" instead: no answer, "~" before it: the
//            connection breaks after half the body)
//   <name>: <value>      header lines, up to a blank line
//   <body>               JSON, an event stream, text, anything
//
// Bodies reach the writer in chunks of changing size, as from the network.
// Requests past the script get no answer. Whatever comes, every relayed
// message writes at most one line, and closing writes none.

#include <algorithm>
#include <deque>
#include <sstream>

#include "FuzzSupport.h"
#include "app/StdioHTTPProxy.h"

using namespace kestrane;
using namespace kestrane::AgentIntegrationCommands;

namespace {

struct ScriptedAnswer {
    bool answered = true;
    bool breaks = false;
    long status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

ScriptedAnswer readAnswer(std::string_view piece) {
    ScriptedAnswer answer;
    const size_t end = std::min(piece.find('\n'), piece.size());
    std::string_view statusLine = piece.substr(0, end);
    piece.remove_prefix(std::min(end + 1, piece.size()));
    if (statusLine.starts_with('!')) answer.answered = false;
    if (statusLine.starts_with('~')) {
        answer.breaks = true;
        statusLine.remove_prefix(1);
    }
    long status = 0;
    size_t digits = 0;
    for (; digits < statusLine.size() && digits < 3 && statusLine[digits] >= '0' && statusLine[digits] <= '9';
         ++digits) {
        status = status * 10 + (statusLine[digits] - '0');
    }
    if (digits > 0) answer.status = status;
    while (!piece.empty()) {
        const size_t lineEnd = std::min(piece.find('\n'), piece.size());
        const std::string_view line = piece.substr(0, lineEnd);
        piece.remove_prefix(std::min(lineEnd + 1, piece.size()));
        if (line.empty() || line == "\r") break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.back() == '\r')) {
            value.remove_prefix(value.front() == ' ' ? 1 : 0);
            if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        }
        answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    answer.body = std::string(piece);
    return answer;
}

class ScriptedClient final : public ProxyHTTPClient {
  public:
    explicit ScriptedClient(std::deque<ScriptedAnswer> script) : script_(std::move(script)) {}

    ProxyHTTPOutcome send(const ProxyHTTPRequest& request) override {
        if (script_.empty()) return {std::nullopt, "Connection refused"};
        ScriptedAnswer next = std::move(script_.front());
        script_.pop_front();
        if (!next.answered) return {std::nullopt, "Connection refused"};
        ProxyHTTPReply reply{next.status, std::move(next.headers), {}, false};
        if (request.sink != nullptr && request.sink->takes(next.status)) {
            const size_t cut = next.breaks ? next.body.size() / 2 : next.body.size();
            static constexpr size_t chunks[] = {1, 7, 64, 4096};
            for (size_t at = 0, turn = 0; at < cut; ++turn) {
                const size_t length = std::min(chunks[turn % std::size(chunks)], cut - at);
                request.sink->write(std::string_view(next.body).substr(at, length));
                at += length;
            }
            if (next.breaks) return {std::nullopt, "Connection reset by peer"};
            reply.sunk = true;
        } else {
            if (next.breaks) return {std::nullopt, "Connection reset by peer"};
            reply.body = std::move(next.body);
        }
        return {std::move(reply), {}};
    }

  private:
    std::deque<ScriptedAnswer> script_;
};

size_t lineCount(const std::ostringstream& out) {
    const std::string text = out.str();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t shape = data[0];
    const std::string_view text = fuzz::asText(data + 1, size - 1);
    const std::vector<std::string_view> pieces = fuzz::splitAt(text, '\0', 64);
    if (pieces.empty()) return 0;

    std::deque<ScriptedAnswer> script;
    for (size_t i = 1; i < pieces.size(); ++i) script.push_back(readAnswer(pieces[i]));
    ScriptedClient client(std::move(script));
    std::vector<std::string> endpoints = {"http://127.0.0.1:8766/mcp"};
    if ((shape & 1) != 0) endpoints.emplace_back("http://127.0.0.1:8767/mcp");
    std::ostringstream out;
    StdioProxySession session(
        endpoints, "zvt_sess_fuzz", client,
        [](std::string_view body) { return body.find("\"desktop_click\"") != std::string_view::npos; }, out);

    ProxyLineReader reader;
    for (const std::string& message : reader.feed(pieces[0])) {
        fuzz::require(!message.empty(), "the line reader gave an empty message");
        const size_t before = lineCount(out);
        session.relay(message);
        fuzz::require(lineCount(out) <= before + 1, "one message was answered with more than one line");
        fuzz::require(out.str().empty() || out.str().back() == '\n', "an answer line was left open");
    }
    const size_t before = lineCount(out);
    session.close();
    fuzz::require(lineCount(out) == before && (out.str().empty() || out.str().back() == '\n'),
                  "closing the session wrote output");

    // The line writer alone, with a hold limit the first byte picks: the whole
    // body in one line, cut anywhere.
    if (pieces.size() > 1) {
        std::ostringstream line;
        ProxyLineWriter writer(line, (shape >> 1) % 2 == 0 ? ProxyLineWriter::defaultHoldLimit : (shape >> 2) % 64);
        const std::string_view body = pieces[1];
        const size_t cut = shape % (body.size() + 1);
        writer.write(body.substr(0, cut));
        writer.write(body.substr(cut));
        writer.finish();
        const size_t lines = lineCount(line);
        fuzz::require(lines <= 1 && (line.str().empty() || line.str().back() == '\n'),
                      "a body did not become at most one line");
    }
    return 0;
}
