// The JSON form of a workspace memory entry.

#include "governance/WorkspaceMemoryStore.h"

#include "core/JsonDecoding.h"

namespace kestrane {

Json toJson(const WorkspaceMemoryEntry& entry) {
    Json json = Json::object();
    json["key"] = entry.key;
    json["value"] = entry.value;
    json["tags"] = entry.tags;
    json["workspaceScope"] = entry.workspaceScope;
    json["authoritative"] = entry.authoritative;
    json["updatedBy"] = entry.updatedBy;
    json["updatedAt"] = entry.updatedAt;
    return json;
}

WorkspaceMemoryEntry workspaceMemoryEntryFromJson(const Json& json) {
    if (!json.is_object()) throw std::invalid_argument("entry is not an object");
    WorkspaceMemoryEntry entry;
    entry.key = jsonread::readString(json, "key");
    entry.value = jsonread::readString(json, "value");
    const Json& tags = jsonread::requiredMember(json, "tags");
    if (!tags.is_array()) throw std::invalid_argument("tags is not an array");
    for (const Json& tag : tags) {
        if (!tag.is_string()) throw std::invalid_argument("tag is not a string");
        entry.tags.push_back(tag.get<std::string>());
    }
    entry.workspaceScope = jsonread::readString(json, "workspaceScope");
    const Json& authoritative = jsonread::requiredMember(json, "authoritative");
    if (!authoritative.is_boolean()) throw std::invalid_argument("authoritative is not a boolean");
    entry.authoritative = authoritative.get<bool>();
    entry.updatedBy = jsonread::readString(json, "updatedBy");
    entry.updatedAt = jsonread::readDouble(json, "updatedAt");
    return entry;
}

}  // namespace kestrane
