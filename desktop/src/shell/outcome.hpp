#pragma once
// A value or one user-facing error text.

#include <optional>
#include <string>
#include <utility>

namespace vantrel {

template <class T>
class Outcome {
public:
    static Outcome success(T value) {
        Outcome o;
        o.value_ = std::move(value);
        return o;
    }
    static Outcome failure(std::string error) {
        Outcome o;
        o.error_ = std::move(error);
        return o;
    }

    bool ok() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const std::string& error() const noexcept { return error_; }

private:
    Outcome() = default;
    std::optional<T> value_;
    std::string error_;
};

}  // namespace vantrel
