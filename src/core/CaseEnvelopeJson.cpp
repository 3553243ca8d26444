#include "core/CaseEnvelopeJson.h"

#include <string>

namespace kestrane {

Json wrapCase(std::string_view caseName, Json payload) {
    Json out = Json::object();
    out[std::string(caseName)] = std::move(payload);
    return out;
}

}  // namespace kestrane
