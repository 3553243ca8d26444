// The stdio loop's framing: the input after its first byte is the engine's
// standard input, led, when the first byte asks, by one line just under, at
// or just over the 8 MiB cut. Every answer is one JSON-RPC object on its own
// line, no line is answered twice, and each line over the cut, and only such
// a line, is answered with the message-too-large error.

#include <string>

#include "MockDesktopEngine.h"

using namespace kestrane;

namespace {

struct Framing {
    size_t completeLines = 0;  // with their line feed, blank ones excluded
    size_t overLong = 0;       // of those, longer than the cut
};

Framing framingOf(std::string_view input) {
    Framing framing;
    for (size_t newline = input.find('\n'); newline != std::string_view::npos; newline = input.find('\n')) {
        std::string_view line = input.substr(0, newline);
        input.remove_prefix(newline + 1);
        if (line.size() > MCPServerEngine::maxLineBytes) {
            ++framing.overLong;
            ++framing.completeLines;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) ++framing.completeLines;
    }
    return framing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string input;
    // Three first bytes in sixteen ask for a long line: each costs 8 MiB of I/O.
    if (const int lead = data[0] % 16; lead >= 1 && lead <= 3) {
        input.assign(MCPServerEngine::maxLineBytes + static_cast<size_t>(lead) - 2, 'x');
        input += '\n';
    }
    input += fuzz::asText(data + 1, size - 1);

    const std::string dir = fuzz::freshDirectory("stdio-files");
    fuzz::writeFile(dir + "/in", input);
    fuzz::writeFile(dir + "/out", "");
    UniqueFd in(::open((dir + "/in").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open((dir + "/out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!in || !out) fuzz::fail("open the loop's files");
    {
        fuzz::MockDesktopEngine desktop("stdio", {.inputFd = in.get(), .outputFd = out.get()});
        desktop.engine->run();
    }

    const std::string output = fuzz::readFile(dir + "/out");
    fuzz::require(output.empty() || output.back() == '\n', "an answer without its line feed");
    const std::string tooLarge =
        "Invalid Request: Message longer than " + std::to_string(MCPServerEngine::maxLineBytes) + " bytes";
    size_t answers = 0;
    size_t tooLargeAnswers = 0;
    for (std::string_view line : fuzz::linesOf(output, output.size())) {
        fuzz::requireJsonRpcAnswer(line);
        ++answers;
        const Json answer = parseJson(line);
        if (answer.contains("error") && answer["id"].is_null() && answer["error"].value("message", "") == tooLarge) {
            ++tooLargeAnswers;
        }
    }
    const Framing framing = framingOf(input);
    fuzz::require(answers <= framing.completeLines, "more answers than lines");
    fuzz::require(tooLargeAnswers == framing.overLong, "the cut answered a line it should not, or missed one");
    return 0;
}
