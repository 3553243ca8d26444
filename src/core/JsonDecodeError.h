#pragma once
// The error the strict JSON readers throw, and the coding path it reports.
// Needs no JSON definition, so error headers can name it cheaply.

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kestrane {

// One step of a coding path: an object key or an array index.
using CodingKey = std::variant<std::string, size_t>;
// The keys and indexes that lead from the top of a document to a value.
using CodingPath = std::vector<CodingKey>;

// "a.b[2].c"; the top is "".
[[nodiscard]] std::string describeCodingPath(const CodingPath& path);

// A JSON value that does not decode as the record asked for. what() is the
// description; `key` names the member concerned (empty for the value itself).
// Readers that know where in the document they are (see `at`) also give the
// whole coding path, the expected type of a type mismatch, and the nested
// failure that caused this one.
class JsonDecodeError : public std::invalid_argument {
  public:
    enum class Kind {
        keyNotFound,    // a required key is missing
        valueNotFound,  // a required key holds null
        typeMismatch,   // the value has the wrong JSON type
        dataCorrupted,  // right type, unusable value (unknown enum text, out of range)
    };

    JsonDecodeError(Kind kind, std::string key, const std::string& description)
        : std::invalid_argument(description), kind_(kind), key_(std::move(key)) {
        if (!key_.empty()) codingPath_.push_back(key_);
    }

    // A failure located by its full coding path; `key` becomes the path's
    // last object key.
    [[nodiscard]] static JsonDecodeError at(Kind kind, CodingPath codingPath, const std::string& description,
                                            std::optional<std::string> expectedType = std::nullopt,
                                            std::exception_ptr underlying = nullptr);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::string& key() const { return key_; }
    [[nodiscard]] std::string description() const { return what(); }
    [[nodiscard]] const CodingPath& codingPath() const { return codingPath_; }
    [[nodiscard]] const std::optional<std::string>& expectedType() const { return expectedType_; }
    [[nodiscard]] std::exception_ptr underlying() const { return underlying_; }

  private:
    Kind kind_;
    std::string key_;
    CodingPath codingPath_;
    std::optional<std::string> expectedType_;
    std::exception_ptr underlying_;
};

}  // namespace kestrane
