// The framework's owned text.
#pragma once

#include <Kel/Types.h>

#include <cstring>
#include <string>
#include <string_view>

namespace Kel {

// Holds its characters in a std::string, which the accessors expose without copying.
class String {
public:
    String() = default;
    String(char const* s, std::size_t length) : s_(s, length) {}
    // Null gives empty text, because std::string must not be built from a null pointer.
    String(char const* s) : s_(s ? s : "") {}
    String(std::string s) : s_(std::move(s)) {}

    char const* c_str() const noexcept { return s_.c_str(); }
    std::size_t size() const noexcept { return s_.size(); }
    // Dangles once this String is destroyed or assigned to.
    std::string_view view() const noexcept { return s_; }
    bool operator==(String const&) const = default;

private:
    std::string s_;
};

} // namespace Kel
