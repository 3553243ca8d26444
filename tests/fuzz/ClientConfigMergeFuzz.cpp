// The merges of a client's configuration file with our server entry: a
// TOML file (the first byte 0 mod 4), the same through the setup app's own
// TOML writer (2 mod 4), or a JSON file (odd), the rest its text. Both TOML
// merges refuse a text that does not parse, hold our section and are
// idempotent, removing our table leaves no
// header of it, and the pre-write check answers for any pair of texts; a
// JSON document reads back from the text written for it.

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "cli/AgentConfigTOMLCodec.h"
#include "cli/ClientConfigFiles.h"
#include "setup/SetupAIClient.h"
#include "support/Json.h"

using namespace kestrane;

namespace {

constexpr std::string_view kKey = "orvanto-kestrane";

void mergeTOML(std::string_view existing) {
    namespace toml = AgentConfigTOMLCodec;
    const std::string section =
        toml::buildCodexSection(kKey, "/usr/local/bin/kestrane", {"mcp", "--session", "s1"}, {{"TMPDIR", "/tmp"}});
    std::string merged;
    try {
        merged = toml::upsertTOMLTable(existing, kKey, section);
    } catch (const toml::UnparsableTOMLError&) {
        fuzz::require(toml::tomlParseErrorLine(existing).has_value(),
                      "a TOML document is refused as unparsable");
        return;
    }
    // The section's lines take the line end of the file's first line break,
    // which the first merge may have removed with our old table: compared
    // without carriage returns.
    const auto withoutReturns = [](std::string text) {
        std::erase(text, '\r');
        return text;
    };
    fuzz::require(withoutReturns(merged).find(section) != std::string::npos, "the merged text lacks our section");
    if (toml::tomlParseErrorLine(merged)) {
        // Our entry in a form the line merge does not know ("[ mcp_servers .
        // x ]", an escaped key) is written twice: the callers' pre-write
        // check refuses the result, and a second merge refuses it as
        // unparsable.
        bool refused = false;
        try {
            (void)toml::upsertTOMLTable(merged, kKey, section);
        } catch (const toml::UnparsableTOMLError&) {
            refused = true;
        }
        fuzz::require(refused, "a merge of text that does not parse was not refused");
        return;
    }
    fuzz::require(withoutReturns(toml::upsertTOMLTable(merged, kKey, section)) == withoutReturns(merged),
                  "merging twice changes the file");
    for (const std::string& line : toml::splitLines(toml::removeTOMLTable(merged, kKey))) {
        const std::optional<std::string> header = toml::headerOf(line);
        fuzz::require(!header || (*header != "[mcp_servers.\"orvanto-kestrane\"]" &&
                                  *header != "[mcp_servers.orvanto-kestrane]"),
                      "removing our table leaves its header");
    }
    (void)toml::keepsOtherSettings(existing, merged, {std::string(kKey)});
    (void)toml::tomlParseErrorLine(existing);
}

// The setup app writes Codex's file through its own merge; the pre-write
// check then decides whether it is written.
void mergeTOMLAsTheSetupAppDoes(std::string_view existing) {
    namespace toml = AgentConfigTOMLCodec;
    const std::string section = toml::buildCodexSection(kKey, "/usr/local/bin/kestrane", {"mcp"}, {});
    std::string merged;
    try {
        merged = setup::upsertCodexTOMLSection(existing, section);
    } catch (const toml::UnparsableTOMLError&) {
        fuzz::require(toml::tomlParseErrorLine(existing).has_value(),
                      "the setup app's merge refuses a TOML document");
        return;
    }
    const auto withoutReturns = [](std::string text) {
        std::erase(text, '\r');
        return text;
    };
    fuzz::require(!merged.empty() && merged.back() == '\n', "the setup app's merge lacks its final line feed");
    fuzz::require(withoutReturns(merged).find(section) != std::string::npos,
                  "the setup app's merge lacks our section");
    if (toml::tomlParseErrorLine(merged)) {
        // Refused before writing (the setup app checks the merged text), and
        // refused as unparsable by a second merge.
        bool refused = false;
        try {
            (void)setup::upsertCodexTOMLSection(merged, section);
        } catch (const toml::UnparsableTOMLError&) {
            refused = true;
        }
        fuzz::require(refused, "the setup app's merge of text that does not parse was not refused");
        return;
    }
    fuzz::require(withoutReturns(setup::upsertCodexTOMLSection(merged, section)) == withoutReturns(merged),
                  "the setup app's merge changes the file when run twice");
    (void)toml::keepsOtherSettings(existing, merged, {std::string(kKey)});
}

void rewriteJSON(std::string_view existing) {
    Json document;
    try {
        document = parseJson(existing);
    } catch (const JsonParseError& error) {
        (void)ClientConfigFiles::jsonErrorLine(error.what());
        return;
    }
    std::string text;
    try {
        text = ClientConfigFiles::jsonFileText(document);
    } catch (const JsonWriteError&) {
        return;
    }
    fuzz::require(!text.empty() && text.back() == '\n', "a JSON file without its final line feed");
    fuzz::require(parseJson(text) == document, "a JSON file does not read back as its document");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::asText(data + 1, size - 1);
    if (data[0] % 4 == 0) {
        mergeTOML(text);
    } else if (data[0] % 4 == 2) {
        mergeTOMLAsTheSetupAppDoes(text);
    } else {
        rewriteJSON(text);
    }
    return 0;
}
