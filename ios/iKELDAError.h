#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zv {

// The error value of the iOS device code: a domain, a signed code and, for the failures that have
// one, texts under the keys below. Made by the error category of the device library
// (NSError+libmobiledeviceError.h) and by the clients; handed out through error slots.
class iKELDAError {
  public:
    static constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
    static constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
    static constexpr const char* kLocalizedRecoverySuggestionKey = "NSLocalizedRecoverySuggestion";

    iKELDAError() = default;
    iKELDAError(std::string domain, int64_t code, std::map<std::string, std::string> userInfo = {})
        : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    const std::map<std::string, std::string>& userInfo() const { return userInfo_; }
    // The text under kLocalizedDescriptionKey; "" when there is none.
    std::string localizedDescription() const;
    // The printable form used in log lines: domain, code and the texts it carries.
    std::string description() const;

    bool operator==(const iKELDAError&) const = default;

  private:
    std::string domain_;
    int64_t code_ = 0;
    std::map<std::string, std::string> userInfo_;
};

// An error slot: where an operation puts its error (none on success). May be null when the
// caller does not want the error.
using iKELDAErrorSlot = std::optional<iKELDAError>*;

// "(null)" for no error, else the error's printable form.
std::string describe(const std::optional<iKELDAError>& error);

}  // namespace zv
