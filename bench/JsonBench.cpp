// The one JSON writer (sorted keys, escaped solidus, shortest doubles) and the
// strict reader, on the shapes the server writes most: a tool list, an element
// tree and a small JSON-RPC answer. nlohmann's own dump is the reference.
#include <benchmark/benchmark.h>

#include <string>

#include "support/Json.h"

namespace {

using kestrane::Json;
using kestrane::JsonStyle;

// A list of tools shaped like the catalogue: each with a schema of a few
// described properties and hints given twice.
Json toolList(int tools) {
    Json list = Json::array();
    for (int t = 0; t < tools; ++t) {
        Json properties = Json::object();
        for (int p = 0; p < 4; ++p) {
            properties["property_" + std::to_string(p)] = {
                {"type", p % 2 ? "string" : "integer"},
                {"description", "Session identifier for persisting locators (default 'default'), see a/b."},
            };
        }
        list.push_back({
            {"name", "desktop_tool_" + std::to_string(t)},
            {"title", "Desktop Tool " + std::to_string(t)},
            {"description", "Capture one application's accessibility tree, bounded by depth and element count."},
            {"inputSchema",
             {{"type", "object"}, {"properties", properties}, {"required", Json::array({"property_0"})},
              {"additionalProperties", false}}},
            {"annotations", {{"title", "Desktop Tool"}, {"readOnlyHint", true}, {"destructiveHint", false}}},
            {"readOnlyHint", true},
            {"destructiveHint", false},
        });
    }
    return Json{{"tools", list}};
}

// A balanced element tree of about `count` nodes with bounds as doubles.
Json elementTree(int count) {
    int made = 0;
    auto node = [&](auto&& self, int depth) -> Json {
        const int n = made++;
        Json children = Json::array();
        for (int c = 0; c < 4 && made < count && depth < 8; ++c) children.push_back(self(self, depth + 1));
        return Json{
            {"ref_id", "@s1:e" + std::to_string(n)},
            {"role", n % 3 ? "AXButton" : "AXGroup"},
            {"title", "Element " + std::to_string(n)},
            {"identifier", "id_" + std::to_string(n)},
            {"bounds", {{"x", 10.5 * n}, {"y", 20.25}, {"width", 80.0}, {"height", 30.0}}},
            {"is_enabled", true},
            {"is_focused", false},
            {"actions", Json::array({"AXPress"})},
            {"children", children},
        };
    };
    Json root = node(node, 0);
    while (made < count) root["children"].push_back(node(node, 7));
    return root;
}

const Json kPing = Json{{"id", 7}, {"jsonrpc", "2.0"}, {"result", Json::object()}};

void BM_WriteJsonPing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kestrane::writeJson(kPing));
}
BENCHMARK(BM_WriteJsonPing);

void BM_WriteJsonToolList(benchmark::State& state) {
    const Json value = toolList(17);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = kestrane::writeJson(value);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteJsonToolList);

void BM_NlohmannDumpToolList(benchmark::State& state) {
    const Json value = toolList(17);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = value.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDumpToolList);

void BM_WriteJsonTree(benchmark::State& state) {
    const Json value = elementTree(static_cast<int>(state.range(0)));
    const JsonStyle style = state.range(1) ? JsonStyle::pretty : JsonStyle::compact;
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = kestrane::writeJson(value, style);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteJsonTree)->ArgNames({"nodes", "pretty"})->Args({100, 0})->Args({1000, 0})->Args({1000, 1});

void BM_ParseJsonRequest(benchmark::State& state) {
    const std::string line =
        R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"desktop_list_apps","arguments":{}}})";
    for (auto _ : state) benchmark::DoNotOptimize(kestrane::parseJson(line));
}
BENCHMARK(BM_ParseJsonRequest);

void BM_ParseJsonTree(benchmark::State& state) {
    const std::string text = kestrane::writeJson(elementTree(1000));
    for (auto _ : state) benchmark::DoNotOptimize(kestrane::parseJson(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonTree);

}  // namespace

BENCHMARK_MAIN();
