#pragma once
// The error value of the core: a message and the chain of causes beneath it,
// outermost first. Results carry it upward; only the programs' entries turn it
// into an exit code.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    const std::string& message() const { return message_; }
    // Causes beneath the message, the nearest first.
    const std::vector<std::string>& causes() const { return causes_; }

    // Wraps this error in a new outer message; the old message becomes the
    // first cause.
    [[nodiscard]] Error context(std::string outer) && {
        causes_.insert(causes_.begin(), std::move(message_));
        message_ = std::move(outer);
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string outer) const& { return Error(*this).context(std::move(outer)) ; }

    // "message: cause: cause", for log lines.
    std::string chain() const {
        std::string text = message_;
        for (const auto& cause : causes_) {
            text += ": ";
            text += cause;
        }
        return text;
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

// Adds context to a failed result and passes a successful one through:
//   return with_context(open(path), "cannot open the port");
template <typename T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string_view outer) {
    if (!result) return std::unexpected(std::move(result.error()).context(std::string(outer)));
    return result;
}

}  // namespace tessaline
