#pragma once
// The process environment behind an interface, so code that reads variables at
// call time can be tested without setenv.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

class Environment {
public:
    virtual ~Environment() = default;
    // The value when the variable is present (possibly empty), else nullopt.
    [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
    // A boolean switch: set only when the value is exactly "1".
    [[nodiscard]] bool flag(std::string_view name) const { return get(name) == std::optional<std::string>("1"); }
};

// Reads the real environment (getenv) at each call.
class ProcessEnvironment final : public Environment {
public:
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
    static const ProcessEnvironment& instance();
};

// A fixed map, for tests and for child configurations.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    explicit MapEnvironment(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
    void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
    void unset(std::string_view name);

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace kestrane
